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
// Fields too long for Beast's storage (httpx/bounded_parser.h) are declined too.
bool ReadBodilessRequest(std::string_view block, boost::beast::http::request<boost::beast::http::string_body>& req);

// Checks what both ways of reading leave to the server, once the head is read (RFC 9112):
// exactly one Host in an HTTP/1.1 request and at most one in any; a body framed by chunked as its
// one transfer coding, or by Content-Length alone; a target in origin form. An absolute-form
// target is rewritten to origin form, its authority becoming the Host, so that requests are
// routed by their path and never forwarded verbatim. Returns 0 when the request may be served,
// else the status to refuse it with (400; 405 for CONNECT; 501 for a transfer coding other than
// chunked before it).
unsigned NormalizeRequestHead(boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace velmor::httpx
