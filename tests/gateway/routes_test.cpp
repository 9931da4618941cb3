/*
 * Checks a gateway end to end: which requests it lets through to ttyd, what it rewrites on the way
 * there and back, and what it logs, counts and audits. The tests build a Harness, send requests
 * through it, then compare the answer with the request recorded in upstreamSeen() and with
 * captured log lines or metrics. Plain requests go through Harness::Do, while tests that need a
 * half-read answer or the exact bytes open their own socket with Client or RawRoundTrip. Requests
 * that name a device under a session cookie pass once PushACL has delivered a snapshot. Metrics
 * belong to the process, so some checks compare against a value read beforehand.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "audit/trail.h"
#include "base/json.h"
#include "base/log.h"
#include "harness.h"
#include "metrics/metrics.h"

namespace velmor::gateway {
namespace {

using testing::Harness;
// The body expected when a request is refused although it carried a session cookie. A refused
// ticket gets the plain "unauthorized\n" instead, so the two kinds of refusal can be told apart by
// body.
const std::string kSessionInvalid = "会话无效。请回到控制台重新进入终端。\n";

// The value of one series in this process's metrics, empty when it is not there.
std::string Series(const std::string& series) {
  const std::string text = metrics::Registry::Default().Gather();
  // The newline in front and the space behind make the whole series match, so a name that is
  // merely the beginning or the tail of another one is not found by mistake. A series on the very
  // first line of the text would not be found.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return {};
  // Skips the newline, the series and the space: with the match at 10 and a series of 5
  // characters, the value starts at 17.
  const auto start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// Joins status and body into one string, so that a single comparison such as `200 {"ok":true}`
// checks both and a failure prints the reason the gateway gave.
std::string PushACL(Harness& h, const std::string& json) {
  auto r = h.Do("POST", "/api/acl", {{"Authorization", h.Bearer()}}, json);
  return std::to_string(r.status) + " " + r.body;
}

const char* kSnapshot =
    R"({"version":1,"host_id":"h1","issued_at":"2026-12-15T12:00:00Z","devices":[
      {"device_id":"d1","account_id":"alice","virtual_ip":"10.1.2.3"},
      {"device_id":"Dev-Box_01","account_id":"bob","virtual_ip":"fd00::1"}]})";

TEST(GatewayRoutes, MethodsAndLegacyPrefix) {
  Harness h;
  base::LogCapture logs;
  EXPECT_EQ(h.Do("POST", "/open?ticket=x").status, 405);
  auto r = h.Do("GET", "/api/kill");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // Has to stay ahead of the ticket request below, which does write an authentication line.
  EXPECT_TRUE(logs.Lines().empty());  // no authentication was attempted

  // Under the legacy prefix the open route is still recognised, and the redirect leads to "/"
  // without the prefix.
  auto open = h.Do("GET", "/ui/admin/terminal/open?ticket=" + h.OpenTicket("alice", "jti-legacy"));
  EXPECT_EQ(open.status, 302);
  EXPECT_EQ(open.Header("Location"), "/");
  // "/open/" is not the route: it goes to the proxy and, without credentials, is refused.
  EXPECT_EQ(h.Do("GET", "/open/").status, 401);
  EXPECT_EQ(h.Do("GET", "/ui/admin/terminal", {{"Authorization", h.Bearer()}}).status, 200);
  EXPECT_EQ(h.upstreamSeen().back().target, "/");
  // The prefix counts only as whole path segments: "terminalx" merely begins like it, so the path
  // reaches ttyd unchanged.
  EXPECT_EQ(h.Do("GET", "/ui/admin/terminalx", {{"Authorization", h.Bearer()}}).status, 200);
  EXPECT_EQ(h.upstreamSeen().back().target, "/ui/admin/terminalx");
}

TEST(GatewayRoutes, OpenExchangesTicketOnceAndLogs) {
  Harness h;
  base::LogCapture logs;
  // Read before the replay, so that the later check is for a rise of one, whatever earlier
  // requests have already counted.
  double replays = h.AuthCount("deny", "ticket_replay");
  std::string ticket = h.OpenTicket("alice", "0123456789abcdef");
  // The ticket must vanish from the redirect while arg and theme stay. The X-Forwarded-For value
  // must not be believed: the log line below has to show the peer's own address, 127.0.0.1.
  auto r = h.Do("GET", "/open?ticket=" + ticket + "&arg=vip010001002003&theme=dark",
                {{"X-Forwarded-For", "9.9.9.9"}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/?arg=vip010001002003&theme=dark");
  std::string cookie = r.Header("Set-Cookie");
  // rfind with position 0 matches at the start of the string or not at all, so this is a prefix
  // test. Browsers accept a __Host- name only with Secure and Path=/, which the next check covers.
  EXPECT_EQ(cookie.rfind("__Host-velmor_session=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Expires=Wed, 15 Nov 2023 06:13:20 GMT; HttpOnly; Secure; SameSite=Lax"),
            std::string::npos)
      << cookie;  // FakeClock starts at 1700000000 = Tue 14 Nov 2023 22:13:20 UTC; +8h
  // An accepted ticket is logged with an empty jti, although this one has an id. The replay line
  // further down does carry it, cut to 8 bytes.
  EXPECT_TRUE(logs.Contains(
      R"(velmor auth: outcome=allow reason=open path="/open" host=h1 acct="alice" jti="" ip=127.0.0.1)"));

  // The same ticket again within 90 s: refused and logged with the first 8 bytes of its id.
  auto again = h.Do("GET", "/open?ticket=" + ticket);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "unauthorized\n");
  EXPECT_TRUE(logs.Contains(R"(outcome=deny reason=ticket_replay path="/open" host=h1 acct="alice" jti="01234567")"));
  EXPECT_EQ(h.AuthCount("deny", "ticket_replay"), replays + 1);
  // After the 90-second window only the ticket's own expiry stops it.
  h.clock.Advance(std::chrono::seconds(91));
  EXPECT_EQ(h.Do("GET", "/open?ticket=" + ticket).status, 302);

  // Bad tickets: never a hint of why.
  for (std::string bad : {std::string(), std::string("garbage"), h.OpenTicket("alice", "")}) {
    // No ticket, an unreadable one and one issued with an empty id all get the same answer as a
    // replay, so the client cannot tell the causes apart. The cause goes to the log.
    auto b = h.Do("GET", "/open?ticket=" + bad);
    EXPECT_EQ(b.status, 401);
    EXPECT_EQ(b.body, "unauthorized\n");
  }
  EXPECT_TRUE(logs.Contains(R"(outcome=deny reason=bad_ticket path="/open" host=h1 acct="" jti="")"));
}

TEST(GatewayRoutes, CookieArgumentsCheckedAgainstSnapshot) {
  Harness h;
  base::LogCapture logs;
  std::string cookie = h.SessionCookie("alice");
  // Before any snapshot only argument-less requests pass.
  EXPECT_EQ(h.Do("GET", "/?arg=vip010001002003", {{"Cookie", cookie}}).status, 401);
  // Without an arg of its own the request passes, and the gateway puts the account in as the first
  // arg. ttyd therefore learns who is asking from the gateway and not from the browser.
  auto plain = h.Do("GET", "/token?x=1", {{"Cookie", cookie}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(h.upstreamSeen().back().target, "/token?arg=alice&x=1");

  // From here on device arguments can be matched to their owner. The same argument that was
  // refused above is the first case below.
  ASSERT_EQ(PushACL(h, kSnapshot), R"(200 {"ok":true})");
  struct Case {
    std::string query;
    int status;
    std::string upstreamTarget;  // empty when refused
  };
  // The first arg must name a device of the account, optionally with a suffix: x5 passes and x6 is
  // refused. A hyphen is dropped on the way, but upper case is refused and not folded. In the
  // sorted case "A" comes before "a" because the order is by byte, %20 comes out as "+", and z
  // keeps 2 before 1. Later args are checked too: a tab or 257 bytes refuses the whole request.
  for (const auto& c : std::vector<Case>{
           {"arg=vip010001002003", 200, "/?arg=alice&arg=vip010001002003"},
           {"arg=VIP010001002003", 401, ""},
           {"arg=vip-010001002003x5&arg=ls+-la&theme=dark", 200,
            "/?arg=alice&arg=vip010001002003x5&arg=ls+-la&theme=dark"},
           // keys sorted around the rewritten arguments, values of one key in their order
           {"z=2&arg=vip010001002003&a=1&z=1&A=%20", 200, "/?A=+&a=1&arg=alice&arg=vip010001002003&z=2&z=1"},
           {"arg=vip010001002003x6", 401, ""},
           {"arg=devbox01", 401, ""},  // bob's device
           {"arg=vip010001002003&arg=a&arg=%09tab", 401, ""},
           {"arg=vip010001002003&arg=" + std::string(257, 'a'), 401, ""},
           {"arg=", 401, ""},
       }) {
    // Lets both outcomes be checked at ttyd's end: an accepted request adds exactly one entry, a
    // refused one must add none.
    std::size_t before = h.upstreamSeen().size();
    // The session cookie has to be found behind another cookie, and a Basic Authorization header
    // must not get in its way. Both headers must be gone by the time ttyd sees the request.
    auto r = h.Do("GET", "/?" + c.query, {{"Cookie", "other=1; " + cookie}, {"Authorization", "Basic xyz"}});
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      ASSERT_EQ(h.upstreamSeen().size(), before + 1);
      const auto seen = h.upstreamSeen().back();
      EXPECT_EQ(seen.target, c.upstreamTarget);
      EXPECT_FALSE(seen.Has("Cookie"));
      EXPECT_FALSE(seen.Has("Authorization"));
      EXPECT_EQ(seen.Header("Host"), "localhost");
      EXPECT_EQ(r.body, "upstream:" + c.upstreamTarget);
      EXPECT_EQ(r.Header("X-Upstream"), "ttyd");
    } else {
      EXPECT_EQ(h.upstreamSeen().size(), before) << c.query;
      EXPECT_EQ(r.body, kSessionInvalid);
    }
  }
  // The logged path is "/" alone: the query with the refused argument is not part of it.
  EXPECT_TRUE(logs.Contains(R"(outcome=deny reason=arg_not_authorized path="/" host=h1 acct="alice")"));
}

TEST(GatewayRoutes, BearerPassesUntouchedWithoutCredentialsOrForwarding) {
  Harness h;
  // With a bearer the query is forwarded byte for byte: no account is put in front, b stays before
  // a, and %2F keeps its escape. X-Secret is dropped because Connection names it, which makes it a
  // field for this hop alone; X-Keep is not named and stays.
  auto r = h.Do("GET", "/ui/admin/terminal/x?arg=VIP%2F1&b=2&a=1",
                {{"Authorization", h.Bearer()}, {"Cookie", "c=1"}, {"X-Forwarded-For", "1.2.3.4"},
                 {"Forwarded", "for=1.2.3.4"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "x"},
                 {"Connection", "X-Secret"}, {"X-Secret", "s"}, {"X-Keep", "k"}});
  ASSERT_EQ(r.status, 200);
  const auto seen = h.upstreamSeen().back();
  EXPECT_EQ(seen.target, "/x?arg=VIP%2F1&b=2&a=1");
  for (std::string gone : {"Cookie", "Authorization", "X-Forwarded-For", "Forwarded", "X-Forwarded-Proto",
                           "X-Forwarded-Host", "X-Secret"}) {
    EXPECT_FALSE(seen.Has(gone)) << gone;
  }
  EXPECT_EQ(seen.Header("X-Keep"), "k");
  // The legacy prefix is taken off however it was written; the rest keeps, or regains, its escapes.
  for (const auto& [sent, forwarded] : std::vector<std::pair<std::string, std::string>>{
           {"/ui%2Fadmin/terminal/a%20b", "/a%20b"}, {"/ui/admin/terminal", "/"}, {"/x%2Fy", "/x%2Fy"}}) {
    ASSERT_EQ(h.Do("GET", sent, {{"Authorization", h.Bearer()}}).status, 200) << sent;
    EXPECT_EQ(h.upstreamSeen().back().target, forwarded) << sent;
  }
  // A bearer for another host is refused, and so is a bad one even with a bad cookie.
  base::LogCapture logs;
  // The gateway under test is host h1, as its log lines show, so a bearer made for h2 must not
  // work here.
  EXPECT_EQ(h.Do("GET", "/", {{"Authorization", h.Bearer("h2")}}).status, 401);
  EXPECT_EQ(h.Do("GET", "/", {{"Authorization", "Bearer nope"}, {"Cookie", h.server->sessionCookieName() + "=bad"}}).status,
            401);
  // One line per refused request. The second request carried two bad credentials, and the absence
  // of bad_cookie shows that the bearer alone decided it.
  EXPECT_EQ(logs.Lines().size(), 2u);
  EXPECT_TRUE(logs.Contains("reason=bad_bearer"));
  EXPECT_FALSE(logs.Contains("reason=bad_cookie"));
}

TEST(GatewayRoutes, CookielessNavigationGoesBackToCoord) {
  Harness::Options o;
  // The entry address has a query of its own: next must survive with its escape, while the old
  // wtret must give way to the new value.
  o.coordEntry = "https://coord.example/ui/term?next=%2Fa&wtret=old";
  Harness h(o);
  base::LogCapture logs;
  std::vector<std::pair<std::string, std::string>> nav = {{"Accept", "text/html,application/xhtml+xml"}};
  // The first arg returns as wtret without its leading "V", the further args become wtc_arg in
  // their order, theme becomes wtc_theme, and wtts keeps its name. The keys come out sorted, with
  // next from the entry address first.
  auto r = h.Do("GET", "/?arg=Vip010001002003&arg=ls+-la&arg=x%26y%3Dz&theme=dark&wtts=1734000000", nav);
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"),
            "https://coord.example/ui/term?next=%2Fa&wtc_arg=ls+-la&wtc_arg=x%26y%3Dz&wtc_theme=dark&wtret=ip010001002003&"
            "wtts=1734000000");
  EXPECT_TRUE(logs.Contains(R"(velmor auth: outcome=redirect reason=no_credential path="/" host=h1 acct="" jti="")"));
  // No usable argument: the entry page as it is.
  EXPECT_EQ(h.Do("GET", "/", nav).Header("Location"), o.coordEntry);
  // Not a navigation, a WebSocket, or an expired cookie: 401.
  EXPECT_EQ(h.Do("GET", "/?arg=a").status, 401);
  // Keeps the Accept header of a navigation, so that the Upgrade field is what turns the redirect
  // into a 401.
  auto ws = nav;
  ws.emplace_back("Upgrade", "websocket");
  EXPECT_EQ(h.Do("GET", "/?arg=a", ws).status, 401);
  auto cookie = h.SessionCookie("alice");
  // Nine hours outlast the eight for which a session is valid. A cookie that was sent but has
  // expired leads to 401 even on a navigation; the redirect is for requests without credentials.
  h.clock.Advance(std::chrono::hours(9));
  auto expired = nav;
  expired.emplace_back("Cookie", cookie);
  auto e = h.Do("GET", "/", expired);
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.body, kSessionInvalid);
  EXPECT_TRUE(logs.Contains("outcome=deny reason=bad_cookie"));
  EXPECT_TRUE(logs.Contains("outcome=deny reason=no_credential"));
}

TEST(GatewayProxy, WebSocketUpgradeIsJoined) {
  Harness h;
  ASSERT_EQ(PushACL(h, kSnapshot), R"(200 {"ok":true})");
  int status = 0;
  // Returns what came back over the socket and stores the handshake's status in the last argument,
  // which has to be 101 before the echo means anything.
  std::string got = h.WebSocketEcho("/ws?arg=vip010001002003x2", h.SessionCookie("alice"), "hello", &status);
  ASSERT_EQ(status, 101);
  EXPECT_EQ(got, "echo:hello");
  const auto seen = h.upstreamSeen().back();
  EXPECT_EQ(seen.target, "/ws?arg=alice&arg=vip010001002003x2");
  EXPECT_EQ(seen.Header("Upgrade"), "websocket");
  EXPECT_EQ(seen.Header("Connection"), "Upgrade");
  EXPECT_EQ(seen.Header("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(seen.Has("Cookie"));
  // Counted as a terminal request with status 101 when joined; open until the joined pair ends.
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_requests_total{code="101",route="terminal"})"), "1");
  // The one api request is the ACL push above. Exact counts like this need the counters to stand
  // at zero when the test begins.
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_requests_total{code="200",route="api"})"), "1");
  // The joined pair ends some time after the echo has returned, so the gauge is polled for up to
  // 200 × 50 ms = 10 s before the final check.
  for (int i = 0; i < 200 && Series("vpn_velmor_gateway_websockets_open") != "0"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Series("vpn_velmor_gateway_websockets_open"), "0");
}

// Differs from Series in giving a number, and 0 for a series that is not there, so a "before"
// value can be taken ahead of the first count. stod stops at the line's end by itself, so the
// value need not be cut out.
double MetricValue(const std::string& series) {
  const std::string text = metrics::Registry::Default().Gather();
  auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

// A terminal WebSocket joined to ttyd leaves an opened and an ended line naming its account and
// terminal, and nothing of the cookie.
TEST(GatewayProxy, WebSocketLeavesAnAuditPair) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmor-gw-audit-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Harness::Options opts;
  opts.audit = *audit::Trail::Open(dir + "/audit.log");
  Harness h(opts);
  ASSERT_EQ(PushACL(h, kSnapshot), R"(200 {"ok":true})");
  const double ended = MetricValue("vpn_velmor_terminal_ws_ended_total{ended_by=\"browser\"}");
  int status = 0;
  const std::string cookie = h.SessionCookie("alice");
  ASSERT_EQ(h.WebSocketEcho("/ws?arg=vip010001002003x2", cookie, "hello", &status), "echo:hello");
  std::vector<boost::json::object> lines;
  // The ended line is written after the client has left, so the file is read afresh every 10 ms
  // for up to 5 s. Clearing the list on each pass keeps a line from being counted twice, which
  // would end the wait too early.
  for (int i = 0; i < 500 && lines.size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines.clear();
    std::ifstream in(dir + "/audit.log");
    for (std::string line; std::getline(in, line);) lines.push_back(base::JsonParseExact(line)->as_object());
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("event"), "opened");
  EXPECT_EQ(lines[0].at("mode"), "gateway");
  EXPECT_EQ(lines[0].at("host"), "h1");
  EXPECT_EQ(lines[0].at("account"), "alice");
  EXPECT_EQ(lines[0].at("terminal"), "vip010001002003x2");
  EXPECT_EQ(lines[0].at("auth"), "cookie");
  EXPECT_EQ(lines[0].at("client"), "127.0.0.1");
  EXPECT_EQ(lines[1].at("event"), "ended");
  // The shared session value is what ties the two lines together as one terminal connection.
  EXPECT_EQ(lines[1].at("session"), lines[0].at("session"));
  EXPECT_EQ(lines[1].at("account"), "alice");
  // The counts cover the payload without WebSocket framing: "hello" is 5 bytes towards ttyd,
  // "echo:hello" is 10 bytes back.
  EXPECT_EQ(lines[1].at("bytes_to_ttyd").to_number<int64_t>(), 5);
  EXPECT_EQ(lines[1].at("bytes_to_browser").to_number<int64_t>(), 10);
  EXPECT_EQ(lines[1].at("ended_by"), "browser");
  EXPECT_EQ(MetricValue("vpn_velmor_terminal_ws_ended_total{ended_by=\"browser\"}"), ended + 1);
  std::ifstream in(dir + "/audit.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches for the value after the "=" alone, so a leak is found even if the cookie's name was
  // not written with it.
  EXPECT_EQ(text.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
  std::system(("rm -rf " + dir).c_str());
}

TEST(GatewayProxy, UnreachableUpstreamAnswers502ByCause) {
  struct Case {
    std::string name;
    Harness::Options opts;
    std::string text;
  };
  // With no ttyd started and no override, the gateway dials a socket path that has no file behind
  // it.
  Harness::Options missing;
  missing.upstreamRunning = false;
  Harness::Options refused;
  refused.upstreamRunning = false;
  refused.upstreamOverride = "unix:/tmp/velmor-gw-refused.sock";
  Harness::Options tcp;
  tcp.upstreamRunning = false;
  tcp.upstreamOverride = "127.0.0.1:1";
  // A bound but never listening unix socket refuses connections.
  std::string sockPath = "/tmp/velmor-gw-refused.sock";
  ::unlink(sockPath.c_str());
  // The child process binds and exits without listening. The file outlives it, so a dial finds a
  // socket but is refused. The unlink before it matters because bind fails when the path already
  // exists.
  ASSERT_EQ(std::system(("python3 -c \"import socket;s=socket.socket(socket.AF_UNIX);s.bind('" + sockPath + "')\"").c_str()), 0);
  for (const auto& c : std::vector<Case>{
           {"missing", missing,
            "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件不存在:ttyd 未起,或 ttyd unit 与 --upstream 指的路径不同)\n"},
           {"refused", refused,
            "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件在、无人监听:ttyd 未起,残留 socket)\n"},
           {"tcp", tcp, "终端服务未就绪(ttyd 未运行?)\n"},
       }) {
    Harness h(c.opts);
    base::LogCapture logs;
    // (The path as sent, with a right-to-left override in it: logged quoted and escaped.)
    auto r = h.Do("GET", "/ui/admin/terminal/p\xe2\x80\xae?q=1", {{"Authorization", h.Bearer()}});
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    EXPECT_TRUE(logs.Contains(R"(velmor: upstream proxy error path="/p\u202e": dial )")) << c.name;
  }
  // Each failure is counted under its cause (TCP port 1 refuses too) and as a 502 of the terminal.
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_upstream_failures_total{cause="no_socket"})"), "1");
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_upstream_failures_total{cause="refused"})"), "2");
  // All three failures happen while dialling, so none may be counted as a failed exchange.
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_upstream_failures_total{cause="exchange"})"), "0");
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_requests_total{code="502",route="terminal"})"), "3");
  EXPECT_EQ(Series(R"(vpn_velmor_gateway_request_duration_seconds_count{route="terminal"})"), "3");
  ::unlink(sockPath.c_str());
}

}  // namespace
}  // namespace velmor::gateway

namespace velmor::gateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Polls `done` every 50 ms for at most `limit`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the time is up catches a condition that came true during the last sleep,
  // and gives at least one check when the limit is zero.
  return done();
}

// A connection kept open across requests, for tests that control when the answer is read. Reads
// must go through buf throughout: reading a header can already pull in bytes of the body, and
// these would be lost with a new buffer. io is declared before sock because the socket is built on
// it.
struct Client {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  Client(Harness& h, const std::string& target) {
    sock.connect({asio::ip::make_address("127.0.0.1"), h.port()});
    Send(h, target);
  }
  void Send(Harness& h, const std::string& target) {
    // Has no Connection field, so under HTTP/1.1 the connection stays open and Send can be called
    // again once the previous answer has been read.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: gw\r\nAuthorization: " + h.Bearer() + "\r\n\r\n";
    asio::write(sock, asio::buffer(req));
  }
};

TEST(GatewayProxy, LargeAnswerStreamsToASlowReader) {
  constexpr uint64_t kSize = 64 << 20;
  for (std::string kind : {"/big", "/big-chunked"}) {
    Harness h;
    Client c(h, kind + "?n=" + std::to_string(kSize));
    http::response_parser<http::string_body> p;
    // Beast's default limit for a response body is smaller than these 64 MiB, and the read would
    // fail with an error.
    p.body_limit(boost::none);
    http::read_header(c.sock, c.buf, p);
    // The browser stops reading: ttyd gets only as far ahead as the socket buffers and one piece
    // in flight allow, never the whole answer.
    uint64_t last = 0;
    // Used purely as a wait, so its result is dropped. It ends when two looks 50 ms apart see the
    // same non-zero count, meaning the sender has stalled, or as soon as more than 16 MiB have
    // gone out, in which case the check below fails.
    Eventually([&] {
      uint64_t now = h.stream.sent;
      bool settled = now == last && now > 0;
      last = now;
      return settled || now > (16u << 20);
    }, 5000ms);
    EXPECT_LT(h.stream.sent.load(), 16u << 20) << kind;

    // Goes on with the same parser and buffer, which hold the header and the body bytes that
    // arrived with it.
    http::read(c.sock, c.buf, p);
    const std::string& body = p.get().body();
    ASSERT_EQ(body.size(), kSize) << kind;
    // Ends as the offset of the first wrong byte, or as the body's size when all match. The
    // pattern repeats a to z, so offset 27 must hold 'b' (27 % 26 = 1). This finds pieces that
    // were lost, doubled or swapped even though the size is right.
    std::size_t bad = 0;
    while (bad < body.size() && body[bad] == static_cast<char>('a' + bad % 26)) bad++;
    EXPECT_EQ(bad, body.size()) << kind << ": body differs at this offset";
    if (kind == "/big") {
      EXPECT_EQ(p.get()[http::field::content_length], std::to_string(kSize));
    } else {
      EXPECT_TRUE(p.get().chunked());
    }
    // ended is 0 while the answer runs and 1 when it went out whole; the test of a leaving browser
    // expects 2 for one that was cut off.
    EXPECT_TRUE(Eventually([&] { return h.stream.ended == 1; }, 5000ms)) << kind;

    // The browser's connection stays usable for the next request.
    c.Send(h, "/after");
    // A Beast parser takes one message, so the second answer needs a new one, while the connection
    // and its buffer are used further.
    http::response_parser<http::string_body> next;
    http::read(c.sock, c.buf, next);
    EXPECT_EQ(next.get().body(), "upstream:/after") << kind;
  }
}

// Sends `request` on a fresh connection and returns every byte that comes back until the gateway
// closes it, with any Date the gateway wrote itself shown as "Date: *".
std::string RawRoundTrip(Harness& h, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), h.port()});
  asio::write(sock, asio::buffer(request));
  std::string got;
  char buf[4096];
  // The read fills buf before append copies from it. At the end of the stream it returns 0 and
  // sets ec, so nothing is added and the loop stops. The request must make the gateway close the
  // connection, or this waits forever.
  for (boost::system::error_code ec; !ec;) got.append(buf, sock.read_some(asio::buffer(buf), ec));
  // Matches the standard HTTP date form alone. A "Date: from-ttyd" therefore stays visible, which
  // proves that ttyd's own Date is passed on and not replaced.
  static const std::regex kHttpDate("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  return std::regex_replace(got, kHttpDate, "Date: *");
}

TEST(GatewayProxy, AnswersPassAsTtydSentThemLessHopByHopFields) {
  Harness h;
  h.rawAnswers = {
      {"/hop",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: timeout=5\r\nDate: from-ttyd\r\nContent-Length: 5\r\n\r\nhello"},
      {"/interim", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 201 Made \t It\r\nContent-Length: 2\r\n\r\nok"},
      {"/not-modified", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"/chunked-close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"/until-close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close"},
      {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"/bad", "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n"},
  };
  // Ends after one complete field, without the empty line that finishes a header, so a case can
  // add Connection: close or end the header itself.
  const std::string rest = "\r\nHost: gw\r\nAuthorization: " + h.Bearer() + "\r\n";
  const std::string close = rest + "Connection: close\r\n\r\n";
  struct Case {
    std::string request, want, log = {};
  };
  // /hop loses X-Hop, because Connection names it, along with Keep-Alive and ttyd's Connection;
  // the close in the answer is the gateway's own. An interim 103 is swallowed and the 201 keeps
  // its odd reason text. An answer without a length is sent on in chunks, where "b" is hexadecimal
  // for the 11 bytes of "until close". The order matters: /after must directly follow
  // /chunked-close to show that the closing connection is not used again.
  for (const auto& c : std::vector<Case>{
           {"GET /hop HTTP/1.1" + close,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: from-ttyd\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
           {"HEAD /hop HTTP/1.1" + close,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: from-ttyd\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
           // An HTTP/1.0 browser gets a 1.0 answer and the end of the connection.
           {"GET /hop HTTP/1.0" + rest + "\r\n",
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nDate: from-ttyd\r\nContent-Length: 5\r\n\r\nhello"},
           {"GET /interim HTTP/1.1" + close, "HTTP/1.1 201 Made \t It\r\nContent-Length: 2\r\nDate: *\r\nConnection: close\r\n\r\nok"},
           {"GET /not-modified HTTP/1.1" + close,
            "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nDate: *\r\nConnection: close\r\n\r\n"},
           {"GET /chunked HTTP/1.1" + close,
            "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
           {"GET /chunked-close HTTP/1.1" + close,
            "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
           // ttyd said it would close the connection it answered on: the next request goes elsewhere.
           {"GET /after HTTP/1.1" + close,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Upstream: ttyd\r\nDate: *\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\nupstream:/after"},
           {"GET /until-close HTTP/1.1" + close,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "b\r\nuntil close\r\n0\r\n\r\n"},
           // ttyd breaking off: the browser gets what there was, then the end of the connection.
           {"GET /short HTTP/1.1" + close, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\nConnection: close\r\n\r\nabc",
            R"(velmor: upstream proxy error path="/short": unexpected EOF)"},
           {"GET /bad HTTP/1.1" + close,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 112\r\nDate: *\r\nConnection: close\r\n\r\n"
            "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(unix socket 拨号失败,详见服务端日志)\n",
            R"(velmor: upstream proxy error path="/bad": unix upstream: )"},
       }) {
    // A new capture for each case, so that a line logged by an earlier one cannot satisfy this
    // check.
    base::LogCapture logs;
    EXPECT_EQ(RawRoundTrip(h, c.request), c.want) << c.request;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.request;
    }
  }
  // Counts requests that arrived on a connection ttyd had announced it would close.
  EXPECT_EQ(h.requestsAfterClose.load(), 0);
}

TEST(GatewayProxy, RequestBodyReachesTtydWithItsLength) {
  Harness h;
  // Of the TE field only "trailers" may reach ttyd, since the offer of deflate is dropped. The
  // body must arrive with its length of 7 and not in a different framing.
  auto r = h.Do("POST", "/ui/admin/terminal/in?x=1",
                {{"Authorization", h.Bearer()}, {"TE", "trailers, deflate"}, {"X-Keep", "k"}}, "payload");
  ASSERT_EQ(r.status, 200);
  const auto seen = h.upstreamSeen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/in?x=1");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.Header("Content-Length"), "7");
  EXPECT_EQ(seen.Header("Host"), "localhost");
  EXPECT_EQ(seen.Header("TE"), "trailers");
  EXPECT_EQ(seen.Header("X-Keep"), "k");
  EXPECT_FALSE(seen.Has("Authorization"));

  // Whatever the method: a TRACE with a body goes to ttyd like any other request.
  const std::string trace = RawRoundTrip(h, "TRACE /ui/admin/terminal/t HTTP/1.1\r\nHost: gw\r\nAuthorization: " +
                                                h.Bearer() + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_TRUE(trace.starts_with("HTTP/1.1 200 OK\r\n")) << trace;
  EXPECT_EQ(h.upstreamSeen().back().method, "TRACE");
  EXPECT_EQ(h.upstreamSeen().back().body, "hi");
}

TEST(GatewayProxy, BrowserLeavingEndsTheUpstreamAnswer) {
  // Mid-way through a long answer, and while ttyd is quiet after a first piece.
  for (std::string target : {"/big?n=1073741824", "/trickle"}) {
    Harness h;
    {
      // The inner block ends the Client's life before the checks: its destructor closes the
      // socket, which is how the browser leaves here.
      Client c(h, target);
      http::response_parser<http::buffer_body> p;
      p.body_limit(boost::none);
      http::read_header(c.sock, c.buf, p);
      char some[4096];
      c.sock.read_some(asio::buffer(some));
    }
    // Waits for either kind of ending, so that the next check can tell an answer that was cut off
    // (2) from one that ran to its end (1).
    EXPECT_TRUE(Eventually([&] { return h.stream.ended != 0; }, 8000ms)) << target;
    EXPECT_EQ(h.stream.ended, 2) << target << ": ttyd's side was not closed";
  }
}

}  // namespace
}  // namespace velmor::gateway
