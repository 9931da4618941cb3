// The node's DERP side against a real relay server on loopback: one client per region, the
// transport told once, unreachable regions logged, and disco pings over DERP answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/log.h"
#include "relay.h"  // the testbed DERP relay server
#include "termnet/node.h"
#include "wg/disco.h"

namespace velmor::termnet {
namespace {

// Records what the node hands the transport.
class recordingBind final : public wg::Bind {
 public:
  void SetDerpClients(wg::DerpClientMap clients, std::shared_ptr<wg::RelaySelector> selector) override {
    std::lock_guard l(mu);
    sets.push_back(clients);
    this->selector = selector;
  }
  std::optional<wg::DerpClientMap> DerpClients() const override { return std::nullopt; }
  void SetDiscoHandler(wg::DiscoHandler) override {}
  base::Error SendDiscoUDP(const wg::AddrPort& dst, std::span<const std::uint8_t> d) override {
    std::lock_guard l(mu);
    udp.emplace_back(dst, std::vector<uint8_t>(d.begin(), d.end()));
    return {};
  }
  base::Result<std::string> DiscoverSTUNEndpoint(const base::Context&, std::string_view) override {
    return base::Error::New("unused");
  }
  std::mutex mu;
  std::vector<wg::DerpClientMap> sets;
  std::shared_ptr<wg::RelaySelector> selector;
  std::vector<std::pair<wg::AddrPort, std::vector<uint8_t>>> udp;
};

struct DerpFixture : ::testing::Test {
  void SetUp() override {
    derp::testbed::RelayOptions opts;
    opts.region = "r1";
    auto s = derp::testbed::Relay::Start("127.0.0.1:0", opts);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
    node->priv = *crypto::GenerateKey();
    node->pub = node->priv.Public();
    node->bind = bind;
    node->setWGPeers = [](const std::vector<wg::Peer>&) -> base::Result<bool> { return true; };
    devPriv = *crypto::GenerateKey();
    ASSERT_FALSE(node->applyPeers({{"dev-a", devPriv.Public().Base64(), "100.64.0.1", "", "r1"}}));
  }
  void TearDown() override {
    EXPECT_FALSE(node->Close());
    server->Stop();
  }
  DerpRegion region(std::string id, int64_t port) { return {id, id, "127.0.0.1", port, false, "", 0}; }

  std::unique_ptr<derp::testbed::Relay> server;
  std::shared_ptr<Node> node = Node::newBareNode();
  std::shared_ptr<recordingBind> bind = std::make_shared<recordingBind>();
  crypto::PrivateKey devPriv;
};

TEST_F(DerpFixture, OneClientPerRegionAndTheTransportToldOnce) {
  base::LogCapture logs;
  const auto ctx = base::Context::Background();
  std::vector<DerpRegion> table = {region("r1", server->Port()), region("r1", server->Port()), region("", server->Port()),
                                   region("r2", 1)};
  EXPECT_EQ(node->connectDERP(ctx, table), 1);
  EXPECT_TRUE(logs.Contains("termnet: 连不上 DERP 区域 r2(127.0.0.1:1): ")) << ::testing::PrintToString(logs.Lines());
  {
    std::lock_guard l(bind->mu);
    ASSERT_EQ(bind->sets.size(), 1u);
    EXPECT_EQ(bind->sets[0].size(), 1u);
    EXPECT_EQ(bind->sets[0].count("r1"), 1u);
    ASSERT_NE(bind->selector, nullptr);
    EXPECT_EQ(bind->selector->RelayForSend(devPriv.Public().bytes), "r1");
  }
  // The same table again dials nothing new and leaves the transport alone.
  EXPECT_EQ(node->connectDERP(ctx, {region("r1", server->Port())}), 1);
  {
    std::lock_guard l(bind->mu);
    EXPECT_EQ(bind->sets.size(), 1u);
  }

  // Close takes the clients and the node (its relay selector) back from the transport, so that
  // neither keeps the other alive: the client is destroyed, and with it its threads are joined.
  std::weak_ptr<wg::DerpClient> client;
  {
    std::lock_guard l(bind->mu);
    client = bind->sets[0].at("r1");
  }
  EXPECT_FALSE(node->Close());
  std::lock_guard l(bind->mu);
  ASSERT_EQ(bind->sets.size(), 2u);
  EXPECT_TRUE(bind->sets[1].empty());
  EXPECT_EQ(bind->selector, nullptr);
  bind->sets.clear();  // this recording's own references
  EXPECT_TRUE(client.expired());
}

TEST_F(DerpFixture, AnswersDiscoPingsOverDerpFromPeersOnly) {
  const auto ctx = base::Context::Background();
  ASSERT_EQ(node->connectDERP(ctx, {region("r1", server->Port())}), 1);

  auto dial = [&](const crypto::PrivateKey& k) {
    auto c = derp::Client::DialWithPoP(ctx, server->Addr(), nullptr, false, "r1", k.Public(), k);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    (*c)->EnableDisco();
    return *c;
  };
  auto device = dial(devPriv);
  auto stranger = dial(*crypto::GenerateKey());

  auto ping = [](const crypto::PrivateKey& k, uint64_t tx) {
    return wg::disco::Encode({wg::disco::kTypePing, tx, k.Public().bytes});
  };
  // The stranger asks first: if it were answered, its pong would be waiting before the device's.
  ASSERT_FALSE(stranger->Send(node->pub.bytes, ping(devPriv, 41)));
  ASSERT_FALSE(device->Send(node->pub.bytes, ping(devPriv, 42)));

  auto in = device->DiscoRecv()->PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Src, node->pub.bytes);
  auto m = wg::disco::Decode(in->Payload);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, wg::disco::kTypePong);
  EXPECT_EQ(m->TxID, 42u);
  EXPECT_EQ(in->Payload.size(), 45u);
  EXPECT_FALSE(stranger->DiscoRecv()->PopFor(std::chrono::milliseconds(300)));
  (void)device->Close();
  (void)stranger->Close();
}

