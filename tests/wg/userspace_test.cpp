/*
 * Runs complete userspace tunnels inside one process, with an in-memory ChannelTun where a system
 * interface would be. Packets go in at one tunnel's TUN and come out at the other's, over loopback
 * UDP or a local relay server, while peer state is read back through Userspace. A tunnel has to be
 * started before peers are set, and its TUN exists only once Start has called the creation hook.
 * The tests cover lifecycle and errors, the return of roamed peers to their configured path, and
 * relayed traffic with an inbound filter.
 */
#include "wg/userspace.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "crypto/key.h"
#include "derp/client.h"
#include "relay.h"
#include "wg/metrics.h"
#include "wireguard/channel_tun.h"

namespace velmor::wg {
namespace {

using namespace std::chrono_literals;
using wireguard::ChannelTun;

// The hook captures this, so a Tunnel must stay where it was built. us is declared last and
// therefore destroyed first, while the fields its hook writes still exist.
struct Tunnel {
  crypto::PrivateKey priv = *crypto::GenerateKey();
  std::string pub = priv.Public().Base64();
  std::shared_ptr<ChannelTun> tun;
  // Stays at -1 until the hook has run.
  int hook_mtu = -1;
  std::unique_ptr<Userspace> us;

  explicit Tunnel(int mtu = 0) {
    us = std::make_unique<Userspace>(Config{priv.Base64(), 0, mtu}, [this](int m) {
      hook_mtu = m;
      tun = std::make_shared<ChannelTun>(m, "vt" + std::to_string(m));
      return base::Result<std::shared_ptr<wireguard::TunDevice>>(tun);
    });
  }
  // Relies on the bind being a DualBind, since the port is read through that type.
  std::uint16_t Port() const { return std::dynamic_pointer_cast<DualBind>(us->Bind())->Port(); }
  // Gives nullopt both for an unknown key and when the peer list cannot be read, as on a stopped
  // tunnel.
  std::optional<PeerInfo> PeerNamed(const std::string& key) {
    auto peers = us->Peers();
    if (!peers.ok()) return std::nullopt;
    for (auto& p : *peers) {
      if (p.PublicKey == key) return p;
    }
    return std::nullopt;
  }
};

Peer PeerOf(const Tunnel& t, std::string endpoint, const char* ip) {
  Peer p;
  p.PublicKey = t.pub;
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs = {ip};
  return p;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline catches a condition that became true during the final sleep,
  // and means f runs at least once even with a zero limit.
  return f();
}

TEST(Userspace, LifecycleAndReadingBack) {
  Tunnel a, b;
  // The bind object exists before Start, but has no data plane to send through yet.
  EXPECT_TRUE(a.us->Bind()->SendDiscoUDP({}, std::vector<std::uint8_t>{1}).Is(ErrNoDataPlane));
  EXPECT_TRUE(a.us->SetPeers({}).error().Is(ErrTunnelNotRunning));

  // Start returns an error that tests true on failure, so ASSERT_FALSE here means success. The
  // configured MTU of 0 reaches the hook as 1280.
  ASSERT_FALSE(a.us->Start());
  EXPECT_EQ(a.hook_mtu, 1280);
  EXPECT_EQ(a.us->EffectiveMTU(), 1280);
  EXPECT_EQ(a.us->Name(), "vt1280");
  EXPECT_TRUE(a.us->IsRunning());
  EXPECT_EQ(a.us->Start().Message(), "wg.Userspace: already running");
  EXPECT_NE(a.Port(), 0);

  Peer pb = PeerOf(b, "127.0.0.1:9", "10.9.0.2/32");
  base::LogCapture log;
  // The result tells whether configuration was written, and a call that writes logs one line; the
  // repeated call below must add none.
  EXPECT_EQ(*a.us->SetPeers({pb}), true);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("wg: SetPeers(N=1) changed=true wrote=[" + b.pub.substr(0, 8) +
                                         "→127.0.0.1:9] n=1 uapi_bytes="))
      << log.Lines()[0];
  EXPECT_EQ(*a.us->SetPeers({pb}), false) << "an unchanged list writes nothing";
  EXPECT_EQ(log.Lines().size(), 1u);

