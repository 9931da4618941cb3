// Fuzzes the gateway's short reading of ttyd's answer header against Beast's parser: whatever the
// short way passes on, the parser must accept as well, with the same status and length, and the
// header the browser gets must parse back to the same status and end-to-end fields.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/answer_head.h"
#include "httpx/bounded_parser.h"
#include "tests/httpx/fuzzed_head.h"

namespace http = boost::beast::http;
using velmor::gateway::AnswerHead;

namespace {

// Parses a whole header; false when the parser refuses it.
bool ParsedByBeast(const std::string& block, velmor::httpx::BoundedResponseParser<http::empty_body>& p) {
  p.header_limit(1 << 20);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(block), ec);
  return !ec && p.is_header_done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string block = FuzzedHead(data, size, "HTTP/1.1 200 OK\r\n");
  AnswerHead head;
  if (!velmor::gateway::ParseAnswerHead(block, head)) return 0;

  velmor::httpx::BoundedResponseParser<http::empty_body> beast;
  if (!ParsedByBeast(block, beast)) std::abort();  // passed on what the parser refuses
  if (beast.get().result_int() != head.status) std::abort();
  if (head.content_length && head.status >= 200 && head.status != 204 && head.status != 304 &&
      beast.content_length() != head.content_length) {
    std::abort();
  }

  std::string out;
  velmor::gateway::AppendClientHead(out, head, 1, true, "Tue, 15 Dec 2026 19:43:19 GMT");
  velmor::httpx::BoundedResponseParser<http::empty_body> again;
  if (!ParsedByBeast(out, again)) std::abort();  // the browser's header must be well formed
  if (again.get().result_int() != head.status) std::abort();
  std::size_t fields = 0;
  for (const auto& f : again.get()) {
    (void)f;
    fields++;
  }
  if (fields != head.fields.size() + (head.has_date ? 0 : 1)) std::abort();  // nothing split or lost
  return 0;
}
