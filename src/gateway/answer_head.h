// ttyd's answer header, read in place from the bytes it sent, for the common answers the proxy
// can pass on without re-parsing and re-serializing them: a status other than 101, a plain
// Content-Length (or no body at all), no Transfer-Encoding, every line well formed. Anything
// else is declined and left to the general HTTP parser.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::gateway {

struct AnswerHead {
  unsigned status = 0;
  unsigned minor_version = 1;  // HTTP/1.x
  std::string_view reason;
  std::optional<uint64_t> content_length;
  bool has_date = false;
  bool keep_alive = true;  // ttyd will take another request on this connection
  // End-to-end fields in ttyd's order, values trimmed: hop-by-hop ones, and those the
  // Connection header names, are left out.
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 16> fields;
};

// `block` is the whole header, status line through the empty line ("\r\n\r\n" included).
// False when the short way declines it; the views in `head` point into `block`.
bool ParseAnswerHead(std::string_view block, AnswerHead& head);

// Appends the header the browser gets for `head`: HTTP/1.`client_minor`, a Date when ttyd sent
// none, and "Connection: close" for an HTTP/1.1 client whose connection ends after the answer.
void AppendClientHead(std::string& out, const AnswerHead& head, unsigned client_minor, bool client_keep_alive,
                      std::string_view date);

}  // namespace velmor::gateway
