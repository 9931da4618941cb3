/*
 * Pins the text forms of the coordination messages and the relay's configuration checks. Records
 * are encoded through ToJson, and decoded by parsing first and then calling FromJson, which
 * returns an error that is empty on success. Output and error texts are compared exactly, many of
 * them against what Go prints, so even a change of wording fails here. The last tests cover the
 * address a DERP region is dialled at and the order in which Config::validate finds problems.
 */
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
  // A null element still takes up a place in the list, as a peer with empty members, so two peers
  // come out.
  ASSERT_EQ(list.Peers.size(), 2u);
  EXPECT_EQ(list.Peers[0], (TermRelayPeer{"d1", "P", "100.64.0.2", "", "fra"}));
  EXPECT_EQ(list.Peers[1], TermRelayPeer{});
  EXPECT_EQ(list.DevTermKeys, (std::vector<DevTermKey>{{"k", "Q", "active"}}));
  EXPECT_EQ(list.ConsoleOrigin, "");
}

TEST(Protocol, WrongMemberTypesAreDecodeErrors) {
  // Each text is valid JSON, so parsing succeeds and only FromJson can object: a number for a
  // string, an object for an array, an array for the record, and a boolean inside a nested peer.
  for (const char* text : {R"({"version":5})", R"({"peers":{}})", R"([1])", R"({"peers":[{"deviceId":true}]})"}) {
    TermRelayPeerList list;
    auto v = base::JsonParseFirst(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_TRUE(FromJson(*v, list)) << text;
  }
  std::vector<DerpRegion> regions;
  // A fractional number is refused for the integer port instead of being cut to 1.
  EXPECT_TRUE(FromJson(*base::JsonParseFirst(R"([{"regionId":"a","port":1.5}])"), regions));
  EXPECT_FALSE(FromJson(*base::JsonParseFirst(R"([{"regionId":"a","port":443,"tls":true}])"), regions));
  // The vector is reused after a failed decode, and the new entry must sit at index 0 whatever
  // that failure left behind.
  EXPECT_EQ(regions.at(0).Port, 443);
  EXPECT_TRUE(regions.at(0).TLS);
}

// Date-times read as Go's time.Parse reads RFC 3339 (texts from Go), written back in their own offset.
TEST(Protocol, DateTimesKeepTheirOffsetAndFailInGoWords) {
  struct Good {
    const char* in;
    const char* out;
    std::int64_t unix;
  };
  // The first three are one instant: 08:00 at +08:00 is midnight UTC, and 19:30 on 28 February at
  // -04:30 is 24:00 UTC, the start of 1 March. Fractions are not written back, and a zero offset
  // is written as Z. 29 February is accepted because 2028 is a leap year.
  for (const auto& g : std::vector<Good>{{"2027-03-01T08:00:00+08:00", "2027-03-01T08:00:00+08:00", 1803859200},
                                         {"2027-03-01T00:00:00Z", "2027-03-01T00:00:00Z", 1803859200},
                                         {"2027-02-28T19:30:00.123456789-04:30", "2027-02-28T19:30:00-04:30", 1803859200},
                                         {"2028-02-29T00:00:00+00:00", "2028-02-29T00:00:00Z", 1835395200}}) {
    auto t = ParseRFC3339(g.in);
    ASSERT_TRUE(t.ok()) << g.in << ": " << t.error().Message();
    EXPECT_EQ(t->RFC3339(), g.out);
    EXPECT_EQ(t->Seconds.time_since_epoch().count(), g.unix) << g.in;
  }
  // Nanos has room for nine fraction digits, so the tenth is accepted in the input but left out of
  // the value.
  EXPECT_EQ(ParseRFC3339("2027-02-28T19:30:00.1234567891Z")->Nanos, 123456789);
  // The zero value is the start of year 1, not the Unix epoch, so an unset time cannot be mistaken
  // for a date in 1970.
  EXPECT_EQ(DateTime{}.RFC3339(), "0001-01-01T00:00:00Z");

  const std::string layout = R"(as "2006-01-02T15:04:05Z07:00": )";
  // A layout mismatch quotes the input from where parsing stopped and the layout element wanted
  // there: in 2027-3-01 the month needs two digits, so the rest starts at "3-01" and the element
  // is "01". A value out of range, or extra text, drops the layout part. A byte that is not valid
  // UTF-8 is quoted as an escape.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", R"(parsing time "" )" + layout + R"(cannot parse "" as "2006")"},
           {"yesterday", R"(parsing time "yesterday" )" + layout + R"(cannot parse "yesterday" as "2006")"},
           {"2027-3-01T00:00:00Z", R"(parsing time "2027-3-01T00:00:00Z" )" + layout + R"(cannot parse "3-01T00:00:00Z" as "01")"},
           {"2027-03-01 00:00:00Z", R"(parsing time "2027-03-01 00:00:00Z" )" + layout + R"(cannot parse " 00:00:00Z" as "T")"},
           {"2027-03-01T00:00:00", R"(parsing time "2027-03-01T00:00:00" )" + layout + R"(cannot parse "" as "Z07:00")"},
           {"2027-13-01T00:00:00Z", R"(parsing time "2027-13-01T00:00:00Z": month out of range)"},
           {"2027-02-29T00:00:00Z", R"(parsing time "2027-02-29T00:00:00Z": day out of range)"},
           {"2027-03-01T24:00:00Z", R"(parsing time "2027-03-01T24:00:00Z": hour out of range)"},
           {"2027-03-01T00:00:00Zjunk", R"(parsing time "2027-03-01T00:00:00Zjunk": extra text: "junk")"},
           {"2027-03-01T00:00:00+25:00", R"(parsing time "2027-03-01T00:00:00+25:00": time zone offset hour out of range)"},
           {"2027\xff", R"(parsing time "2027\xff" )" + layout + R"(cannot parse "\xff" as "-")"},
       }) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.ok()) << in;
    EXPECT_EQ(t.error().Message(), want);
  }

  // In a record: an absent or null member stays the zero time; anything else must parse, and its
  // failure wins over a wrong type met before it.
  ClientCertBundle b;
  ASSERT_FALSE(FromJson(*base::JsonParseFirst(R"({"notAfter":"2027-03-01T08:00:00+08:00"})"), b));
  EXPECT_EQ(b.NotAfter.RFC3339(), "2027-03-01T08:00:00+08:00");
  // Empty members are written here, unlike the optional ones of the enrolment request, and the
  // time keeps its +08:00 offset.
  EXPECT_EQ(base::JsonEncode(ToJson(b)), R"({"certPem":"","keyPem":"","caPem":"","notAfter":"2027-03-01T08:00:00+08:00"})");
  b = {};
  ASSERT_FALSE(FromJson(*base::JsonParseFirst(R"({"notAfter":null})"), b));
  EXPECT_EQ(b.NotAfter, DateTime{});
  // A number in place of the date is reported in the date-time's own words, not as a general type
  // error.
  EXPECT_EQ(FromJson(*base::JsonParseFirst(R"({"notAfter":5})"), b).Message(), "Time.UnmarshalJSON: input is not a JSON string");
  RenewCertResponse r;
  EXPECT_EQ(FromJson(*base::JsonParseFirst(R"({"clientCert":{"certPem":1,"notAfter":""}})"), r).Message(),
            R"(parsing time "" )" + layout + R"(cannot parse "" as "2006")");
}

TEST(Protocol, DerpRegionEncodingAndDialAddr) {
  DerpRegion r{"fra", "Frankfurt", "derp.example", 443, false, "", 0};
  // A false tls, an empty address and a zero port are left out of the encoding.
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
  // Builds a new valid configuration on each call, so one case's change cannot leak into the next.
  auto good = [] {
    return Config{"/var/lib/velmor-relay", "https://coord.example", "/etc/velmor/coord-ca.pem", "", 51825, "", "fra"};
  };
  EXPECT_FALSE(good().validate());
  struct Case {
    // Changes a single field of a valid configuration, so the message can only come from that
    // field.
    std::function<void(Config&)> change;
    std::string want;  // empty: accepted
  };
  // The port cases sit on the edges of the range: 0 and 65536 are refused, 65535 is accepted, and
  // 51820 is refused inside it. WGPort has to be wider than 16 bits, or 65536 would wrap to 0. A
  // static endpoint may be empty, but if given it must be a literal IP with a port, with IPv6 in
  // brackets.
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
    // An accepted configuration gives an error with an empty message, so one comparison serves
    // accepted and refused cases alike.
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
