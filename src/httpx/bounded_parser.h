// Beast's parser with two faults of its own taken out, for every message read from a peer:
// - a field name or value too long for Beast's field storage (65,533 bytes) throws
//   std::length_error from inside the parser, which no error code catches and which ends the
//   process from the event loop; here it is the header-limit error (431 for requests) instead;
// - trailer fields of a chunked body are added to the message's header fields, where nothing
//   after the parser can tell them from fields the client sent up front; here they are dropped.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>

namespace velmor::httpx {

// The longest field name or value a message may carry.
inline constexpr std::size_t kMaxFieldSize = 65533;

template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  using boost::beast::http::parser<isRequest, Body>::parser;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (this->is_header_done()) return;  // a trailer field
    if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

template <class Body>
using BoundedRequestParser = BoundedParser<true, Body>;
template <class Body>
using BoundedResponseParser = BoundedParser<false, Body>;

}  // namespace velmor::httpx
