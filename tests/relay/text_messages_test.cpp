#include "relay/text_messages.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace velmor::relay {
namespace {

// A masked client frame (the mask is zero: the payload reads as sent).
std::string Frame(uint8_t first, std::size_t len) {
  std::string f(1, static_cast<char>(first));
  if (len < 126) {
    f += static_cast<char>(0x80 | len);
  } else if (len < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xff);
  }
  f += std::string(4, '\0') + std::string(len, static_cast<char>(0x81));  // payload bytes that look like headers
  return f;
}

// Text and binary messages, fragmented or not, with control frames between, in pieces of every
// size: text turns into binary, and the kinds come out in order.
TEST(TextMessages, FollowsFramesAcrossReads) {
  const std::pair<uint8_t, std::size_t> frames[] = {
      {0x81, 5},     {0x82, 200}, {0x89, 0} /* ping */, {0x01, 70000} /* text, goes on */, {0x8a, 3} /* pong */,
      {0x80, 1},     {0x02, 0},   {0x80, 126},          {0x81, 0},
  };
  std::string stream, want;
  for (auto [first, len] : frames) {
    stream += Frame(first, len);
    want += Frame((first & 0x0f) == 0x1 ? static_cast<uint8_t>((first & 0xf0) | 0x2) : first, len);
  }
  boost::asio::io_context io;
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    TextMessages t(nullptr, io.get_executor());
    std::string bytes = stream;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      t.Scan(reinterpret_cast<uint8_t*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_TRUE(bytes == want);
    std::vector<bool> kinds;
    for (int i = 0; i < 5; i++) kinds.push_back(t.NextWasText());
    EXPECT_EQ(kinds, (std::vector<bool>{true, false, true, false, true}));
  }
}

}  // namespace
}  // namespace velmor::relay