  auto info = a.PeerNamed(b.pub);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Endpoint, "127.0.0.1:9");
  EXPECT_EQ(info->AllowedIPs, (std::vector<std::string>{"10.9.0.2/32"}));
  EXPECT_EQ(info->LastHandshake.time_since_epoch().count(), 0);
  EXPECT_TRUE(a.us->PeerStats(b.pub).ok());
  // The tunnel's own key is valid but is not among its peers.
  EXPECT_EQ(a.us->PeerStats(a.pub).error().Message(), "wg: peer not found");

  Peer bad = pb;
  bad.PublicKey = "not base64!";
  // One bad key rejects the whole list, and the peer set stays as it was. The space in "not
  // base64!" is at offset 3.
  EXPECT_EQ(a.us->SetPeers({pb, bad}).error().Message(),
            "build UAPI: peer public key: base64 decode: illegal base64 data at input byte 3");
  EXPECT_EQ(a.us->Peers()->size(), 1u);

  // Removing the peer.
  EXPECT_EQ(*a.us->SetPeers({}), true);
  EXPECT_TRUE(a.us->Peers()->empty());

  a.us->Stop();
  // A repeated Stop must have no further effect.
  a.us->Stop();
  EXPECT_FALSE(a.us->IsRunning());
  EXPECT_TRUE(a.us->Peers().error().Is(ErrTunnelNotRunning));
  EXPECT_EQ(a.us->PeerStats(b.pub).error().Message(), "wg: tunnel not running");
  EXPECT_TRUE(a.us->DiscoverSTUNEndpoint(base::Context::Background(), "127.0.0.1:1").error().Is(ErrTunnelNotRunning));
  EXPECT_NE(std::dynamic_pointer_cast<DualBind>(a.us->Bind()), nullptr) << "the bind stays after Stop";

  // A new start begins with an empty recorded peer set, so the first list is written again.
  ASSERT_FALSE(a.us->Start());
  EXPECT_EQ(*a.us->SetPeers({pb}), true);

  Userspace broken(Config{a.priv.Base64(), 0, 1400},
                   [](int) { return base::Result<std::shared_ptr<wireguard::TunDevice>>(base::Error::New("no tun")); });
  EXPECT_EQ(broken.Start().Message(), "create TUN: no tun");
  Userspace bad_key(Config{"short", 0, 1400}, [](int m) {
    return base::Result<std::shared_ptr<wireguard::TunDevice>>(std::make_shared<ChannelTun>(m));
  });
  // The first four characters of "short" form a complete base64 group; the fifth starts one that
  // is never finished, hence byte 4.
  EXPECT_EQ(bad_key.Start().Message(),
            "build initial UAPI: private key: base64 decode: illegal base64 data at input byte 4");
  EXPECT_FALSE(bad_key.IsRunning());
}

// b reaches a directly while a has b configured through a relay it cannot use: after the
// handshake the engine has moved b to the direct address, and SetPeers moves it back unless
// KeepLiveDirect is set.
TEST(Userspace, RoamedPeersArePinnedBackToTheirConfiguredPath) {
  Tunnel a, b;
  ASSERT_FALSE(a.us->Start());
  ASSERT_FALSE(b.us->Start());
  // No relay client is given to a, so it cannot reach b on this path and b has to speak first.
  Peer b_at_a = PeerOf(b, "derp:" + b.pub, "10.9.0.2/32");
  b_at_a.KeepLiveDirect = true;
  ASSERT_TRUE(*a.us->SetPeers({b_at_a}));
  // This must follow a's Start, because the port is not known earlier.
  ASSERT_TRUE(*b.us->SetPeers({PeerOf(a, "127.0.0.1:" + std::to_string(a.Port()), "10.9.0.1/32")}));

  const std::vector<std::uint8_t> hello = {'h', 'i'};
  b.tun->Inject(wireguard::MakeUdp4({10, 9, 0, 2}, 1000, {10, 9, 0, 1}, 2000, hello));
  auto got = a.tun->Receive(5s);
  ASSERT_TRUE(got) << "the packet from b never arrived";
  // b sends from its own listening port, so this is the address a learns from the handshake.
  const std::string direct = "127.0.0.1:" + std::to_string(b.Port());
  ASSERT_TRUE(Eventually([&] { return a.PeerNamed(b.pub)->Endpoint == direct; }));

  EXPECT_EQ(*a.us->SetPeers({b_at_a}), false) << "KeepLiveDirect keeps the direct path";
  EXPECT_EQ(a.PeerNamed(b.pub)->Endpoint, direct);

  b_at_a.KeepLiveDirect = false;
  base::LogCapture log;
  // The cleared flag is not itself written as text; the change reported here is the endpoint being
  // rewritten, because the live path is direct and the configured one is a relay.
  EXPECT_EQ(*a.us->SetPeers({b_at_a}), true);
  EXPECT_EQ(a.PeerNamed(b.pub)->Endpoint, "derp:" + b.pub);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("wrote=[" + b.pub.substr(0, 8) + "→derp:" + b.pub + "] n=1"), std::string::npos)
      << log.Lines()[0];
  EXPECT_EQ(*a.us->SetPeers({b_at_a}), false) << "pinned again: nothing left to do";
}

