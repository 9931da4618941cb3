// The node's peer table, key set, console origin, dialer refusals and disco answers, with the
// tunnel replaced by a recording peer setter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/log.h"
#include "devtermproto/dial_refusal.h"
#include "termnet/metrics.h"
#include "termnet/node.h"
#include "wg/disco.h"

namespace velmor::termnet {
namespace {

// The same fill byte gives a key's base64 text here and its raw bytes through Raw, so B64(1) and
// Raw(1) stand for one key in the two forms the node uses.
std::string B64(uint8_t fill) { return base::Base64Encode(std::string(32, char(fill))); }
std::array<uint8_t, 32> Raw(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}
// Dereferences the parse result without a check, so pass only literals that parse.
IPAddr Addr(const char* s) { return *ParseAddr(s); }

// The hook stands in for the tunnel: it records each list it accepts, or returns failWith and
// records nothing. It captures this, so the fixture must stay in place and outlive any call
// through the node. The 0xEE public key is what the disco test expects to find in a pong.
struct Fixture {
  std::shared_ptr<Node> node = Node::newBareNode();
  std::vector<std::vector<wg::Peer>> written;
  base::Error failWith;
  Fixture() {
    node->pub.bytes = Raw(0xEE);
    node->setWGPeers = [this](const std::vector<wg::Peer>& p) -> base::Result<bool> {
      if (failWith) return failWith;
      written.push_back(p);
      return true;
    };
  }
};

TEST(NodePeerTable, ApplyPeersFillsTunnelAndLookupsAndLogsSkips) {
  Fixture f;
  base::LogCapture logs;
  // The list is out of key order and names dev-a twice. The first dev-a, with key 1, stays; the
  // second, with key 3, is dropped, which leaves two of three entries.
  ASSERT_FALSE(f.node->applyPeers({{"dev-b", B64(2), "100.64.0.2", "", "fra"},
                                   {"dev-a", B64(1), "100.64.0.1", "", ""},
                                   {"dev-a", B64(3), "100.64.0.3", "", ""}}));
  ASSERT_EQ(f.written.size(), 1u);
  ASSERT_EQ(f.written[0].size(), 2u);
  EXPECT_EQ(f.written[0][0].PublicKey, B64(1));  // sorted by key text
  EXPECT_TRUE(logs.Contains("termnet: 跳过一条中转对端:dev-a: 设备 id 重复"));

  EXPECT_EQ(f.node->Has("dev-b")->String(), "100.64.0.2");
  EXPECT_FALSE(f.node->Has("dev-c"));
  EXPECT_TRUE(f.node->knownPub(Raw(1)));
  // Key 3 came only with the dropped duplicate, so it must not count as a known peer either.
  EXPECT_FALSE(f.node->knownPub(Raw(3)));
  EXPECT_EQ(f.node->RelayForSend(Raw(2)), "fra");
  EXPECT_EQ(f.node->RelayForSend(Raw(1)), "");
  // An unknown key gives the same empty region as a known peer without one, so this result alone
  // does not tell a caller whether the key is a peer.
  EXPECT_EQ(f.node->RelayForSend(Raw(9)), "");
  EXPECT_EQ(nodeMetrics().peers.Value(), 2);

  // An empty list removes everything.
  ASSERT_FALSE(f.node->applyPeers({}));
  // The empty list must reach the tunnel as a write of its own; if it were skipped, back() would
  // still be the two-peer list.
  EXPECT_TRUE(f.written.back().empty());
  EXPECT_FALSE(f.node->Has("dev-b"));
  EXPECT_FALSE(f.node->knownPub(Raw(2)));
  EXPECT_EQ(nodeMetrics().peers.Value(), 0);
}

TEST(NodePeerTable, FailedTunnelUpdateKeepsLookupsButKeysAndOriginApply) {
  Fixture f;
  ASSERT_FALSE(f.node->applyPeers({{"dev-a", B64(1), "100.64.0.1", "", ""}}));
  // Set only after one list has gone through, so there is an earlier table for the failed update
  // to fall back on.
  f.failWith = base::Error::New("boom");
  const std::string pubKey = base::Base64Encode(std::string(32, 'k'));
  base::Error err = f.node->applyPeerList(
      {"v2", {{"dev-b", B64(2), "100.64.0.2", "", ""}}, {{"k1", pubKey, "active"}}, "https://Console.Example"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "termnet: 写 userspace WireGuard 对端失败(查表保持上一份): boom");
  // Lookups have to agree with what the tunnel holds: it still has dev-a and never took dev-b. The
  // keys and origin do not depend on the tunnel, so they move on although the call returns an
  // error.
  EXPECT_TRUE(f.node->Has("dev-a"));
  EXPECT_FALSE(f.node->Has("dev-b"));
  EXPECT_EQ(f.node->Keys()->Len(), 1u);
  EXPECT_EQ(f.node->ConsoleOrigin(), "https://console.example");
}

TEST(NodePeerTable, KeySetIsReplacedWholeAndCountsSkips) {
  Fixture f;
  EXPECT_NE(f.node->Keys(), nullptr);
  EXPECT_EQ(f.node->Keys()->Len(), 0u);
  const std::string k = base::Base64Encode(std::string(32, 'k'));
  base::LogCapture logs;
  // All four entries carry the same valid key, so only state and kid decide: active and verify
  // stay, while the retired entry and the one with an empty kid make up the two skips.
  f.node->applyKeys({{"a", k, "active"}, {"v", k, "verify"}, {"r", k, "retired"}, {"", k, "active"}});
  EXPECT_EQ(f.node->Keys()->Len(), 2u);
  EXPECT_TRUE(logs.Contains("termnet: 公钥集里跳过 2 条(retired 或坏)"));
  f.node->applyKeys({});  // withdrawn keys stop verifying
  EXPECT_EQ(f.node->Keys()->Len(), 0u);
}

TEST(NodePeerTable, ConsoleOriginRulesAndWriteBack) {
  Fixture f;
  // The process id keeps concurrent runs apart, and the removal below clears what an earlier run
  // may have left under the same id.
  auto dir = std::filesystem::temp_directory_path() / ("node-origin-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  f.node->stateDir = dir.string();
  // Filled in by hand so that the write-back has other members to preserve next to the new origin.
  f.node->id = {"relay-1", "100.64.0.9", "", "abc"};
  auto identityFile = [&] {
    std::ifstream in(dir / "identity.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  base::LogCapture logs;
  ASSERT_FALSE(f.node->applyPeerList({"v1", {}, {}, "https://Console.Example:443"}));
  // Normalising lower-cases the host and drops :443, the default https port, so differently
  // written forms of one origin compare equal.
  EXPECT_EQ(f.node->ConsoleOrigin(), "https://console.example");
  EXPECT_EQ(identityFile(),
            R"({"relayId":"relay-1","virtualIP":"100.64.0.9","consoleOrigin":"https://console.example","tokenHash":"abc"})");

  // Same origin again, an empty one, a bad one: nothing changes and nothing is written.
  std::filesystem::remove(dir / "identity.json");
  struct Case {
    std::string origin;
    bool logged;
  };
  // A repeated or empty origin is passed over silently; only a non-empty one that fails
  // normalising is logged.
  for (const Case& c : {Case{"https://console.example", false}, Case{"", false}, Case{"ftp://x/y", true}}) {
    logs.Clear();
    EXPECT_FALSE(f.node->setConsoleOrigin(c.origin)) << c.origin;
    ASSERT_FALSE(f.node->applyPeerList({"v", {}, {}, c.origin}));
    EXPECT_EQ(f.node->ConsoleOrigin(), "https://console.example");
    EXPECT_EQ(logs.Contains("规范化不过,丢弃"), c.logged) << c.origin;
  }
  // The file was deleted before the loop, so any write-back by one of the cases would have made it
  // reappear.
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.json"));

  // A failed write-back is logged; the new origin is used anyway.
  std::filesystem::remove_all(dir);
  // One component of this path becomes a plain file below, so nothing can be created beneath it,
  // whatever rights the test runs with.
  f.node->stateDir = (dir / "missing" / "deeper").string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "missing") << "a file, not a directory";
  logs.Clear();
  ASSERT_FALSE(f.node->applyPeerList({"v", {}, {}, "https://other.example"}));
  EXPECT_EQ(f.node->ConsoleOrigin(), "https://other.example");
  EXPECT_TRUE(logs.Contains("termnet: 写回控制台源失败: "));
  std::filesystem::remove_all(dir);
}

TEST(NodeDialer, RefusalsInOrderWithReasons) {
  Fixture f;
  ASSERT_FALSE(f.node->applyPeers({{"dev-a", B64(1), "100.64.0.1", "", ""}}));
  struct Case {
    const char* addr;
    uint16_t port;
    std::string reason, text;
  };
  const Case cases[] = {
      {"100.64.0.1", 22, "port", "termnet: 只拨设备终端端口 7690,拒绝 100.64.0.1:22"},
      {"100.64.0.99", 22, "port", "termnet: 只拨设备终端端口 7690,拒绝 100.64.0.99:22"},
      {"100.64.0.99", 7690, "not_peer", "termnet: 不在本中转的对端集里: 100.64.0.99"},
      {"::ffff:100.64.0.1", 7690, "not_peer", "termnet: 不在本中转的对端集里: ::ffff:100.64.0.1"},
      {"100.64.0.1", 7690, "tunnel_down", "termnet: 隧道未起"},
  };
  for (const auto& c : cases) {
    auto r = f.node->dialTarget(Addr(c.addr), c.port);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().Message(), c.text);
    // The refusal stays reachable as a typed error, so a caller can branch on its reason without
    // matching message text.
    auto* refusal = r.error().As<devtermproto::RelayDialRefusal>();
    ASSERT_NE(refusal, nullptr) << c.text;
    EXPECT_EQ(refusal->reason, c.reason);
  }
}

TEST(NodeDisco, AnswersPingsFromPeersOnly) {
  Fixture f;
  ASSERT_FALSE(f.node->applyPeers({{"dev-a", B64(1), "100.64.0.1", "", ""}}));
  // Eight different bytes in the TxID make the byte order visible in the encoded reply.
  auto ping = wg::disco::Encode({wg::disco::kTypePing, 0x0102030405060708ull, Raw(1)});
  auto pong = wg::disco::Encode({wg::disco::kTypePong, 7, Raw(1)});

  auto reply = f.node->pongFor(ping, Raw(1));
  ASSERT_TRUE(reply);
  auto m = wg::disco::Decode(*reply);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, wg::disco::kTypePong);
  EXPECT_EQ(m->TxID, 0x0102030405060708ull);
  EXPECT_EQ(m->Key, Raw(0xEE));
  // After five leading bytes the TxID follows with its most significant byte first; little-endian
  // order would read 8 down to 1.
  EXPECT_EQ(std::vector<uint8_t>(reply->begin(), reply->begin() + 13),
            (std::vector<uint8_t>{0xFF, 0, 0xFF, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));

  // The ping still carries key 1 inside, but the sender key passed in is 2, and that one is not in
  // the table.
  EXPECT_FALSE(f.node->pongFor(ping, Raw(2)));                                       // not a peer
  EXPECT_FALSE(f.node->pongFor(pong, Raw(1)));                                       // not a ping
  EXPECT_FALSE(f.node->pongFor(std::span(ping).first(44), Raw(1)));                  // too short
}

}  // namespace
}  // namespace velmor::termnet