TEST(NodeUdpDisco, RepliesThroughTheTransportToTheSource) {
  auto node = Node::newBareNode();
  auto bind = std::make_shared<recordingBind>();
  node->bind = bind;
  node->setWGPeers = [](const std::vector<wg::Peer>&) -> base::Result<bool> { return true; };
  std::array<uint8_t, 32> dev;
  dev.fill(7);
  ASSERT_FALSE(node->applyPeers({{"dev", base::Base64Encode(std::string(32, char(7))), "100.64.0.7", "", ""}}));
  auto src = *wg::AddrPort::Parse("127.0.0.1:41641");
  node->onDiscoUDP(dev, wg::disco::Encode({wg::disco::kTypePing, 5, dev}), src);
  std::array<uint8_t, 32> other;
  other.fill(8);
  node->onDiscoUDP(other, wg::disco::Encode({wg::disco::kTypePing, 6, other}), src);
  ASSERT_EQ(bind->udp.size(), 1u);
  EXPECT_EQ(bind->udp[0].first, src);
  EXPECT_EQ(wg::disco::Decode(bind->udp[0].second)->TxID, 5u);
}

TEST(NodeStart, RefusesBadTrustAndNonIPv4AddressesBeforeAnyRequest) {
  auto dir = std::filesystem::temp_directory_path() / ("node-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  std::ofstream(ca) << "no certificate in here\n";
  // Nothing listens on port 1: a request would fail differently.
  Config cfg{(dir / "state").string(), "https://127.0.0.1:1", ca, "join", 51825, "", "r1"};
  auto n = Start(base::Context::Background(), cfg);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "termnet: " + ca + " 里没有证书");

  // Read failures in Go's words; a directory is a read failure, not a file without certificates.
  cfg.CoordCA = (dir / "missing.pem").string();
  n = Start(base::Context::Background(), cfg);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "termnet: 读 coord CA: open " + cfg.CoordCA + ": no such file or directory");
  cfg.CoordCA = dir.string();
  n = Start(base::Context::Background(), cfg);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "termnet: 读 coord CA: read " + cfg.CoordCA + ": is a directory");
  std::filesystem::remove_all(dir);

  auto t = startTunnel(*ParseAddr("fd7a::1"), 51825, *crypto::GenerateKey());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "termnet: 中转 VIP fd7a::1 不是 IPv4");
}

// The real tunnel over the user-space stack: peers reach the engine, the dialer gets past its
// refusals into the stack, and Close stops everything.
TEST(NodeTunnel, PeersReachTheEngineAndCloseStopsIt) {
  auto t = startTunnel(*ParseAddr("100.64.0.9"), 0, *crypto::GenerateKey());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto node = Node::newBareNode();
  node->tun = t->tun;
  node->tnet = t->net;
  node->bind = t->tun->Bind();
  ASSERT_NE(node->tnet, nullptr);
  const std::string devKey = crypto::GenerateKey()->Public().Base64();
  ASSERT_FALSE(node->applyPeers({{"dev-a", devKey, "100.64.0.1", "", "r1"}}));
  auto peers = t->tun->Peers();
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].PublicKey, devKey);
  EXPECT_EQ((*peers)[0].AllowedIPs, std::vector<std::string>{"100.64.0.1/32"});

  auto target = node->dialTarget(*ParseAddr("100.64.0.1"), kDeviceTerminalPort);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(*target, t->net);

  EXPECT_FALSE(node->Close());
  EXPECT_FALSE(t->tun->IsRunning());
}

}  // namespace
}  // namespace velmor::termnet
