/*
 * Drives one bind that puts a UDP socket and a set of relay clients behind two receive functions,
 * index 0 for UDP and index 1 for relays. UDP cases exchange real loopback datagrams with a peer;
 * relay cases swap fake clients in through SetDerpClients and look at what each one recorded. A
 * receive has to follow a successful Open, and Close is what ends a blocked one. Metrics outlive a
 * single test, so counters are compared with a value read beforehand, while log rate limits run on
 * a fake clock handed to the bind.
 */
#include "wg/dual_bind.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/log.h"
#include "fake_derp.h"
#include "udp_peer.h"
#include "wg/disco.h"
#include "wg/metrics.h"

namespace velmor::wg {
namespace {

using namespace std::chrono_literals;
using testing::FakeDerp;
using testing::UdpPeer;
using Bytes = std::vector<std::uint8_t>;

// A key of one repeated byte is easy to find in text: 0xAB shows up as peer abababab in the
// expected log line, and 0xC3 as c3c3c3c3.
Key KeyOf(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// One call of a receive function with a buffer of `size` bytes.
struct Received {
  // On failure just this is set: data stays empty and ep is null, so check err before
  // dereferencing ep.
  base::Error err;
  Bytes data;
  wireguard::EndpointPtr ep;
};
// The receive function fills parallel arrays, here of length one: a buffer, its byte count and its
// endpoint. The result is the number of filled slots. The default of 2000 bytes is larger than any
// datagram the UDP tests send; a smaller size makes the relay path meet frames that do not fit.
Received ReceiveOne(const wireguard::ReceiveFunc& fn, std::size_t size = 2000) {
  Bytes buf(size);
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1] = {0};
  wireguard::EndpointPtr eps[1];
  auto n = fn(bufs, sizes, eps);
  if (!n.ok()) return {n.error(), {}, nullptr};
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only return from a void
  // function.
  EXPECT_EQ(*n, 1);
  // Cut to the reported length, so that comparing data also checks the size.
  buf.resize(sizes[0]);
  return {{}, buf, eps[0]};
}

TEST(DualBindEndpoints, ParseAndPrint) {
  Key key = KeyOf(7);
  const std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), 32));
  auto relay = parseEndpoint("derp:" + b64);
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ((*relay)->DstToString(), "derp:" + b64);
  EXPECT_EQ((*relay)->DstToBytes(), Bytes(key.begin(), key.end()));
  EXPECT_FALSE((*relay)->DstIP().has_value());
  EXPECT_EQ((*relay)->SrcToString(), "");

  auto v4 = parseEndpoint("192.0.2.1:51820");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ((*v4)->DstToString(), "192.0.2.1:51820");
  // 51820 is 0xCA6C, so the low byte 0x6c comes first.
  EXPECT_EQ((*v4)->DstToBytes(), (Bytes{192, 0, 2, 1, 0x6c, 0xca})) << "port little-endian";
  EXPECT_EQ((*v4)->SrcToString(), "");
  auto v6 = parseEndpoint("[fd00::1]:7");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)->DstToString(), "[fd00::1]:7");
  // 16 address bytes and 2 port bytes.
  EXPECT_EQ((*v6)->DstToBytes().size(), 18u);

  // Valid base64 of 31 bytes, so decoding succeeds and it is the length check that refuses it.
  const std::string short_key = base::Base64Encode(std::string(31, 'x'));
  struct Case {
    std::string text, error;
  } bad[] = {
      {"derp:" + short_key, "wg: derp endpoint pubkey must be 32 bytes, got 31"},
      {"derp:not base64!", "wg: derp endpoint bad base64: illegal base64 data at input byte 3"},
      {"example.com:80", "wg: bad UDP endpoint \"example.com:80\": ParseAddr(\"example.com\"): unable to parse IP"},
      {"1.2.3.4", "wg: bad UDP endpoint \"1.2.3.4\": not an ip:port"},
      {"1.2.3.4:99999", "wg: bad UDP endpoint \"1.2.3.4:99999\": invalid port \"99999\" parsing \"1.2.3.4:99999\""},
  };
  // Whole messages are compared, so any rewording in the parser has to be repeated in the table.
  // In "not base64!" the space is at index 3, which is the offset the message names.
  for (const auto& c : bad) EXPECT_EQ(parseEndpoint(c.text).error().Message(), c.error) << c.text;
}

