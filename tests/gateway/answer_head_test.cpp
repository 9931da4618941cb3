#include "gateway/answer_head.h"

#include <gtest/gtest.h>

namespace velmor::gateway {
namespace {

// What the browser's header would be for `block`, or "declined".
std::string Passed(std::string_view block, unsigned client_minor = 1, bool client_keep_alive = true) {
  AnswerHead head;
  if (!ParseAnswerHead(block, head)) return "declined";
  std::string out;
  AppendClientHead(out, head, client_minor, client_keep_alive, "NOW");
  return out;
}

TEST(AnswerHead, PassesEndToEndFieldsInOrder) {
  struct Case {
    std::string block, want;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nB: 2\r\nA:1 \r\nContent-Length: 3\r\n\r\n",
            "HTTP/1.1 200 OK\r\nB: 2\r\nA: 1\r\nContent-Length: 3\r\nDate: NOW\r\n\r\n"},
           // Hop-by-hop fields and those Connection names stay behind, whatever their case.
           {"HTTP/1.1 200 OK\r\nconnection: X-Hop, date\r\nx-hop: 1\r\nTE: t\r\nTrailer: t\r\nUpgrade: u\r\n"
            "Keep-Alive: k\r\nProxy-Connection: p\r\nProxy-Authenticate: a\r\nProxy-Authorization: a\r\n"
            "Date: then\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: NOW\r\n\r\n"},
           // ttyd's Date stands; an empty reason gets the standard one.
           {"HTTP/1.0 404 \r\nDate: then\r\n\r\n", "HTTP/1.1 404 Not Found\r\nDate: then\r\n\r\n"},
           {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: NOW\r\n\r\n"},
           // Left to the full parser: 101, any Transfer-Encoding, two lengths, and what is not
           // plainly well formed.
           {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nX A: 1\r\n\r\n", "declined"},
           // Connection lists that are not token lists, which the parser refuses.
           {"HTTP/1.1 200 OK\r\nConnection: keep-alive x\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nProxy-Connection: \"close\"\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nX-A: 1\r2\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nX-A: \x7f\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "declined"},
           {"HTTP/2.0 200 OK\r\n\r\n", "declined"},
           {"HTTP/1.1 20x OK\r\n\r\n", "declined"},
           {"HTTP/1.1 200\r\n\r\n", "declined"},
           {"HTTP/1.1 200 O\nK\r\n\r\n", "declined"},
           {"HTTP/1.1 200 O\x01K\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\nX-A: 1\n2\r\n\r\n", "declined"},
           {"HTTP/1.1 200 OK\r\n", "declined"},
       }) {
    EXPECT_EQ(Passed(c.block), c.want) << c.block;
  }
}

TEST(AnswerHead, FramingAndKeepAlive) {
  struct Case {
    std::string block;
    std::optional<uint64_t> length;
    bool keep_alive;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 42, true},
           {"HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", std::nullopt, false},
           {"HTTP/1.0 200 OK\r\n\r\n", std::nullopt, false},
           {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", std::nullopt, true},
           {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, true},
       }) {
    AnswerHead head;
    ASSERT_TRUE(ParseAnswerHead(c.block, head)) << c.block;
    EXPECT_EQ(head.content_length, c.length) << c.block;
    EXPECT_EQ(head.keep_alive, c.keep_alive) << c.block;
  }

  // The browser's side: its version, and Connection: close only for a 1.1 browser that leaves.
  const std::string block = "HTTP/1.1 200 OK\r\nDate: d\r\n\r\n";
  EXPECT_EQ(Passed(block, 1, false), "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Passed(block, 0, false), "HTTP/1.0 200 OK\r\nDate: d\r\n\r\n");
}

}  // namespace
}  // namespace velmor::gateway
