// The server's short way for the common requests: a header already read whole is taken in place,
// without Beast's parser, when it is plainly well formed and announces no body (no
// Content-Length, no Transfer-Encoding). Anything else is declined and goes through the parser,
// which gives the same request or the proper error.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

namespace velmor::httpx {

// `block` is the whole header, request line through the empty line ("\r\n\r\n" included). On
// success `req` holds the method, target, version and fields as Beast's parser would set them,
// and an empty body; on false `req` is left in an unspecified state.
bool ReadBodilessRequest(std::string_view block, boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace velmor::httpx
