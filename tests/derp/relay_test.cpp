// The test relay under back-pressure: a receiver that stops reading gets an intact, in-order
// prefix of what was sent to it, and every datagram the relay could not hold is counted.
#include "relay.h"

#include <gtest/gtest.h>

#include "derp/metrics.h"
#include "derp/register.h"
#include "helpers.h"

namespace velmor::derp {
namespace {

using testing::Eventually;

struct Keys {
  crypto::PrivateKey priv = *crypto::GenerateKey();
  crypto::PublicKey pub = priv.Public();
};

// A registered stream with a tiny receive buffer, so the relay backs up as soon as it stops reading.
std::shared_ptr<Conn> SmallWindowStream(const testbed::Relay& relay, const Keys& k) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(relay.Port());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto conn = Conn::FromSocket(fd);
  EXPECT_FALSE(registerOn(*conn, *conn, k.pub.bytes, k.priv, "", relay.Addr()));
  return conn;
}

// Datagram `seq`: its number, then bytes that depend on it.
Bytes Datagram(std::uint32_t seq) {
  Bytes d(1400);
  for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(seq * 7 + j);
  std::memcpy(d.data(), &seq, sizeof seq);
  return d;
}

TEST(Relay, SlowReceiverGetsAnOrderedPrefixAndDropsAreCounted) {
  testbed::RelayOptions opts;
  opts.queue_len = 16;
  auto relay = testbed::Relay::Start("127.0.0.1:0", opts);
  ASSERT_TRUE(relay);
  Keys ka, kb;
  auto a = SmallWindowStream(**relay, ka);
  auto b = SmallWindowStream(**relay, kb);
  ASSERT_TRUE(Eventually([&] { return (*relay)->Clients() == 2; }));

  const Metrics& m = RegisterMetrics();
  auto& ingress = m.packetsForwarded.WithLabelValues({"ingress"});
  auto& slow = m.droppedPackets.WithLabelValues({"slow_client"});
  double ingress0 = ingress.Value(), slow0 = slow.Value();
  // More than the relay's socket buffer towards b can ever hold.
  constexpr std::uint32_t kCount = 5000;
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_FALSE(EncodeSend(*a, kb.pub.bytes, Datagram(i)));
  ASSERT_TRUE(Eventually([&] { return ingress.Value() - ingress0 == kCount; }, std::chrono::seconds(20)));

  std::uint32_t received = 0;
  std::int64_t last = -1;
  for (;;) {
    b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    auto f = DecodeFrame(*b);
    if (!f) {
      EXPECT_TRUE(f.error().Is(ErrIOTimeout)) << f.error().Message();
      break;
    }
    ASSERT_EQ(f->type, RECV);
    ASSERT_EQ(f->payload.size(), kKeyLen + 1400);
    ASSERT_TRUE(std::equal(ka.pub.bytes.begin(), ka.pub.bytes.end(), f->payload.begin()));
    std::uint32_t seq;
    std::memcpy(&seq, f->payload.data() + kKeyLen, sizeof seq);
    ASSERT_GT(std::int64_t{seq}, last);
    ASSERT_TRUE(std::equal(f->payload.begin() + kKeyLen, f->payload.end(), Datagram(seq).begin())) << seq;
    last = seq;
    ++received;
  }
  double dropped = slow.Value() - slow0;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(received + dropped, kCount);
}

}  // namespace
}  // namespace velmor::derp
