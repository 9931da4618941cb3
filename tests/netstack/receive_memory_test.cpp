// What a connection that nobody reads holds when its peer makes every packet count for one byte:
// tiny segments, or full-size ones that repeat all but their last byte. The stack must hold about
// what its receive buffer counts, not the packets the bytes came in.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "netstack/lwip_core.h"

namespace velmor::netstack::lwip {
namespace {

// Plays the remote end of a TCP connection by hand against a stack whose application never reads.
// Segment builds raw packets, Inject feeds them in, and the output callback records the stack's
// sequence number, acknowledgement and window. Those recorded values steer the next batch, so the
// handshake must finish before data is sent. The heap is measured before and after the flood, and
// its growth is compared with the number of acknowledged bytes.
constexpr std::uint8_t kPeer[4] = {10, 0, 0, 2};
constexpr std::uint8_t kSelf[4] = {10, 0, 0, 1};

// `sum` seeds the total, which lets the TCP checksum start from the pseudo-header. The packet's
// own checksum bytes must still be zero when this runs, or they would be added in.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2 == 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// An IPv4 TCP segment from the peer's port 40000 to our port 80; a SYN carries an MSS option.
std::vector<std::uint8_t> Segment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t payload) {
  // A SYN needs 24 header bytes rather than 20, to fit the four-byte MSS option.
  const bool syn = flags & 0x02;
  const std::size_t header = syn ? 24 : 20;
  std::vector<std::uint8_t> p(20 + header + payload, 'x');
  std::memset(p.data(), 0, 20 + header);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], kPeer, 4);
  std::memcpy(&p[16], kSelf, 4);
  const std::uint16_t ip = Checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ip >> 8);
  p[11] = static_cast<std::uint8_t>(ip);
  std::uint8_t* t = &p[20];
  t[0] = 40000 >> 8, t[1] = 40000 & 0xFF, t[3] = 80;
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  // The data offset counts 32-bit words in the high nibble: 20 bytes gives 0x50, and 24 bytes
  // gives 0x60.
  t[12] = static_cast<std::uint8_t>((header / 4) << 4);
  t[13] = flags;
  t[14] = t[15] = 0xFF;
  if (syn) t[20] = 2, t[21] = 4, t[22] = 1460 >> 8, t[23] = 1460 & 0xFF;
  // The pseudo-header is summed as 16-bit words: both addresses, protocol 6 and the TCP length.
  // With one payload byte that is 2560 + 2 + 2560 + 1 + 6 + 21 = 5150.
  std::uint32_t pseudo = (kPeer[0] << 8 | kPeer[1]) + (kPeer[2] << 8 | kPeer[3]) + (kSelf[0] << 8 | kSelf[1]) +
                         (kSelf[2] << 8 | kSelf[3]) + 6 + static_cast<std::uint32_t>(header + payload);
  const std::uint16_t tcp = Checksum(t, header + payload, pseudo);
  t[16] = static_cast<std::uint8_t>(tcp >> 8);
  t[17] = static_cast<std::uint8_t>(tcp);
  return p;
}

// Large blocks that malloc maps directly are missing from uordblks, so hblkhd is added to count
// them too.
std::size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(ReceiveMemory, UnreadBytesHoldWhatTheyCountNotThePacketsTheyCameIn) {
  for (const std::size_t segment : {std::size_t{1}, std::size_t{1400}}) {
    std::mutex mu;
    std::uint32_t isn = 0, acked = 0, window = 0xFFFF;
    bool synAck = false;
    std::string error;
    // The callback captures the locals above by reference, so they are declared before the stack.
    // It takes `mu`, so the test does not hold that lock while injecting.
    auto stack = Stack::Create(1500, [&](std::span<const std::span<const std::uint8_t>> pieces) {
      std::vector<std::uint8_t> p;
      for (auto piece : pieces) p.insert(p.end(), piece.begin(), piece.end());
      if (p.size() < 40 || p[9] != 6) return true;
      const std::uint8_t* t = &p[(p[0] & 0x0F) * 4];
      std::lock_guard l(mu);
      if ((t[13] & 0x12) == 0x12) isn = static_cast<std::uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]), synAck = true;
      acked = static_cast<std::uint32_t>(t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]);
      window = static_cast<std::uint32_t>(t[14] << 8 | t[15]);
      return true;
    }, &error);
    ASSERT_TRUE(stack) << error;
    IpAddr self;
    std::memcpy(self.bytes.data(), kSelf, 4);
    ASSERT_EQ(stack->AddAddress(self), "");
    stack->AddDefaultRoute(false);
    int err = 0;
    auto acceptor = TcpAcceptor::Listen(stack, IpAddr{}, 80, 4, &err);
    ASSERT_TRUE(acceptor) << err;
    auto inject = [&](const std::vector<std::vector<std::uint8_t>>& packets) {
      std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
      stack->Inject(spans);
    };
    // The SYN uses up sequence number 1000, which makes 1001 the first data byte.
    const std::uint32_t first = 1001;
    inject({Segment(first - 1, 0, 0x02, 0)});
    ASSERT_TRUE(synAck);
    inject({Segment(first, isn + 1, 0x10, 0)});
    auto conn = acceptor->TryAccept([] {}, &err);
    ASSERT_TRUE(conn) << err;

    malloc_trim(0);
    const std::size_t before = HeapInUse();
    std::uint32_t next = first;  // the first byte not yet acknowledged
    // The round limit ends the test even if the window never closes.
    for (int round = 0; round < 100'000; round++) {
      std::vector<std::vector<std::uint8_t>> batch;
      for (std::uint32_t i = 1; i <= 64; i++) {
        const std::uint32_t end = next + i;  // one byte past the last one sent before
        // The segment ends one byte past the previous one but never starts before the first data
        // byte. With 1400-byte segments and `next` at 3001, the first covers 1602 to 3001, and
        // just 3001 is new.
        const std::size_t len = std::min<std::size_t>(segment, end - first);
        batch.push_back(Segment(end - static_cast<std::uint32_t>(len), isn + 1, 0x18, len));
      }
      inject(batch);
      std::lock_guard l(mu);
      // Restarting from the acknowledged position sends again whatever the stack did not take from
      // this batch.
      next = acked;
      if (window == 0) break;
    }
    const std::size_t unread = next - first;
    const std::size_t grown = HeapInUse() - before;
    // Without a large unread count the ratio below would prove little. Keeping a 1440-byte packet
    // for each of 200,000 bytes would take 288 MB, against a limit near 400 kB.
    EXPECT_GT(unread, 200'000u) << segment;  // the peer filled the receive buffer
    EXPECT_LT(grown, 2 * unread) << segment << "-byte segments: " << grown << " bytes held for " << unread;
    conn->Reset();
    conn.reset();
    acceptor->Close();
    acceptor.reset();
    stack->Close();
  }
}

}  // namespace
}  // namespace velmor::netstack::lwip