TEST(DualBindUDP, OpenCloseAndTheNoBindStandIn) {
  auto bind = std::make_shared<DualBind>();
  // Port 0 lets the system choose a free port; the result carries the real one, which the
  // reopening below depends on.
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_NE(opened->port, 0);
  ASSERT_EQ(opened->receivers.size(), 2u);
  EXPECT_EQ(bind->Open(0).error().Message(), "wg.DualBind: already open");

  // Close ends both receive functions, the UDP one within its 0.5 s poll.
  auto udp = std::async(std::launch::async, [&] { return ReceiveOne(opened->receivers[0]).err; });
  auto relay = std::async(std::launch::async, [&] { return ReceiveOne(opened->receivers[1]).err; });
  // Gives both threads time to block in their receive, so that Close has to wake a waiting call
  // and not just refuse a new one.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(bind->Close());
  EXPECT_FALSE(bind->Close()) << "idempotent";
  // Wait with a limit before get(), which would otherwise hang the test if Close failed to wake
  // the receiver.
  ASSERT_EQ(udp.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(relay.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(udp.get().Is(ErrClosed));
  EXPECT_TRUE(relay.get().Is(ErrClosed));

  // The batch is empty, yet the missing socket is still reported: having nothing to send does not
  // turn a closed bind into a success.
  EXPECT_EQ(bind->Send(std::vector<std::span<const std::uint8_t>>{}, *parseEndpoint("127.0.0.1:9")).Message(),
            "wg.DualBind: UDP socket not open");
  EXPECT_EQ(bind->SendDiscoUDP(*wireguard::AddrPort::Parse("127.0.0.1:9"), Bytes{1}).Message(),
            "wg.DualBind: socket not open");

  // Reopening on the same port works after Close.
  auto again = bind->Open(opened->port);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->port, opened->port);

  noBind none;
  EXPECT_TRUE(none.SendDiscoUDP({}, Bytes{1}).Is(ErrNoDataPlane));
  EXPECT_EQ(none.DiscoverSTUNEndpoint(base::Context::Background(), "x:1").error().Message(),
            "wg: no data plane (tunnel has no live bind)");
  EXPECT_FALSE(none.DerpClients().has_value());
}

TEST(DualBindUDP, DivertsStunAndDiscoAndDeliversTheRest) {
  auto bind = std::make_shared<DualBind>();
  auto opened = *bind->Open(0);
  UdpPeer peer;

  // Both carry the STUN magic cookie at bytes 4 to 7 and zeros elsewhere. A STUN header is 20
  // bytes, so the 19-byte one cannot be STUN and must be delivered as ordinary data.
  Bytes stun20(20, 0), stun19(19, 0);
  for (auto* d : {&stun20, &stun19}) std::copy_n(Bytes{0x21, 0x12, 0xA4, 0x42}.begin(), 4, d->begin() + 4);
  disco::Message ping{disco::kTypePing, 42, KeyOf(9)};
  auto disco_wire = disco::Encode(ping);
  // A disco message is 45 bytes, so this one keeps the magic but lacks the last key byte.
  Bytes disco44(disco_wire.begin(), disco_wire.begin() + 44);

  // Without a handler, disco datagrams are dropped; the 20-byte STUN lookalike never arrives, but
  // a WireGuard transport message whose receiver index equals the cookie does.
  Bytes wg_cookie_index = stun20;
  // Type 4 is WireGuard transport data, whose receiver index sits at bytes 4 to 7, just where STUN
  // has its cookie. Only the first byte tells this datagram from stun20, so a check of the cookie
  // alone would lose real traffic.
  wg_cookie_index[0] = 4;
  peer.SendTo(opened.port, stun20);
  peer.SendTo(opened.port, disco_wire);
  peer.SendTo(opened.port, stun19);
  peer.SendTo(opened.port, wg_cookie_index);
  // Four datagrams were sent and the first one to come out is the third. That shows the two before
  // it were swallowed inside the receive call, without ending it or returning an empty result.
  auto got = ReceiveOne(opened.receivers[0]);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, stun19);
  EXPECT_EQ(ReceiveOne(opened.receivers[0]).data, wg_cookie_index);
  EXPECT_EQ(got.ep->DstToString(), "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ(got.ep->SrcToString(), "127.0.0.1");

  std::vector<std::tuple<Key, Bytes, std::string>> calls;
  // The vector has no lock. It is read only after ReceiveOne has returned a datagram sent later
  // than the disco ones, by which time the handler has run.
  bind->SetDiscoHandler([&](const Key& k, Bytes d, const AddrPort& src) { calls.emplace_back(k, d, src.ToString()); });
  peer.SendTo(opened.port, disco44);  // undecodable: dropped
  peer.SendTo(opened.port, disco_wire);
  Bytes wg{4, 0, 0, 0, 1, 2, 3};
  peer.SendTo(opened.port, wg);
  got = ReceiveOne(opened.receivers[0]);
  EXPECT_EQ(got.data, wg);
  // One call for two disco datagrams: the 44-byte one never reached the handler.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<0>(calls[0]), KeyOf(9));
  EXPECT_EQ(std::get<1>(calls[0]), Bytes(disco_wire.begin(), disco_wire.end()));
  EXPECT_EQ(std::get<2>(calls[0]), "127.0.0.1:" + std::to_string(peer.Port()));

  // Sending: WireGuard datagrams to the received endpoint, disco replies to an address.
  std::vector<std::span<const std::uint8_t>> batch = {wg, stun19};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the send succeeded.
  ASSERT_FALSE(bind->Send(batch, got.ep));
  EXPECT_EQ(peer.Recv(1s)->data, wg);
  EXPECT_EQ(peer.Recv(1s)->data, stun19);
  ASSERT_FALSE(bind->SendDiscoUDP(peer.Addr(), disco_wire));
  auto d = peer.Recv(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from_port, opened.port) << "disco goes out on the WireGuard socket";

  // An endpoint the bind did not create. Send has to recognise its own endpoint types and refuse
  // this one with an error that names the type, which is why the class name is searched for below.
  class Foreign final : public wireguard::Endpoint {
    void ClearSrc() override {}
    std::string SrcToString() const override { return {}; }
    std::string DstToString() const override { return {}; }
    std::vector<std::uint8_t> DstToBytes() const override { return {}; }
    std::optional<wireguard::IpAddr> DstIP() const override { return std::nullopt; }
    std::optional<wireguard::IpAddr> SrcIP() const override { return std::nullopt; }
  };
  auto err = bind->Send(batch, std::make_shared<Foreign>());
  EXPECT_TRUE(err.Message().starts_with("wg.DualBind: unknown endpoint type ")) << err.Message();
  EXPECT_NE(err.Message().find("Foreign"), std::string::npos) << err.Message();
  (void)bind->Close();
}

// Offers both interfaces, so Send can take a list of regions and fan out, with the single region
// left as the fallback.
struct Selector final : RelaySelector, multiRegionSelector {
  std::string single;
  std::vector<std::string> multi;
  std::string RelayForSend(const Key&) const override { return single; }
  std::vector<std::string> RelayRegionsForSend(const Key&) const override { return multi; }
};
// Offers no region list, which keeps Send on the single-region path.
struct SingleSelector final : RelaySelector {
  std::string region;
  std::string RelayForSend(const Key&) const override { return region; }
};

TEST(DualBindDERP, SingleRegionFollowsTheSelectorElseAnyClient) {
  auto bind = std::make_shared<DualBind>();
  auto a = std::make_shared<FakeDerp>(), b = std::make_shared<FakeDerp>();
  auto sel = std::make_shared<SingleSelector>();
  const Key dst = KeyOf(1);
  auto ep = std::make_shared<derpEndpoint>(dst);
  const Bytes x{1, 2, 3};
  std::vector<std::span<const std::uint8_t>> one = {x};

  // Before the first SetDerpClients the set is absent, not an empty map.
  EXPECT_FALSE(bind->DerpClients().has_value());
  EXPECT_EQ(bind->Send(one, ep).Message(), "wg.DualBind: no derp client available; cannot send to derp endpoint");

  sel->region = "a";
  bind->SetDerpClients({{"a", a}, {"b", b}}, sel);
  EXPECT_EQ(bind->DerpClients()->size(), 2u);
  ASSERT_FALSE(bind->Send(one, ep));
  ASSERT_EQ(a->Sent().size(), 1u);
  EXPECT_EQ(a->Sent()[0].SrcKey, dst);
  EXPECT_EQ(a->Sent()[0].Payload, x);

  bind->SetDerpClients({{"b", b}}, sel);  // "a" has no client: any client
  ASSERT_FALSE(bind->Send(one, ep));
  EXPECT_EQ(b->Sent().size(), 1u);

  // The second Send call fails. Of three datagrams the first is recorded, the second returns boom
  // and the third is never tried, so one remains in Sent().
  auto failing = std::make_shared<FakeDerp>(2);
  // With a null selector any client may be used, and this is the only one.
  bind->SetDerpClients({{"f", failing}}, nullptr);
  std::vector<std::span<const std::uint8_t>> three = {x, x, x};
  EXPECT_EQ(bind->Send(three, ep).Message(), "derp send: boom");
  EXPECT_EQ(failing->Sent().size(), 1u) << "datagrams after the failure are not attempted";
}

TEST(DualBindDERP, FanOutFailureIsCountedAndItsLogRateLimitedPerRegionSet) {
  base::FakeClock clock;
  auto bind = std::make_shared<DualBind>(clock);
  auto sel = std::make_shared<Selector>();
  sel->multi = {"b", "missing", "a"};
  // A reference into the process-wide metrics; other tests may have raised it already, hence the
  // differences from `before`.
  auto& dropped = RegisterMetrics().derpSendDropped.WithLabelValues({"all_regions_failed"});
  auto ep = std::make_shared<derpEndpoint>(KeyOf(0xAB));
  const Bytes x{1};
  std::vector<std::span<const std::uint8_t>> three = {x, x, x};

  // a fails on the second datagram, b on the first: 3 - 1 = 2 datagrams dropped.
  auto fail = [&] {
    // New clients on each call restart their call counts, so every round fails in the same way and
    // drops the same 2 datagrams.
    bind->SetDerpClients({{"a", std::make_shared<FakeDerp>(2)}, {"b", std::make_shared<FakeDerp>(1)}}, sel);
    return bind->Send(three, ep);
  };
  base::LogCapture log;
  const double before = dropped.Value();
  auto err = fail();
  // Only regions that have a client count, so "missing" is left out and the total is 2. Causes
  // follow the selector's order, b then a, while the log line below prints the set sorted as
  // [a,b].
  EXPECT_EQ(err.Message(),
            "derp send: 2 packet(s) dropped, all 2 relay region(s) refused (first report): b: boom; a: boom");
  ASSERT_NE(err.As<regionErrors>(), nullptr);
  EXPECT_EQ(err.As<regionErrors>()->errs.size(), 2u);
  EXPECT_EQ(dropped.Value() - before, 2);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "wg: dropped 2 relayed packet(s) for peer abababab: all 2 relay region(s) refused [a,b] (first report; "
            "see vpn_agent_derp_send_dropped_total{reason=\"all_regions_failed\"}): b: boom; a: boom");

  // Same set in another order within 30 s: success, counted, no line.
  sel->multi = {"a", "b"};
  clock.Advance(10s);
  // The datagrams are lost here too, but within the quiet period Send reports success; the counter
  // is the only trace, going from 2 to 4.
  EXPECT_FALSE(fail());
  EXPECT_EQ(dropped.Value() - before, 4);
  EXPECT_EQ(log.Lines().size(), 1u);

  // 10 s + 21.5 s = 31.5 s since the first report, past the 30 s limit. The message shows it
  // rounded up to 32s, with the 2 datagrams of the silent round as suppressed.
  clock.Advance(21500ms);
  err = fail();
  EXPECT_NE(err.Message().find("(+2 suppressed in the previous 32s)"), std::string::npos) << err.Message();
  EXPECT_EQ(log.Lines().size(), 2u);

  // One region that carries the whole batch is success; datagrams go through every listed region.
  auto ok1 = std::make_shared<FakeDerp>(), ok2 = std::make_shared<FakeDerp>();
  // a refuses everything, while b and c each take all 3 datagrams. The peer may thus get copies,
  // and a's failure is not reported.
  bind->SetDerpClients({{"a", std::make_shared<FakeDerp>(1)}, {"b", ok1}, {"c", ok2}}, sel);
  sel->multi = {"a", "b", "c"};
  EXPECT_FALSE(bind->Send(three, ep));
  EXPECT_EQ(ok1->Sent().size(), 3u);
  EXPECT_EQ(ok2->Sent().size(), 3u);

  // No listed region has a client: the single-region path.
  sel->multi = {"zz"};
  sel->single = "c";
  EXPECT_FALSE(bind->Send(three, ep));
  // 3 from the fan-out above and 3 from this fallback.
  EXPECT_EQ(ok2->Sent().size(), 6u);
}

