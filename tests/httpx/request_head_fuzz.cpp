// Fuzzes the server's short reading of request headers against Beast's parser: whatever the short
// way takes, the parser must take as well, as a complete request without a body, with the same
// method, target, version and fields in the same order.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "httpx/bounded_parser.h"
#include "httpx/request_head.h"
#include "tests/httpx/fuzzed_head.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string block = FuzzedHead(data, size, "GET /?arg=x HTTP/1.1\r\n");
  http::request<http::string_body> quick;
  if (!velmor::httpx::ReadBodilessRequest(block, quick)) return 0;

  velmor::httpx::BoundedRequestParser<http::string_body> beast;
  beast.header_limit(1 << 20);
  boost::system::error_code ec;
  const auto used = beast.put(boost::asio::buffer(block), ec);
  if (ec || !beast.is_done() || used != block.size()) std::abort();  // took what the parser refuses
  const auto& parsed = beast.get();
  if (parsed.method() != quick.method() || parsed.method_string() != quick.method_string() ||
      parsed.target() != quick.target() || parsed.version() != quick.version() || !parsed.body().empty()) {
    std::abort();
  }
  if (std::distance(parsed.begin(), parsed.end()) != std::distance(quick.begin(), quick.end())) std::abort();
  for (auto a = parsed.begin(), b = quick.begin(); a != parsed.end(); ++a, ++b) {
    if (a->name_string() != b->name_string() || a->value() != b->value() || a->name() != b->name()) std::abort();
  }
  return 0;
}