// Two tunnels talk only through the testbed relay server: handshake, data both ways, and the
// inbound filter switched on by a rule change that writes no configuration text.
TEST(Userspace, TwoTunnelsTalkThroughARelay) {
  auto relay = derp::testbed::Relay::Start("127.0.0.1:0", {});
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  Tunnel a, b;
  ASSERT_FALSE(a.us->Start());
  ASSERT_FALSE(b.us->Start());
  // Each client logs in with its tunnel's own key pair, which lets the relay address it by the
  // same public key that appears in "derp:" endpoints.
  auto dial = [&](const Tunnel& t) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
    auto c = derp::Client::DialWithPoP(ctx, (*relay)->Addr(), nullptr, false, "", t.priv.Public(), t.priv);
    // EXPECT is used because gtest's ASSERT macros need a function returning void; the null result
    // is caught by the ASSERT after the calls.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  };
  auto ca = dial(a), cb = dial(b);
  ASSERT_TRUE(ca && cb);
  a.us->Bind()->SetDerpClients({{"r", ca}}, nullptr);
  b.us->Bind()->SetDerpClients({{"r", cb}}, nullptr);
  ASSERT_TRUE(*a.us->SetPeers({PeerOf(b, "derp:" + b.pub, "10.9.0.2/32")}));
  Peer a_at_b = PeerOf(a, "derp:" + a.pub, "10.9.0.1/32");
  ASSERT_TRUE(*b.us->SetPeers({a_at_b}));

  // b echoes UDP back.
  b.tun->SetHandler([&](ChannelTun::Packet p) {
    if (auto reply = wireguard::EchoReply(p)) b.tun->Inject(*reply);
  });
  const std::vector<std::uint8_t> payload(1000, 0x5a);
  a.tun->Inject(wireguard::MakeUdp4({10, 9, 0, 1}, 1000, {10, 9, 0, 2}, 7681, payload));
  auto echoed = a.tun->Receive(10s);
  ASSERT_TRUE(echoed) << "no echo through the relay";
  // Only the last 1000 bytes are compared, which skips the IP and UDP headers in front of the
  // payload.
  EXPECT_EQ(std::vector<std::uint8_t>(echoed->end() - 1000, echoed->end()), payload);
  auto stats = b.us->PeerStats(a.pub);
  ASSERT_TRUE(stats.ok());
  // The counter exceeds the payload size because headers and encryption overhead are counted as
  // well.
  EXPECT_GT(stats->RxBytes, 1000u);
  EXPECT_NE(stats->LastHandshake.time_since_epoch().count(), 0);
  EXPECT_EQ(b.PeerNamed(a.pub)->Endpoint, "derp:" + a.pub);

  // Restricting a at b changes no configuration text, but from now on only TCP to 10.9.0.2:7681 passes.
  a_at_b.Inbound = InboundRule{true, IpAddr::Parse("10.9.0.2"), 7681};
  // False means no text was written, yet the new rule has to be in force when the call returns.
  EXPECT_EQ(*b.us->SetPeers({a_at_b}), false);
  auto& dropped = RegisterMetrics().inboundDropped;
  // The counter may already hold drops from earlier, so the test looks at the difference.
  const double before = dropped.Value();
  a.tun->Inject(wireguard::MakeUdp4({10, 9, 0, 1}, 1000, {10, 9, 0, 2}, 7681, payload));
  // Waiting for the drop first proves the packet reached b; silence alone could also mean it was
  // late.
  EXPECT_TRUE(Eventually([&] { return dropped.Value() - before == 1; }));
  EXPECT_FALSE(a.tun->Receive(300ms)) << "the UDP packet was dropped at b, so nothing is echoed";

  a.us->Stop();
  b.us->Stop();
  (void)ca->Close();
  (void)cb->Close();
}

}  // namespace
}  // namespace velmor::wg
