/*
 * Checks how ReadAgentAnswer turns the raw bytes of an HTTP response into a status, the start of
 * the body and a completeness flag. A table pairs each input with the expected answer, and one
 * loop runs them all with a 32-byte body limit.
 */
#include "relay/agent_answer.h"

#include <gtest/gtest.h>

namespace velmor::relay {
namespace {

TEST(ReadAgentAnswer, StatusAndTheStartOfTheBody) {
  // Chunk sizes are hexadecimal: 5, 0x12 = 18 and 2 bytes join into a 25-byte body, under the
  // limit.
  const std::string chunked =
      "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"cat\r\n12\r\negory\":\"slots_full\r\n2\r\n\"}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool atEnd;
    // Empty when no whole, valid head can be read. A body cut at the limit counts as complete,
    // while one without a length is complete only at the end of the stream.
    std::optional<AgentAnswer> want;
  } cases[] = {
      {"head not complete", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n", false, std::nullopt},
      {"malformed head", "HTTP/1.1 4x3 No\r\n\r\n", true, std::nullopt},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x82\x01W", false,
       AgentAnswer{101, "", true}},
      {"chunked", chunked, false, AgentAnswer{403, R"({"category":"slots_full"})", true}},
      {"body still coming", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\n{\"ca", false,
       AgentAnswer{403, "{\"ca", false}},
      {"only the limit is read", "HTTP/1.1 500 Oops\r\nContent-Length: 99999999999\r\n\r\n" + std::string(40, 'x'),
       false, AgentAnswer{500, std::string(32, 'x'), true}},
      {"body until the end", "HTTP/1.1 403 Forbidden\r\n\r\n{}", false, AgentAnswer{403, "{}", false}},
      {"body until the end, ended", "HTTP/1.1 403 Forbidden\r\n\r\n{}", true, AgentAnswer{403, "{}", true}},
      {"no body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, AgentAnswer{404, "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAgentAnswer(c.bytes, 32, c.atEnd);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, so the fields below are read only when both hold a value.
    if (!got) continue;
    EXPECT_EQ(got->status, c.want->status);
    EXPECT_EQ(got->body, c.want->body);
    EXPECT_EQ(got->complete, c.want->complete);
  }
}

}  // namespace
}  // namespace velmor::relay
