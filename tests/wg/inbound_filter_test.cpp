/*
 * Tests the filter that holds relay peers with an inbound rule to TCP on one address and port.
 * Rules are built from a peer map and asked about hand-made packets directly; the fixture then
 * puts the same rules behind a TUN wrapper and writes batches through it. Refused packets vanish
 * from the batch but still count as written, and show up in a metric and a rate-limited log line.
 * The fixture's clock moves only when a test moves it.
 */
#include "wg/inbound_filter.h"

#include <gtest/gtest.h>

#include "packets.h"
#include "wg/metrics.h"
#include "wireguard/channel_tun.h"

namespace velmor::wg {
namespace {

using testing::Ip4;
using testing::Ip6;
using testing::Packet;

// The peer's key is made from its first allowed address, so the list must not be empty, and peers
// with different first addresses stay apart in RulesOf.
Peer Restricted(std::vector<std::string> allowed, const char* dst, std::uint16_t port) {
  Peer p;
  // Has to come before the move below, which leaves `allowed` without usable contents.
  p.PublicKey = "k" + allowed.front();
  p.AllowedIPs = std::move(allowed);
  p.Inbound = InboundRule{true, IpAddr::Parse(dst), port};
  return p;
}

// Peers are keyed by PublicKey, so a repeated key would silently replace the earlier peer.
std::shared_ptr<const inboundRules> RulesOf(std::vector<Peer> peers) {
  std::map<std::string, Peer> m;
  for (auto& p : peers) m[p.PublicKey] = p;
  return inboundRulesOf(m);
}

TEST(InboundFilter, RestrictedPeerMayOnlyReachTheTerminalPort) {
  Peer unrestricted;
  unrestricted.PublicKey = "free";
  unrestricted.AllowedIPs = {"10.0.0.9/32"};
  auto rules = RulesOf({Restricted({"10.0.0.5/32", "fd00::5/128"}, "10.0.0.1", 7681), unrestricted});
  // One entry for each allowed prefix of the restricted peer; the unrestricted peer adds none, and
  // sources without an entry pass.
  ASSERT_EQ(rules->entries.size(), 2u);

  // In the fragment cases 0x2000 is the more-fragments flag and 0x0010 an offset of 16 units of 8
  // bytes, so 128 bytes into the datagram, where the port position holds payload. Both are refused
  // even though the bytes there match the allowed port. The short packets are one byte under the
  // 20-byte IPv4 and 40-byte IPv6 headers.
  struct Case {
    const char* name;
    Packet packet;
    bool allowed;
  } cases[] = {
      {"tcp to the terminal port", Ip4("10.0.0.5", "10.0.0.1", 6, 7681), true},
      {"tcp without DF", Ip4("10.0.0.5", "10.0.0.1", 6, 7681, 0), true},
      {"tcp to another port", Ip4("10.0.0.5", "10.0.0.1", 6, 22), false},
      {"tcp to another address", Ip4("10.0.0.5", "10.0.0.2", 6, 7681), false},
      {"udp to the terminal port", Ip4("10.0.0.5", "10.0.0.1", 17, 7681), false},
      {"icmp", Ip4("10.0.0.5", "10.0.0.1", 1, 0), false},
      {"first fragment (MF)", Ip4("10.0.0.5", "10.0.0.1", 6, 7681, 0x2000), false},
      {"later fragment", Ip4("10.0.0.5", "10.0.0.1", 6, 7681, 0x0010), false},
      {"ipv6 from the restricted prefix", Ip6("fd00::5", "fd00::1", 6), false},
      {"unrestricted source, anything", Ip4("10.0.0.9", "10.0.0.1", 17, 53), true},
      {"unlisted ipv6 source", Ip6("fd00::9", "fd00::1", 17), true},
      {"too short", Packet(19, 0x45), false},
      {"ipv6 header too short", Packet(39, 0x60), false},
      {"unknown version", Packet(40, 0x50), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules->allow(c.packet), c.allowed) << c.name;

  // An empty rule set lets even a 3-byte packet through, although the rules above refuse packets
  // they cannot parse.
  EXPECT_TRUE(inboundRules{}.allow(Packet(3, 0))) << "no rules allow everything";
}

TEST(InboundFilter, RuleShapesThatAllowNothingOrExactlyOneAddress) {
  // This packet passes under a well-formed rule for the same source, so each refusal below comes
  // from the shape of the rule.
  const Packet syn = Ip4("10.0.0.5", "10.0.0.1", 6, 7681);
  EXPECT_FALSE(RulesOf({Restricted({"10.0.0.5/32"}, "10.0.0.1", 0)})->allow(syn)) << "port 0";
  EXPECT_FALSE(RulesOf({Restricted({"10.0.0.5/32"}, "fd00::1", 7681)})->allow(syn)) << "ipv6 Dst";
  auto no_dst = Restricted({"10.0.0.5/32"}, "10.0.0.1", 7681);
  // The peer is still restricted, but with no destination nothing can match: an incomplete rule
  // closes the peer off rather than opening it.
  no_dst.Inbound.Dst.reset();
  EXPECT_FALSE(RulesOf({no_dst})->allow(syn)) << "no Dst";
  EXPECT_TRUE(RulesOf({Restricted({"10.0.0.5/32"}, "::ffff:10.0.0.1", 7681)})->allow(syn)) << "mapped Dst";

  // A bare address covers exactly itself; unparsable texts add nothing; prefixes are masked.
  auto bare = RulesOf({Restricted({"10.0.0.5", "bogus", "10.1.2.3/16"}, "10.0.0.1", 7681)});
  // Three texts give two entries, as "bogus" is skipped without spoiling its neighbours.
  ASSERT_EQ(bare->entries.size(), 2u);
  EXPECT_EQ(bare->entries[0].src.ToString(), "10.0.0.5/32");
  EXPECT_EQ(bare->entries[1].src.ToString(), "10.1.0.0/16");
  EXPECT_FALSE(bare->allow(Ip4("10.0.0.5", "10.0.0.1", 6, 22)));
  EXPECT_TRUE(bare->allow(Ip4("10.0.0.6", "10.0.0.1", 6, 22)));
  EXPECT_FALSE(bare->allow(Ip4("10.1.200.1", "10.0.0.1", 6, 22)));
}

TEST(InboundFilter, DescribesDroppedPackets) {
  EXPECT_EQ(describeInnerPacket(Ip4("10.0.0.5", "10.0.0.1", 6, 22)), "10.0.0.5 → 10.0.0.1:22 proto=6");
  EXPECT_EQ(describeInnerPacket(Ip4("10.0.0.5", "10.0.0.1", 17, 53)), "10.0.0.5 → 10.0.0.1:53 proto=17");
  // Ports are printed only for unfragmented TCP and UDP; for ICMP and for the later fragment
  // below, those bytes are not ports.
  EXPECT_EQ(describeInnerPacket(Ip4("10.0.0.5", "10.0.0.1", 1, 0)), "10.0.0.5 → 10.0.0.1 proto=1");
  EXPECT_EQ(describeInnerPacket(Ip4("10.0.0.5", "10.0.0.1", 6, 22, 0x0010)), "10.0.0.5 → 10.0.0.1 proto=6");
  EXPECT_EQ(describeInnerPacket(Ip6("fd00::5", "fd00::1", 58)), "fd00::5 → fd00::1 next=58");
  EXPECT_EQ(describeInnerPacket(Packet(12, 0x45)), "unparsable 12-byte packet");
}

// The filter's callbacks capture `this` and use `now` and `lines`, so the fixture must outlive the
// filter's use. `tun` is built from `inner` and `filter` and has to be declared after them.
struct FilterFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  std::shared_ptr<inboundFilter> filter = std::make_shared<inboundFilter>(
      [this] { return now; }, [this](const std::string& l) { lines.push_back(l); });
  std::shared_ptr<wireguard::ChannelTun> inner = std::make_shared<wireguard::ChannelTun>();
  filterTUN tun{inner, filter};

  // The spans point into `packets`, which therefore has to stay alive until Write returns.
  base::Result<int> Write(const std::vector<Packet>& packets, std::size_t offset = 0) {
    std::vector<std::span<const std::uint8_t>> bufs(packets.begin(), packets.end());
    return tun.Write(bufs, offset);
  }
  // Empties the queue without waiting, so each call returns just what arrived since the last one.
  std::vector<Packet> Delivered() {
    std::vector<Packet> out;
    while (auto p = inner->Receive(std::chrono::milliseconds(0))) out.push_back(*p);
    return out;
  }
};

TEST_F(FilterFixture, WriteDropsRefusedPacketsAndCountsThem) {
  const Packet ok1 = Ip4("10.0.0.5", "10.0.0.1", 6, 7681), bad = Ip4("10.0.0.5", "10.0.0.1", 6, 22),
               ok2 = Ip4("10.0.0.9", "10.0.0.1", 17, 53);
  // Without rules everything passes.
  ASSERT_EQ(*Write({bad}), 1);
  EXPECT_EQ(Delivered().size(), 1u);

  // Rules are swapped in through an atomic store while the TUN is in use; the next Write sees
  // them.
  filter->p.store(RulesOf({Restricted({"10.0.0.5/32"}, "10.0.0.1", 7681)}));
  auto& counter = RegisterMetrics().inboundDropped;
  const double before = counter.Value();
  auto n = Write({ok1, bad, ok2});
  ASSERT_TRUE(n.ok());
  // Returning 2 would look like a short write to the caller, so the dropped packet is included.
  EXPECT_EQ(*n, 3) << "the whole batch counts as taken";
  EXPECT_EQ(Delivered(), (std::vector<Packet>{ok1, ok2}));
  EXPECT_EQ(counter.Value() - before, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "wg: devterm inbound filter dropped 1 packet(s) from relay peer(s) in one batch, first 10.0.0.5 → "
            "10.0.0.1:22 proto=6 (first report; only TCP to the terminal port is allowed, see "
            "vpn_agent_devterm_inbound_dropped_total)");

  // Packets start at the offset; a buffer not longer than the offset is dropped.
  Packet with_header(4, 0xAA);
  with_header.insert(with_header.end(), ok1.begin(), ok1.end());
  now += std::chrono::seconds(40);
  // The second buffer has 4 bytes and the offset is 4, so no packet is left in it. It is dropped
  // and counted, yet the result is still 2.
  EXPECT_EQ(*Write({with_header, Packet(4, 0)}, 4), 2);
  EXPECT_EQ(Delivered(), (std::vector<Packet>{ok1})) << "the device takes the bytes from the offset on";
  EXPECT_EQ(counter.Value() - before, 2);
}

TEST_F(FilterFixture, DropLogIsRateLimitedWithSuppressedCount) {
  filter->p.store(RulesOf({Restricted({"10.0.0.5/32"}, "10.0.0.1", 7681)}));
  const Packet bad = Ip4("10.0.0.5", "10.0.0.1", 6, 22);
  ASSERT_TRUE(Write({bad}).ok());
  now += std::chrono::seconds(10);
  ASSERT_TRUE(Write({bad, bad, bad}).ok());
  EXPECT_EQ(lines.size(), 1u) << "second batch within 30 s is held back";
  // 10 s + 21 s = 31 s since the first line, past the 30 s limit. The new line reports its own
  // batch of 2 and adds the 3 that were held back.
  now += std::chrono::seconds(21);
  ASSERT_TRUE(Write({bad, bad}).ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("dropped 2 packet(s)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("(+3 suppressed in the previous 31s;"), std::string::npos) << lines[1];
  EXPECT_TRUE(Delivered().empty());
}

}  // namespace
}  // namespace velmor::wg
