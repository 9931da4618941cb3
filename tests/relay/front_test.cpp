/*
 * Checks the relay's HTTP surface short of a session: construction errors and defaults, routes,
 * headers, the ping answer with its cross-origin allowance, the origin check and the log throttle.
 * The route and ping tests talk to a RelayRig on a loopback port through HttpRequest. They steer
 * it through the console origin in the fake key source, which shows up in both the content policy
 * and the ping answer.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/relay/harness.h"

namespace velmor::relay::testing {
namespace {

const char* kCSP =
    "default-src 'none'; script-src https://relay.test/dt/assets/; style-src https://relay.test/dt/assets/ "
    "'unsafe-inline'; img-src https://relay.test/dt/assets/; font-src https://relay.test/dt/assets/; connect-src "
    "wss://relay.test/dt/ws https://relay.test/dt/ping https://console.test/ui/admin/devterm/renew; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'; object-src 'none'";

// An absent header reads as an empty string, so a missing one fails here like a wrong one.
void ExpectPageHeaders(const http::response<http::string_body>& res, std::string_view cache, const char* csp = kCSP) {
  EXPECT_EQ(res["Content-Security-Policy"], csp);
  EXPECT_EQ(res["Cross-Origin-Opener-Policy"], "same-origin");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(res["Cache-Control"], cache);
}

TEST(RelayConstruction, ChecksAndDefaults) {
  auto ui = std::make_shared<MapFileTree>(std::map<std::string, std::string, std::less<>>{{"index.html", "x"}});
  RelayConfig full;
  full.RelayID = "r";
  full.Keys = std::make_shared<FakeKeys>();
  full.Peers = std::make_shared<FakePeers>();
  full.Dialer = std::make_shared<LoopbackDialer>();
  full.UI = ui;
  struct Case {
    std::function<void(RelayConfig&)> breakIt;
    const char* want;
  } cases[] = {
      {[](RelayConfig& c) { c.RelayID.clear(); }, "velmor: RelayConfig.RelayID is required"},
      {[](RelayConfig& c) { c.Keys.reset(); }, "velmor: RelayConfig.Keys is required"},
      {[](RelayConfig& c) { c.Peers.reset(); }, "velmor: RelayConfig.Peers is required"},
      {[](RelayConfig& c) { c.Dialer.reset(); }, "velmor: RelayConfig.Dialer is required"},
      {[](RelayConfig& c) { c.UI.reset(); }, "velmor: RelayConfig.UI is required"},
      {[](RelayConfig& c) { c.UI = std::make_shared<MapFileTree>(std::map<std::string, std::string, std::less<>>{}); },
       "velmor: RelayConfig.UI has no index.html: open index.html: file does not exist"},
  };
  for (const auto& c : cases) {
    // Resetting a pointer in the copy leaves `full` intact, so one case's damage does not reach
    // the next.
    RelayConfig cfg = full;
    c.breakIt(cfg);
    auto r = NewRelay(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A negative wait counts as unset and becomes the 5 s default.
  full.PeerWait = std::chrono::seconds(-1);
  auto r = NewRelay(full);
  ASSERT_TRUE(r.ok());
  using std::chrono::seconds;
  EXPECT_EQ((*r)->config().HelloTimeout, seconds(5));
  EXPECT_EQ((*r)->config().PeerWait, seconds(5));
  EXPECT_EQ((*r)->config().DialTimeout, seconds(10));
  EXPECT_EQ((*r)->config().PingInterval, seconds(20));
  EXPECT_TRUE((*r)->config().Now);
}

TEST(RelayFront, IndexAssetsAndRoutes) {
  RelayRig rig;
  // Set before the first request, because the policy ExpectPageHeaders compares contains this
  // origin.
  rig.keys->console = "https://console.test";

  auto index = HttpRequest(rig.port, http::verb::get, "/dt/");
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_EQ(index["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.body(), "<!doctype html><title>t</title>");
  ExpectPageHeaders(index, "no-store");

  auto head = HttpRequest(rig.port, http::verb::head, "/dt/");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");

  // The type follows the extension, with octet-stream for a name without one. In the last entry
  // %2E decodes to a dot, so it finds the same script as the first.
  struct Asset {
    const char* target;
    const char* type;
  } assets[] = {
      {"/dt/assets/app-s1-0123456789abcdef.js", "text/javascript; charset=utf-8"},
      {"/dt/assets/app-s1-0123456789abcdef.css", "text/css; charset=utf-8"},
      {"/dt/assets/blob", "application/octet-stream"},
      {"/dt/assets/app-s1-0123456789abcdef%2Ejs", "text/javascript; charset=utf-8"},
  };
  for (const auto& a : assets) {
    auto res = HttpRequest(rig.port, http::verb::get, a.target);
    EXPECT_EQ(res.result_int(), 200) << a.target;
    EXPECT_EQ(res["Content-Type"], a.type) << a.target;
    ExpectPageHeaders(res, "public, max-age=31536000, immutable");
  }

  // Queries as browsers send them, with "[", "]", "|", "{", "}" and "^" left unescaped.
  for (const char* target : {"/dt/?a=[1]", "/dt/?q={x}|^", "/dt/ping?t=[0]", "/dt/assets/blob?v=[2]"}) {
    EXPECT_EQ(HttpRequest(rig.port, http::verb::get, target).result_int(), 200) << target;
  }

  // Nothing here is redirected or repaired: /dt without its slash and /dt/index.html are no
  // aliases of the page, and the broken escapes %zz and %2 end in 404 like an unknown asset.
  for (const char* target : {"/dt", "/", "/dt/index.html", "/dt/assets/", "/dt/assets/x/y.js", "/dt/assets/..",
                             "/dt/assets/missing.js", "/dt/assets/%2E%2E", "/dt/ws/", "/dt/%zz", "/dt/%2"}) {
    auto res = HttpRequest(rig.port, http::verb::get, target);
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_EQ(res.body(), "404 page not found\n") << target;
    EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
    ExpectPageHeaders(res, "no-store");
  }

  for (const char* target : {"/dt/ping", "/dt/", "/dt/assets/blob"}) {
    auto res = HttpRequest(rig.port, http::verb::post, target);
    EXPECT_EQ(res.result_int(), 405) << target;
    EXPECT_EQ(res["Allow"], "GET, HEAD");
    EXPECT_EQ(res.body(), "method not allowed\n");
    ExpectPageHeaders(res, "no-store");
  }
}

// Vary: Origin is expected with or without the allowance, since a cache could otherwise hand one
// origin's answer to another.
TEST(RelayFront, PingAndOriginAllowance) {
  RelayRig rig;
  // Unknown console: bare renewal path in the CSP, no allowance.
  auto res = HttpRequest(rig.port, http::verb::get, "/dt/ping", {{"Origin", "https://console.test"}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "{\"relay\":\"relay-1\",\"console\":\"\"}\n");
  EXPECT_EQ(res["Content-Type"], "application/json");
  EXPECT_EQ(res["Vary"], "Origin");
  EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_NE(res["Content-Security-Policy"].find(" /ui/admin/devterm/renew;"), std::string::npos);

  rig.keys->console = "https://console.test";
  // Case, the default port and a trailing slash do not affect the match, and the allowance repeats
  // the console's own spelling, not the request's.
  for (const char* origin : {"https://console.test", "HTTPS://CONSOLE.test:443", "https://console.test/"}) {
    auto ok = HttpRequest(rig.port, http::verb::get, "/dt/ping", {{"Origin", origin}});
    EXPECT_EQ(ok["Access-Control-Allow-Origin"], "https://console.test") << origin;
    EXPECT_EQ(ok["Vary"], "Origin");
    EXPECT_EQ(ok.body(), "{\"relay\":\"relay-1\",\"console\":\"https://console.test\"}\n");
    ExpectPageHeaders(ok, "no-store");
  }
  // A different host, scheme or port breaks the match, as does text that is no origin.
  for (const char* origin : {"https://evil.test", "http://console.test", "https://console.test:8443", "garbage"}) {
    auto no = HttpRequest(rig.port, http::verb::get, "/dt/ping", {{"Origin", origin}});
    EXPECT_EQ(no.count("Access-Control-Allow-Origin"), 0u) << origin;
    EXPECT_EQ(no["Vary"], "Origin");
  }
}

// The host has no scheme, so an https origin matches it with port 443 left out, while 8443 must
// appear on both sides.
TEST(RelayFront, SameOriginAsHost) {
  EXPECT_TRUE(sameOriginAsHost("https://relay.test", "relay.test"));
  EXPECT_TRUE(sameOriginAsHost("https://RELAY.test:443", "relay.test"));
  EXPECT_TRUE(sameOriginAsHost("https://relay.test:8443", "relay.test:8443"));
  EXPECT_FALSE(sameOriginAsHost("https://relay.test:8443", "relay.test"));
  EXPECT_FALSE(sameOriginAsHost("https://other.test", "relay.test"));
  EXPECT_FALSE(sameOriginAsHost("", "relay.test"));
  EXPECT_FALSE(sameOriginAsHost("https://relay.test", "relay.test/x"));
}

TEST(LogThrottle, ElevenInAWindowGiveOneLineThenTheCount) {
  LogThrottle t(std::chrono::seconds(10));
  LogThrottle::TimePoint start{};
  int allowed = 0;
  // Calls fall at 0, 100 and so on to 1000 ms: the first passes and the other ten are counted.
  for (int i = 0; i < 11; i++) allowed += t.allow("ticket_invalid", start + std::chrono::milliseconds(i * 100)).allowed;
  EXPECT_EQ(allowed, 1);
  auto other = t.allow("forbidden", start + std::chrono::seconds(1));
  EXPECT_TRUE(other.allowed);
  EXPECT_EQ(other.suppressed, 0);
  // The window ends exactly 10 s after the line that passed, so this call passes and reports the
  // 10 held back. Reporting clears the count, hence 0 at 20 s.
  auto next = t.allow("ticket_invalid", start + std::chrono::seconds(10));
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.suppressed, 10);
  EXPECT_EQ(t.allow("ticket_invalid", start + std::chrono::seconds(20)).suppressed, 0);
}

}  // namespace
}  // namespace velmor::relay::testing