TEST(DualBindDERP, ReceiveDropsOversizeFramesAndFollowsClientSetChanges) {
  base::FakeClock clock;
  // The oversize log state is kept outside the bind, so a new bind and clock alone would not clear
  // what an earlier test left there.
  detail::ResetOversizeLogForTest();
  auto bind = std::make_shared<DualBind>(clock);
  auto opened = *bind->Open(0);
  auto a = std::make_shared<FakeDerp>();
  bind->SetDerpClients({{"a", a}}, nullptr);
  auto& oversize = RegisterMetrics().derpRecvDropped.WithLabelValues({"oversize"});
  const double before = oversize.Value();

  base::LogCapture log;
  a->Deliver(KeyOf(0xC3), Bytes(1500, 1));
  a->Deliver(KeyOf(0xC3), Bytes(1500, 1));
  a->Deliver(KeyOf(0xC4), Bytes(1400, 2));
  // One call skips both 1500-byte frames and returns the third. At 1400 bytes that frame fills the
  // buffer exactly, so the limit is inclusive.
  auto got = ReceiveOne(opened.receivers[1], 1400);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, Bytes(1400, 2));
  EXPECT_EQ(got.ep->DstToString(), std::make_shared<derpEndpoint>(KeyOf(0xC4))->DstToString());
  EXPECT_EQ(oversize.Value() - before, 2);
  // Two drops, one line: the second frame is only remembered, and appears as "+1 more" in the next
  // line for this peer.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "wg: dropped oversize relayed frame from peer c3c3c3c3: 1500 bytes exceeds the 1400-byte receive buffer "
            "(+0 more since the last line; this peer's MTU or path is wrong — see "
            "vpn_agent_derp_recv_dropped_total{reason=\"oversize\"})");
  clock.Advance(61s);
  a->Deliver(KeyOf(0xC3), Bytes(1500, 1));
  // A frame that fits, so the receive has something to return after dropping the oversize one;
  // without it the call would block.
  a->Deliver(KeyOf(0xC4), Bytes(1, 2));
  EXPECT_FALSE(ReceiveOne(opened.receivers[1], 1400).err);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[1].find("(+1 more since the last line;"), std::string::npos) << log.Lines()[1];

  // A receive blocked on the old set delivers from a new client without any datagram from the old.
  auto pending = std::async(std::launch::async, [&] { return ReceiveOne(opened.receivers[1]); });
  // A timeout here proves the receive is blocked on the old set before that set is replaced.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  auto b = std::make_shared<FakeDerp>();
  bind->SetDerpClients({{"a", a}, {"b", b}}, nullptr);
  b->Deliver(KeyOf(0xB0), Bytes{9});
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get().data, Bytes{9});

  // A closed client queue is skipped; the other clients still deliver.
  (void)a->Close();
  auto next = std::async(std::launch::async, [&] { return ReceiveOne(opened.receivers[1]); });
  // Lets the receive start waiting with a's queue already closed, before b has anything to
  // deliver.
  std::this_thread::sleep_for(50ms);
  b->Deliver(KeyOf(0xB0), Bytes{8});
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(next.get().data, Bytes{8});
  (void)bind->Close();
}

}  // namespace
}  // namespace velmor::wg
