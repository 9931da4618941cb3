/*
 * Checks the DERP wire format byte by byte: a frame is a 4-byte magic, a type byte, a 16-bit
 * big-endian payload length and the payload. The encoders write into an in-memory writer that also
 * counts writes, so a refused frame can be shown to leave no bytes behind. Decoding is tried
 * through two readers, DecodeFrame over a memory buffer and the connection's NextFrame over a
 * loopback socket, and malformed input must give the same error from both. The socket tests share
 * Feed, whose writer thread borrows the caller's bytes and has to be joined before those bytes go
 * away.
 */
#include "derp/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "derp/conn.h"
#include "helpers.h"

namespace velmor::derp {
namespace {

using testing::BufferReader;
using testing::BufferWriter;

TEST(Frame, EncodeLimits) {
  struct Case {
    std::size_t len;
    std::string err;
  };
  // 65535 (0xFFFF) is the most a 16-bit length can state; 65536 would wrap to 0 if it were let
  // through.
  for (const Case& c : {Case{0, ""}, Case{1, ""}, Case{65535, ""},
                        Case{65536, "derp: payload too large (65536 > 65535)"}}) {
    SCOPED_TRACE(c.len);
    BufferWriter w;
    Bytes payload(c.len, 0xAB);
    auto err = EncodeFrame(w, SEND, payload);
    EXPECT_EQ(err.Message(), c.err);
    if (!c.err.empty()) {
      // The size is checked before the first write, since a partial frame would leave the peer out
      // of step with the stream.
      EXPECT_EQ(w.writes, 0);
      continue;
    }
    ASSERT_EQ(w.out.size(), 7 + c.len);
    EXPECT_EQ(Bytes(w.out.begin(), w.out.begin() + 7),
              (Bytes{0xDE, 0x12, 0xFE, 0x34, 3, std::uint8_t(c.len >> 8), std::uint8_t(c.len)}));
    BufferReader r(w.out);
    auto f = DecodeFrame(r);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->type, SEND);
    EXPECT_EQ(f->payload, payload);
  }
}

TEST(Frame, SendLimits) {
  Key dst;
  for (int i = 0; i < 32; ++i) dst[i] = std::uint8_t(i);
  BufferWriter w;
  // The 32-byte destination key counts toward the payload: 32 + 65503 = 65535, so one more data
  // byte is refused.
  Bytes big(65503, 7);
  ASSERT_FALSE(EncodeSend(w, dst, big));
  ASSERT_EQ(w.out.size(), 7u + 65535u);
  EXPECT_EQ(w.out[5], 0xFF);
  EXPECT_EQ(w.out[6], 0xFF);
  EXPECT_EQ(Bytes(w.out.begin() + 7, w.out.begin() + 39), Bytes(dst.begin(), dst.end()));

  BufferWriter w2;
  EXPECT_EQ(EncodeSend(w2, dst, Bytes(65504)).Message(), "derp: payload too large for SEND (65504)");
  EXPECT_EQ(w2.writes, 0);
}

TEST(Frame, RegisterPayload) {
  Key pub;
  pub.fill(0x42);
  BufferWriter w;
  ASSERT_FALSE(EncodeRegisterPoP(w, pub));
  // The length 33 covers the 32-byte key plus the single trailing byte 1.
  Bytes want{0xDE, 0x12, 0xFE, 0x34, 1, 0, 33};
  want.insert(want.end(), pub.begin(), pub.end());
  want.push_back(1);
  EXPECT_EQ(w.out, want);
}

TEST(Frame, DecodeStream) {
  // An empty frame, then a frame with payload, then the end of the stream.
  Bytes stream = testing::Frame(KEEPALIVE, {});
  Bytes second = testing::Frame(RECV, {1, 2, 3});
  stream.insert(stream.end(), second.begin(), second.end());
  BufferReader r(stream);
  auto a = DecodeFrame(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, KEEPALIVE);
  EXPECT_TRUE(a->payload.empty());
  auto b = DecodeFrame(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, RECV);
  EXPECT_EQ(b->payload, (Bytes{1, 2, 3}));
  // Ending exactly between frames is a plain ErrEOF; ending inside one is ErrUnexpectedEOF.
  EXPECT_TRUE(DecodeFrame(r).error().Is(ErrEOF));
}

// Writes `bytes` into a fresh loopback connection in pieces of `chunk` bytes from a thread of
// its own, then ends the stream; returns the reading side.
std::shared_ptr<Conn> Feed(const Bytes& bytes, std::size_t chunk, std::thread& writer) {
  auto [w, r] = testing::TcpPair();
  // The descriptor is copied into the thread, but the bytes are held by reference.
  writer = std::thread([w = w, &bytes, chunk] {
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
      std::size_t n = std::min(chunk, bytes.size() - off);
      // MSG_NOSIGNAL turns a write to a closed reader into an error instead of a SIGPIPE that
      // would kill the test process.
      if (::send(w, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    ::shutdown(w, SHUT_WR);
    ::close(w);
  });
  return Conn::FromSocket(r);
}

// The stream's in-place frame reader: frames split across reads at every kind of boundary, large
// frames that must move to the front of the read buffer, and frames taken while more were
// buffered staying intact until the reader has to read again (the relay forwards them in batches
// straight from the buffer).
TEST(Frame, StreamReaderReassemblesSplitFrames) {
  const std::vector<std::size_t> sizes = {0, 1, 1400, 65535, 7, 65535, 65535, 3, 0, 40000, 65535, 12};
  std::vector<Bytes> payloads;
  Bytes stream;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes p(sizes[i]);
    // The pattern depends on both frame and offset, so bytes taken from a wrong place show up as a
    // mismatch.
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = std::uint8_t(i * 31 + j * 7);
    Bytes f = testing::Frame(std::uint8_t(i + 1), p);
    stream.insert(stream.end(), f.begin(), f.end());
    payloads.push_back(std::move(p));
  }
  // With pieces of 13, the first ends 6 bytes into the second frame's 7-byte header; 70001 exceeds
  // the largest whole frame, 65542 bytes.
  for (std::size_t chunk : {std::size_t{13}, std::size_t{4093}, std::size_t{70001}, stream.size()}) {
    SCOPED_TRACE(chunk);
    std::thread writer;
    auto conn = Feed(stream, chunk, writer);
    std::optional<FrameView> prev;
    std::size_t prev_i = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Asked before NextFrame, because that call may read and so overwrite or move what the
      // previous view points to.
      bool buffered = conn->FrameBuffered();
      auto f = conn->NextFrame();
      ASSERT_TRUE(f) << i << ": " << f.error().Message();
      EXPECT_EQ(f->type, i + 1);
      ASSERT_TRUE(std::ranges::equal(f->payload, payloads[i])) << i;
      EXPECT_EQ(f->wire.size(), kHeaderLen + sizes[i]);
      if (buffered && prev) {
        EXPECT_EQ(prev->type, prev_i + 1);
        EXPECT_TRUE(std::ranges::equal(prev->payload, payloads[prev_i])) << prev_i;
      }
      // This copies the view, not the bytes it refers to.
      prev = *f;
      prev_i = i;
    }
    EXPECT_TRUE(conn->NextFrame().error().Is(ErrEOF));
    writer.join();
  }
}

TEST(Frame, DecodeFailures) {
  struct Case {
    const char* name;
    Bytes in;
    base::Error want;
  };
  Bytes truncated_payload = testing::Frame(RECV, Bytes(10, 1));
  // 12 bytes are the 7-byte header and 5 of the 10 promised payload bytes.
  truncated_payload.resize(12);
  Bytes header_only = testing::Frame(RECV, Bytes(10, 1));
  header_only.resize(7);
  for (const Case& c : {
           Case{"bad magic", {0xDE, 0x12, 0xFE, 0x35, 5, 0, 0}, ErrBadMagic},
           Case{"empty", {}, ErrEOF},
           Case{"short header", {0xDE, 0x12, 0xFE}, ErrUnexpectedEOF},
           Case{"short payload", truncated_payload, ErrUnexpectedEOF},
           Case{"missing payload", header_only, ErrUnexpectedEOF},
       }) {
    SCOPED_TRACE(c.name);
    BufferReader r(c.in);
    auto f = DecodeFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(c.want)) << f.error().Message();
    // The stream's in-place reader fails the same way.
    std::thread writer;
    // One more than the size sends everything in a single piece and keeps the step above zero for
    // the empty case.
    auto conn = Feed(c.in, c.in.size() + 1, writer);
    auto v = conn->NextFrame();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(c.want)) << v.error().Message();
    writer.join();
  }
  EXPECT_EQ(ErrBadMagic.Message(), "derp: bad magic");
}

TEST(Frame, Challenge) {
  Bytes p(64);
  for (int i = 0; i < 64; ++i) p[i] = std::uint8_t(i);
  auto c = DecodeRegisterChallenge(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerPub[0], 0);
  EXPECT_EQ(c->ServerPub[31], 31);
  EXPECT_EQ(c->Nonce[0], 32);
  EXPECT_EQ(c->Nonce[31], 63);
  // The length must match exactly, so one byte short and one byte long both fail.
  for (std::size_t n : {0, 63, 65}) {
    EXPECT_EQ(DecodeRegisterChallenge(Bytes(n)).error().Message(),
              fmt::format("derp: challenge payload len {}, want 64", n));
  }
}

}  // namespace
}  // namespace velmor::derp
