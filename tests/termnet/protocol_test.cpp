#include "termnet/protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "termnet/config.h"

namespace velmor::termnet {
namespace {

TEST(Protocol, EnrollRequestLeavesOutEmptyOptionalMembers) {
  EXPECT_EQ(base::JsonEncode(ToJson(TermRelayEnrollRequest{"tok", "KEY=", "", ""})),
            R"({"token":"tok","wgPublicKey":"KEY="})");
  EXPECT_EQ(base::JsonEncode(ToJson(TermRelayEnrollRequest{"t<", "K", "1.2.3.4:41641", "fra"})),
            R"({"token":"t\u003c","wgPublicKey":"K","staticEndpoint":"1.2.3.4:41641","homeRegionID":"fra"})");
}

TEST(Protocol, PeerListDecodingFollowsGoRules) {
  // Unknown members ignored, keys matched without regard to case, null leaves members empty,
  // and only the first JSON value counts.
  auto v = base::JsonParseFirst(R"({"VERSION":"v7","extra":1,"peers":[{"deviceId":"d1","publicKey":"P",
      "virtualIP":"100.64.0.2","homeRegionID":"fra"},null],"devTermKeys":[{"kid":"k","pub":"Q","state":"active"}],
      "consoleOrigin":null} trailing)");
  ASSERT_TRUE(v.ok());
  TermRelayPeerList list;
  ASSERT_FALSE(FromJson(*v, list));
  EXPECT_EQ(list.Version, "v7");
  ASSERT_EQ(list.Peers.size(), 2u);
  EXPECT_EQ(list.Peers[0], (TermRelayPeer{"d1", "P", "100.64.0.2", "", "fra"}));
  EXPECT_EQ(list.Peers[1], TermRelayPeer{});
  EXPECT_EQ(list.DevTermKeys, (std::vector<DevTermKey>{{"k", "Q", "active"}}));
  EXPECT_EQ(list.ConsoleOrigin, "");
}

TEST(Protocol, WrongMemberTypesAreDecodeErrors) {
  for (const char* text : {R"({"version":5})", R"({"peers":{}})", R"([1])", R"({"peers":[{"deviceId":true}]})"}) {
    TermRelayPeerList list;
    auto v = base::JsonParseFirst(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_TRUE(FromJson(*v, list)) << text;
  }
  std::vector<DerpRegion> regions;
  EXPECT_TRUE(FromJson(*base::JsonParseFirst(R"([{"regionId":"a","port":1.5}])"), regions));
  EXPECT_FALSE(FromJson(*base::JsonParseFirst(R"([{"regionId":"a","port":443,"tls":true}])"), regions));
  EXPECT_EQ(regions.at(0).Port, 443);
  EXPECT_TRUE(regions.at(0).TLS);
}

TEST(Protocol, DerpRegionEncodingAndDialAddr) {
  DerpRegion r{"fra", "Frankfurt", "derp.example", 443, false, "", 0};
  EXPECT_EQ(base::JsonEncode(ToJson(r)), R"({"regionId":"fra","regionName":"Frankfurt","hostname":"derp.example","port":443})");
  struct Case {
    DerpRegion region;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"a", "", "::1", 443, false, "", 0}, "[::1]:443"},
           {{"a", "", "derp.example", 443, true, "10.0.0.5", 0}, "derp.example:443"},
           {{"a", "", "derp.example", 443, true, "", 8443}, "derp.example:443"},
           {{"a", "", "derp.example", 443, true, "10.0.0.5", 8443}, "10.0.0.5:8443"},
           {{"a", "", "derp.example", 0, false, "", 0}, "derp.example:0"},
           {{"a", "", "h", 1, false, "fe80::1", 3478}, "[fe80::1]:3478"},
       }) {
    EXPECT_EQ(c.region.DialAddr(), c.want);
  }
}

TEST(Config, ValidateReportsTheFirstProblem) {
  auto good = [] {
    return Config{"/var/lib/velmor-relay", "https://coord.example", "/etc/velmor/coord-ca.pem", "", 51825, "", "fra"};
  };
  EXPECT_FALSE(good().validate());
  struct Case {
    std::function<void(Config&)> change;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {[](Config& c) { c.StateDir = "relative/dir"; }, "termnet: 状态目录必须是绝对路径,得到 \"relative/dir\""},
      {[](Config& c) { c.StateDir = ""; }, "termnet: 状态目录必须是绝对路径,得到 \"\""},
      {[](Config& c) { c.Coord = "http://coord.example"; }, "termnet: coord 地址必须是 https://主机[:端口],得到 \"http://coord.example\""},
      {[](Config& c) { c.Coord = "https://"; }, "termnet: coord 地址必须是 https://主机[:端口],得到 \"https://\""},
      {[](Config& c) { c.Coord = "HTTPS://coord.example/some/path"; }, ""},  // the client is stricter later
      {[](Config& c) { c.CoordCA = ""; }, "termnet: 缺 coord CA 文件(--coord-ca)"},
      {[](Config& c) { c.WGPort = 51820; }, "termnet: WireGuard 端口 51820 不合法(1–65535,且不得是同机 agent 的 51820)"},
      {[](Config& c) { c.WGPort = 0; }, "termnet: WireGuard 端口 0 不合法(1–65535,且不得是同机 agent 的 51820)"},
      {[](Config& c) { c.WGPort = 65536; }, "termnet: WireGuard 端口 65536 不合法(1–65535,且不得是同机 agent 的 51820)"},
      {[](Config& c) { c.WGPort = 65535; }, ""},
      {[](Config& c) { c.StaticEndpoint = "relay.example:41641"; },
       "termnet: 静态端点 \"relay.example:41641\" 不是 ip:port: ParseAddr(\"relay.example\"): unable to parse IP"},
      {[](Config& c) { c.StaticEndpoint = "203.0.113.7"; }, "termnet: 静态端点 \"203.0.113.7\" 不是 ip:port: not an ip:port"},
      {[](Config& c) { c.StaticEndpoint = "::1:41641"; },
       "termnet: 静态端点 \"::1:41641\" 不是 ip:port: invalid ip:port \"::1:41641\", IPv6 addresses must be surrounded by square brackets"},
      {[](Config& c) { c.StaticEndpoint = "203.0.113.7:41641"; }, ""},
      {[](Config& c) { c.StaticEndpoint = "[2001:db8::7]:41641"; }, ""},
      {[](Config& c) { c.HomeRegion = ""; }, "termnet: 缺 home region(--home-region)"},
  };
  for (const auto& c : cases) {
    Config cfg = good();
    c.change(cfg);
    auto err = cfg.validate();
    EXPECT_EQ(err.Message(), c.want);
  }
  // Checks run in order: a bad state directory hides a bad port.
  Config two = good();
  two.StateDir = "x";
  two.WGPort = 51820;
  EXPECT_EQ(two.validate().Message(), "termnet: 状态目录必须是绝对路径,得到 \"x\"");
}

}  // namespace
}  // namespace velmor::termnet
