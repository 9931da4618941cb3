/*
 * Drives whole sessions through the relay: a Browser opens the socket and sends a hello with a
 * ticket, the relay checks it, dials the ScriptedAgent and passes frames between the two until one
 * side or the relay ends it. Tests judge a session by the close code and reason the browser gets,
 * and by log lines, metrics and what the agent saw. Signing keys are shared by the suite, while
 * relays and agents belong to a test or a case. An agent is declared before its rig, so the rig
 * goes first and lets go of the agent's connections before the agent joins its threads.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "devtermproto/frame.h"
#include "devtermproto/hello.h"
#include "tests/relay/harness.h"

namespace velmor::relay::testing {
namespace {

namespace dp = devtermproto;
using namespace std::chrono_literals;

// A hello is the byte H and then JSON. The defaults are valid sizes and version, so a case changes
// just the field it tests.
std::string Hello(const std::string& ticket, int v = 1, int cols = 80, int rows = 24, std::string ua = "mac") {
  boost::json::object o{{"v", v}, {"ticket", ticket}, {"cols", cols}, {"rows", rows}, {"client", {{"ua", ua}}}};
  return "H" + base::JsonEncode(o);
}

std::string Frame(char type, std::string_view payload) { return std::string(1, type) + std::string(payload); }

double Rejects(const std::string& cat) {
  return MetricValue("vpn_velmor_devterm_reject_total{category=\"" + cat + "\"}");
}

class RelaySession : public ::testing::Test {
 public:
  // Making a key spawns openssl, so two keys serve the whole suite. k2 is never put in a rig's key
  // set and stands for an unknown signer.
  static void SetUpTestSuite() {
    signer_ = new OpensslSigner("k1");
    stranger_ = new OpensslSigner("k2");
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete stranger_;
  }

  // A rig that knows k1, with dev-1 in its peer set and dials `agent`.
  std::unique_ptr<RelayRig> Rig(ScriptedAgent* agent, std::function<void(RelayConfig&)> tweak = {}) {
    // The keys and the peer go in after the relay has started, so it has to read them from the
    // fakes later. A null agent leaves the dialer on port 0.
    auto rig = std::make_unique<RelayRig>(std::move(tweak));
    rig->keys->keys = token::NewDevtermKeySet({{signer_->kid(), signer_->pub()}});
    rig->peers->Set("dev-1", "100.64.0.7");
    if (agent) rig->dialer->port = agent->port();
    return rig;
  }

  // `tweak` edits the claims before they are signed, so a bad claim still arrives under a good
  // signature. The times come from the rig's clock, not the machine's.
  std::string Ticket(const RelayRig& rig, const std::string& jti, std::function<void(TicketPair&)> tweak = {},
                     const OpensslSigner* s = nullptr) {
    auto p = MakeClaims(rig.now.load(), "relay-1", "dev-1", jti);
    if (tweak) tweak(p);
    return SignPair(s ? *s : *signer_, p);
  }

  static OpensslSigner* signer_;
  static OpensslSigner* stranger_;
};
OpensslSigner* RelaySession::signer_ = nullptr;
OpensslSigner* RelaySession::stranger_ = nullptr;

// The origin is checked before the upgrade, so the browser sees a 403 and no close code. An empty
// origin stands for a request without the header, which is refused as well.
TEST_F(RelaySession, OriginRefusedWithPlainHTTP) {
  for (const char* origin : {"", "https://evil.test"}) {
    RelayRig rig;
    double before = Rejects("forbidden");
    Browser b(rig.port);
    EXPECT_FALSE(b.Open(origin));
    EXPECT_EQ(b.status, 403);
    EXPECT_EQ(b.body, "forbidden\n");
    EXPECT_EQ(Rejects("forbidden"), before + 1);
  }
  // Page headers ride on the refusal too.
  RelayRig rig;
  // Sent as a plain request because Browser does not keep the page headers. It has no
  // Sec-WebSocket-Key and still gets 403, so the origin decides before the handshake is looked at.
  auto res = HttpRequest(rig.port, http::verb::get, "/dt/ws",
                         {{"Origin", "https://evil.test"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["Cache-Control"], "no-store");
}

// These refusals come after the upgrade, as close codes. Several share code and reason and differ
// just in the logged stage: an H with 16384 spaces makes 16385 bytes and is too big, while 16383
// spaces make 16384, which are read and then fail as a hello.
TEST_F(RelaySession, RefusalsBeforeTheTicket) {
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    std::function<void(Browser&)> send;
    int code;
    const char* reason;
    const char* stage;
  } cases[] = {
      {"no subprotocol", {}, nullptr, 4011, "unsupported", "subprotocol"},
      {"other subprotocol", {"chat"}, nullptr, 4011, "unsupported", "subprotocol"},
      {"silence", {"kalto-devterm.v1"}, nullptr, 4001, "ticket_invalid", "hello_timeout"},
      {"16385 bytes", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary("H" + std::string(16384, ' ')); },
       4001, "ticket_invalid", "hello_too_big"},
      {"16384 bytes are read", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary("H" + std::string(16383, ' ')); },
       4001, "ticket_invalid", "hello"},
      {"hello over the frame limit", {"kalto-devterm.v1"},
       [](Browser& b) { b.SendBinary("H" + std::string(dp::kMaxFrameSize, ' ')); }, 4001, "ticket_invalid",
       "hello_too_big"},
      {"text hello", {"kalto-devterm.v1"}, [](Browser& b) { b.SendText(Hello("t")); }, 4001, "ticket_invalid", "hello"},
      {"text hello, invalid UTF-8", {"kalto-devterm.v1"}, [](Browser& b) { b.SendText("H\xff\xfe{}"); }, 4001,
       "ticket_invalid", "hello"},
      {"input first", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary(Frame('I', "{}")); }, 4001,
       "ticket_invalid", "hello"},
      {"version 2", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary(Hello("t", 2)); }, 4011, "unsupported", "hello"},
      {"zero rows", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary(Hello("t", 1, 80, 0)); }, 4001,
       "ticket_invalid", "hello"},
      {"empty ticket", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary(Hello("")); }, 4001, "ticket_invalid",
       "hello"},
      {"garbage ticket", {"kalto-devterm.v1"}, [](Browser& b) { b.SendBinary(Hello("a.b.c")); }, 4001,
       "ticket_invalid", "ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig([&](RelayConfig& cfg) {
      // Only the silent case waits this limit out; the others keep the rig's 10 s, so a slow
      // machine is unlikely to turn them into timeouts.
      if (std::string_view(c.stage) == "hello_timeout") cfg.HelloTimeout = std::chrono::milliseconds(500);
    });
    base::LogCapture logs;
    double before = Rejects(c.reason);
    Browser b(rig.port);
    ASSERT_TRUE(b.Open("https://relay.test", c.protocols));
    EXPECT_EQ(b.Protocol(), c.protocols.size() == 1 && c.protocols[0] == "kalto-devterm.v1" ? "kalto-devterm.v1" : "");
    if (c.send) c.send(b);
    auto [code, reason] = b.WaitClose();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(Rejects(c.reason), before + 1);
    // No ticket has been accepted yet, so dev is empty. A new rig per case keeps the suppressed
    // count at 0.
    EXPECT_TRUE(logs.Contains(std::string("velmor relay: reject category=") + c.reason + " stage=" + c.stage +
                              " dev=\"\" xff=\"\" (+0 suppressed)"));
  }
}

// An unknown signing key gives 4005, a lapsed ticket 4002, and a ticket with a wrong claim, a
// mismatched partner or a wrong header algorithm 4001.
TEST_F(RelaySession, TicketOutcomes) {
  ScriptedAgent agent({});
  struct Case {
    const char* name;
    std::function<std::string(RelaySession&, RelayRig&)> ticket;
    int code;
    const char* reason;
  } cases[] = {
      {"unknown signing key", [](RelaySession& t, RelayRig& r) { return t.Ticket(r, "j1", {}, stranger_); }, 4005,
       "device_not_synced"},
      {"expired", [](RelaySession& t, RelayRig& r) {
         // Made before the clock moves, or the expiry would move along with it: exp is now + 60
         // and the relay's clock ends at now + 75.
         auto tk = t.Ticket(r, "j2");
         r.now += 75;  // exp + 15 s
         return tk;
       }, 4002, "ticket_expired_or_used"},
      {"other relay", [](RelaySession& t, RelayRig& r) {
         return t.Ticket(r, "j3", [](TicketPair& p) { p.open["relay"] = "relay-2"; });
       }, 4001, "ticket_invalid"},
      {"device ticket of another open ticket", [](RelaySession& t, RelayRig& r) {
         return t.Ticket(r, "j4", [](TicketPair& p) { p.device["ojti"] = "other"; });
       }, 4001, "ticket_invalid"},
      {"device ticket for another slot", [](RelaySession& t, RelayRig& r) {
         return t.Ticket(r, "j5", [](TicketPair& p) { p.device["slot"] = 2; });
       }, 4001, "ticket_invalid"},
      {"HS256 header", [](RelaySession&, RelayRig& r) {
         // Built by hand because Ticket() offers no choice of header algorithm. The Ed25519
         // signature matches the text, so the header's HS256 is what has to be refused.
         auto p = MakeClaims(r.now.load(), "relay-1", "dev-1", "j6");
         p.open["dt"] = signer_->Sign(p.device);
         return signer_->Sign(p.open, "HS256");
       }, 4001, "ticket_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = Rig(&agent);
    std::string ticket = c.ticket(*this, *rig);
    Browser b(rig->port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(Hello(ticket));
    auto [code, reason] = b.WaitClose();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
  }
  // One agent serves the whole table, so a single dial made for a refused ticket would show up
  // here.
  EXPECT_TRUE(agent.Requests().empty());
}

// Also for an expiry past the end of the clock's range (the year 2262).
TEST_F(RelaySession, OpenTicketIsSpentEvenWhenItsDeviceTicketFails) {
  ScriptedAgent agent({});
  // The first expiry is the usual now + 60. The second exceeds 9'223'372'036 s, the most that
  // 64-bit nanoseconds since the epoch can hold, so a plain conversion to them would overflow.
  for (int64_t exp : {int64_t{1'800'000'060}, int64_t{10'000'000'000}}) {
    SCOPED_TRACE(exp);
    auto rig = Rig(&agent);  // a relay of its own: refusal lines are throttled per relay
    auto p = MakeClaims(rig->now.load(), "relay-1", "dev-1", "once-" + std::to_string(exp));
    p.open["exp"] = exp;
    p.device["vacct"] = "mallory";  // fails the tie-up with the open ticket
    std::string ticket = SignPair(*signer_, p);
    base::LogCapture logs;
    // The same ticket is sent twice. The mismatch gives 4001 the first time; the second answer is
    // 4002 because the open ticket was already spent by then.
    for (auto [code, reason] : {std::pair{4001, "ticket_invalid"}, std::pair{4002, "ticket_expired_or_used"}}) {
      Browser b(rig->port);
      ASSERT_TRUE(b.Open());
      b.SendBinary(Hello(ticket));
      EXPECT_EQ(b.WaitClose(), std::make_pair(code, std::string(reason)));
    }
    EXPECT_TRUE(logs.Contains("stage=ticket dev=\"dev-1\""));
  }
}

// The full path: hello, tickets, dial, headers to the agent, frames both ways, device close.
TEST_F(RelaySession, RelaysFramesBothWaysUntouched) {
  std::string seen;
  ScriptedAgent agent({.run = [](AgentConn& c) {
    auto& ws = *c.ws;
    ws.binary(true);
    ws.write(asio::buffer(Frame('W', R"({"sid":"s1","user":"alice"})")));
    // The explicit length keeps the NUL bytes: eight of them and hi make ten, eleven with the type
    // byte.
    std::string out = Frame('O', std::string("\0\0\0\0\0\0\0\0hi", 10));
    ws.write(asio::buffer(out));
    for (int i = 0; i < 2; i++) {  // echo the browser's two frames back as output
      beast::flat_buffer buf;
      ws.read(buf);
      ws.write(asio::buffer(Frame('O', beast::buffers_to_string(buf.data()))));
    }
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4012), "ended_by_console"));
    beast::flat_buffer rest;
    boost::system::error_code ec;
    ws.read(rest, ec);
  }});
  auto rig = Rig(&agent);
  std::string ticket = Ticket(*rig, "full");
  // Read beforehand, as the default registry is shared by the tests in the process.
  double toDevice = MetricValue("vpn_velmor_devterm_bytes_total{dir=\"to_device\"}");
  double toBrowser = MetricValue("vpn_velmor_devterm_bytes_total{dir=\"to_browser\"}");
  double total = MetricValue("vpn_velmor_devterm_conns_total");
  double open = MetricValue("vpn_velmor_devterm_conns");

  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket, 1, 120, 40, std::string(40, 'u')));
  EXPECT_EQ(b.Read(), Frame('W', R"({"sid":"s1","user":"alice"})"));
  EXPECT_TRUE(b.lastBinary);
  EXPECT_EQ(b.Read(), Frame('O', std::string("\0\0\0\0\0\0\0\0hi", 10)));
  EXPECT_EQ(MetricValue("vpn_velmor_devterm_conns"), open + 1);
  // NUL and 0xff show that input is passed on as bytes and not as text; five bytes and the type
  // make 6.
  std::string input = Frame('I', std::string("ls\0\xff\r", 5));
  b.SendBinary(input);
  b.SendBinary(dp::ResizeFrame(100, 30));
  // The agent wraps what it received in an O frame, so this compares the bytes that reached the
  // device.
  EXPECT_EQ(b.Read(), Frame('O', input));
  EXPECT_EQ(b.Read(), Frame('O', dp::ResizeFrame(100, 30)));
  EXPECT_EQ(b.WaitClose(), std::make_pair(4012, std::string("ended_by_console")));

  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.target(), "/devterm/v1/attach");
  EXPECT_EQ(req[http::field::host], "100.64.0.7:7690");
  EXPECT_EQ(req[http::field::sec_websocket_protocol], "kalto-devterm.v1");
  EXPECT_EQ(req.count(http::field::sec_websocket_extensions), 0u);
  auto bearer = std::string(req[http::field::authorization]);
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  auto dt = bearer.substr(7);
  EXPECT_EQ(std::count(dt.begin(), dt.end(), '.'), 2);
  // The payload lies between the first and the last dot. The embedded ticket's own dots are hidden
  // by the base64, so the outer text has just two.
  auto claims = base::Base64Decode(ticket.substr(ticket.find('.') + 1, ticket.rfind('.') - ticket.find('.') - 1),
                                   base::Base64::kRawURL);
  EXPECT_EQ(base::JsonParseExact(*claims)->at("dt").as_string(), dt);  // the device ticket, passed on unchanged
  auto hello = dp::DecodeHelloHeader(req["X-Devterm-Hello"]);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->Cols, 120);
  EXPECT_EQ(hello->Rows, 40);
  EXPECT_EQ(hello->Client.UA, std::string(32, 'u'));
  auto raw = base::Base64Decode(req["X-Devterm-Hello"], base::Base64::kRawURL);
  // The relay leaves the ticket out of the hello it forwards; the device gets its own in the
  // Authorization header.
  EXPECT_EQ(raw->find("ticket"), std::string::npos);
  {
    std::lock_guard l(rig->dialer->mu);
    EXPECT_EQ(rig->dialer->dialed, std::vector<std::string>{"100.64.0.7:7690"});
  }

  // To the device: 6 bytes of input and 5 of resize, 11 in all; the hello is not counted. To the
  // browser: 28 for W, 11 for the first O, 7 and 6 for the echoes, 52 in all.
  EXPECT_EQ(MetricValue("vpn_velmor_devterm_bytes_total{dir=\"to_device\"}"), toDevice + input.size() + 5);
  EXPECT_EQ(MetricValue("vpn_velmor_devterm_bytes_total{dir=\"to_browser\"}"),
            toBrowser + 28 + 11 + (1 + input.size()) + (1 + 5));
  EXPECT_EQ(MetricValue("vpn_velmor_devterm_conns_total"), total + 1);
  // The gauge may drop some time after the browser has its close, so this polls for up to a
  // second.
  for (int i = 0; i < 100 && MetricValue("vpn_velmor_devterm_conns") != open; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(MetricValue("vpn_velmor_devterm_conns"), open);
}

// Whole messages of every size up to the limit cross in order and byte for byte, in bursts both
// ways, and the device's close reaches the browser only after the frames sent before it.
TEST_F(RelaySession, FramesOfEverySizeCrossInOrder) {
  // The sizes run from a lone type byte across 2048 and the 65535 limit of a 16-bit length to the
  // largest frame. The 3-byte frame at the end shows the stream is still aligned after it.
  const std::vector<std::size_t> sizes{1, 9, 2047, 2048, 2049, 70000, 1 << 20, dp::kMaxFrameSize, 3};
  // Bytes depend on position and frame index, so a shift or a swap shows: at k = 1, frame 0 has
  // 131 and frame 1 has 138.
  auto make = [](char type, std::size_t size, std::size_t i) {
    std::string f(size, '\0');
    f[0] = type;
    for (std::size_t k = 1; k < size; k++) f[k] = static_cast<char>((k * 131 + i * 7) & 0xff);
    return f;
  };
  std::atomic<std::size_t> deviceGot{0};
  std::atomic<bool> deviceIntact{true};
  ScriptedAgent agent({.run = [&](AgentConn& a) {
    auto& ws = *a.ws;
    ws.binary(true);
    // The device writes everything before it reads, and the browser reads everything before it
    // writes. Were both to write first, full buffers could leave each waiting for the other.
    for (std::size_t i = 0; i < sizes.size(); i++) ws.write(asio::buffer(make('O', sizes[i], i)));
    for (std::size_t i = 0; i < sizes.size(); i++) {
      beast::flat_buffer buf;
      ws.read(buf);
      if (beast::buffers_to_string(buf.data()) != make('I', sizes[i], i)) deviceIntact = false;
      deviceGot++;
    }
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4012), "ended_by_console"));
    beast::flat_buffer rest;
    boost::system::error_code ec;
    ws.read(rest, ec);
  }});
  auto rig = Rig(&agent);
  std::string ticket = Ticket(*rig, "sizes");
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  for (std::size_t i = 0; i < sizes.size(); i++) {
    auto f = b.Read();
    ASSERT_TRUE(f.has_value()) << "frame " << i;
    EXPECT_EQ(f->size(), sizes[i]);
    // EXPECT_TRUE avoids printing megabytes of frame when they differ.
    EXPECT_TRUE(*f == make('O', sizes[i], i)) << "frame " << i;
  }
  for (std::size_t i = 0; i < sizes.size(); i++) b.SendBinary(make('I', sizes[i], i));
  EXPECT_EQ(b.WaitClose(), std::make_pair(4012, std::string("ended_by_console")));
  // The agent closes after its read loop, so once that close has arrived these values are final.
  EXPECT_EQ(deviceGot.load(), sizes.size());
  EXPECT_TRUE(deviceIntact.load());
}

// A known pair passes unchanged, an empty reason is filled in from the code (4007 becomes
// no_user_linux, 1000 becomes exited), and the unknown 4999 turns into 4500 internal, so the
// device's own text does not reach the browser.
TEST_F(RelaySession, DeviceCloseReachesTheBrowserAsACategory) {
  struct Case {
    int code;
    const char* reason;
    int wantCode;
    const char* wantReason;
  } cases[] = {
      {1000, "", 1000, "exited"},           {4007, "", 4007, "no_user_linux"},
      {4007, "no_user_mac", 4007, "no_user_mac"}, {4009, "taken_over", 4009, "taken_over"},
      {4999, "bogus", 4500, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ScriptedAgent agent({.run = [&c](AgentConn& a) {
      a.ws->close(websocket::close_reason(static_cast<websocket::close_code>(c.code), c.reason));
      beast::flat_buffer buf;
      boost::system::error_code ec;
      a.ws->read(buf, ec);
    }});
    auto rig = Rig(&agent);
    std::string ticket = Ticket(*rig, "close");
    Browser b(rig->port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(Hello(ticket));
    EXPECT_EQ(b.WaitClose(), std::make_pair(c.wantCode, std::string(c.wantReason)));
  }
}

// Whichever side breaks the frame rules, the browser gets 4500 internal and the counter for that
// direction rises by one. A text message is refused even when its first byte is a valid type.
TEST_F(RelaySession, FramesOutsideTheTablesEndTheSession) {
  struct Case {
    const char* name;
    bool fromBrowser;
    std::function<void(Browser&)> browserSends;
    std::string deviceSends;
    const char* dir;
    bool deviceSendsText = false;
  } cases[] = {
      {"browser close frame", true, [](Browser& b) { b.SendBinary(Frame('C', "")); }, "", "to_device"},
      {"browser text", true, [](Browser& b) { b.SendText("I"); }, "", "to_device"},
      {"browser text, invalid UTF-8", true, [](Browser& b) { b.SendText("I\xff\xfe"); }, "", "to_device"},
      {"browser empty message", true, [](Browser& b) { b.SendBinary(""); }, "", "to_device"},
      {"browser hello again", true, [](Browser& b) { b.SendBinary(Hello("x")); }, "", "to_device"},
      {"device input frame", false, nullptr, Frame('I', "x"), "to_browser"},
      {"device local frame", false, nullptr, Frame('k', "{}"), "to_browser"},
      {"device text", false, nullptr, Frame('O', "x"), "to_browser", true},
      {"device text, invalid UTF-8", false, nullptr, "O\xff\xfe", "to_browser", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> deviceSawClose{0};
    ScriptedAgent agent({.run = [&](AgentConn& a) {
      if (!c.deviceSends.empty()) {
        a.ws->binary(!c.deviceSendsText);
        a.ws->write(asio::buffer(c.deviceSends));
      }
      beast::flat_buffer buf;
      boost::system::error_code ec;
      a.ws->read(buf, ec);
      if (ec == websocket::error::closed) deviceSawClose = a.ws->reason().code;
    }});
    auto rig = Rig(&agent);
    double bad = MetricValue(std::string("vpn_velmor_devterm_bad_frame_total{dir=\"") + c.dir + "\"}");
    std::string ticket = Ticket(*rig, "bad");
    Browser b(rig->port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(Hello(ticket));
    if (c.browserSends) {
      // The attach request shows that the hello was accepted and the device dialed. A frame sent
      // earlier could still meet the session's setup instead of the frame check.
      for (int i = 0; i < 200 && agent.Requests().empty(); i++) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);  // let the pump start
      c.browserSends(b);
    }
    EXPECT_EQ(b.WaitClose(), std::make_pair(4500, std::string("internal")));
    EXPECT_EQ(MetricValue(std::string("vpn_velmor_devterm_bad_frame_total{dir=\"") + c.dir + "\"}"), bad + 1);
    // The script's thread may still be waiting for its close when the browser has its own. A fault
    // of the browser is no fault of the device, which sees a normal 1000.
    for (int i = 0; i < 200 && c.fromBrowser && deviceSawClose == 0; i++) std::this_thread::sleep_for(10ms);
    if (c.fromBrowser) {
      EXPECT_EQ(deviceSawClose.load(), 1000);
    }
  }
}

// A device missing from the peer set is waited for. In the first part it appears 300 ms into a 2 s
// wait and the session goes on; in the second it never does, and the rig's 300 ms run out.
TEST_F(RelaySession, WaitsForThePeerThenGivesUp) {
  ScriptedAgent agent({.run = [](AgentConn& a) {
    a.ws->close(websocket::close_code::normal);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    a.ws->read(buf, ec);
  }});
  {
    auto rig = Rig(&agent, [](RelayConfig& c) { c.PeerWait = 2s; });
    rig->peers->peers.clear();
    std::string ticket = Ticket(*rig, "late");
    Browser b(rig->port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(Hello(ticket));
    std::this_thread::sleep_for(300ms);
    rig->peers->Set("dev-1", "fd7a::7");
    EXPECT_EQ(b.WaitClose(), std::make_pair(1000, std::string("exited")));
    std::lock_guard l(rig->dialer->mu);
    // An IPv6 address is put in brackets so that the port stays distinct.
    EXPECT_EQ(rig->dialer->dialed, std::vector<std::string>{"[fd7a::7]:7690"});
  }
  auto rig = Rig(&agent);
  rig->peers->peers.clear();
  std::string ticket = Ticket(*rig, "never");
  base::LogCapture logs;
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  EXPECT_EQ(b.WaitClose(), std::make_pair(4004, std::string("relay_device_unreachable")));
  EXPECT_TRUE(logs.Contains("stage=not_in_peer_set dev=\"dev-1\""));
}

// Failures to reach the device and refusals by its agent both end in a close logged as
// stage=device. A refusal category in the agent's JSON is passed on; exited is no refusal, so it
// becomes internal, as do a body that is not JSON and an empty one.
TEST_F(RelaySession, DialAndAgentRefusals) {
  struct Case {
    const char* name;
    std::string refusal;  // node refusal reason
    // One body adds 9 << 20 = 9437184 spaces after the object: the category at its front still
    // counts.
    std::optional<std::pair<int, std::string>> agentRefuse;
    bool selectSubprotocol;
    bool closedPort;
    int code;
    const char* reason;
  } cases[] = {
      {"node refuses the port", "port", {}, true, false, 4500, "internal"},
      {"tunnel down", "tunnel_down", {}, true, false, 4004, "relay_device_unreachable"},
      {"nothing listening", "", {}, true, true, 4004, "relay_device_unreachable"},
      {"agent: slots full", "", std::pair{403, std::string(R"({"category": "slots_full"})")}, true, false, 4008,
       "slots_full"},
      {"agent: exited is no refusal", "", std::pair{403, std::string(R"({"category":"exited"})")}, true, false, 4500,
       "internal"},
      {"agent: category before a long body", "",
       std::pair{403, std::string(R"({"category":"slots_full"})") + std::string(9 << 20, ' ')}, true, false, 4008,
       "slots_full"},
      {"agent: not JSON", "", std::pair{500, std::string("oops")}, true, false, 4500, "internal"},
      {"agent: empty body", "", std::pair{404, std::string()}, true, false, 4500, "internal"},
      {"agent: no subprotocol", "", {}, false, false, 4011, "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent({.refuse = c.agentRefuse, .selectSubprotocol = c.selectSubprotocol});
    auto rig = Rig(&agent);
    rig->dialer->refusal = c.refusal;
    if (c.closedPort) {
      // Binding and dropping an acceptor gives a port where nothing listens; it replaces the
      // agent's port that Rig set.
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      rig->dialer->port = a.local_endpoint().port();
    }  // closed again here
    std::string ticket = Ticket(*rig, "dial");
    base::LogCapture logs;
    Browser b(rig->port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(Hello(ticket));
    EXPECT_EQ(b.WaitClose(), std::make_pair(c.code, std::string(c.reason)));
    EXPECT_TRUE(logs.Contains(std::string("reject category=") + c.reason + " stage=device dev=\"dev-1\""));
    if (!c.refusal.empty()) {
      EXPECT_TRUE(logs.Contains("velmor relay: dial refused reason=\"" + c.refusal +
                                "\" vip=100.64.0.7 (+0 suppressed)"));
    }
  }
}

// Both legs are pinged on the same ticks. The device answers none, and its third unanswered
// ping fails at the fourth tick: the browser, answering all of its own, has seen three or four
// pings by then, however late the ticks come.
TEST_F(RelaySession, UnansweredPingsEndTheSession) {
  std::atomic<bool> release{false};
  ScriptedAgent agent({.run = [&](AgentConn& a) {
    a.ws->binary(true);
    a.ws->write(asio::buffer(Frame('W', "{}")));
    // Without reads no pong is sent. The bound of about 10 s lets the script end even if the test
    // returns before `release` is set.
    for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(10ms);  // never reads
  }});
  auto rig = Rig(&agent, [](RelayConfig& c) { c.PingInterval = 100ms; });
  std::string ticket = Ticket(*rig, "ping");
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  EXPECT_EQ(b.Read(), Frame('W', "{}"));
  EXPECT_EQ(b.WaitClose(), std::make_pair(4004, std::string("relay_device_unreachable")));
  EXPECT_GE(b.pings, 3);
  EXPECT_LE(b.pings, 4);
  release = true;
}

// A peer cannot answer a ping in the middle of a frame, so a big message on a slow link (a paste
// from a phone) holds its pong back for as long as the message takes: a leg that keeps
// delivering bytes is alive, however many rounds go by without a pong.
TEST_F(RelaySession, PeerInTheMiddleOfASlowMessageIsNotGivenUpOn) {
  std::atomic<bool> release{false};
  ScriptedAgent agent({.run = [&](AgentConn& a) {
    a.ws->binary(true);
    a.ws->write(asio::buffer(Frame('W', "{}")));
    beast::flat_buffer buf;
    boost::system::error_code ec;
    // The read returns only with the whole message, so the size sent back shows that all of it
    // arrived.
    a.ws->read(buf, ec);
    if (!ec) a.ws->write(asio::buffer(Frame('O', std::to_string(buf.size()))), ec);
    while (!ec && !release) a.ws->read(buf, ec);
  }});
  auto rig = Rig(&agent, [](RelayConfig& c) { c.PingInterval = 100ms; });
  std::string ticket = Ticket(*rig, "slow-paste");
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  EXPECT_EQ(b.Read(), Frame('W', "{}"));
  // Ten ping intervals for one message, a little of it every tenth of an interval.
  std::string paste = Frame('I', std::string(100 * 1024 - 1, 'x'));
  // 100 pieces of 1 KiB, 10 ms apart, take about a second: well past the four ticks that end a
  // silent leg in the test above.
  b.SendBinarySlowly(paste, 1024, 10ms);
  EXPECT_EQ(b.Read(), Frame('O', std::to_string(paste.size())));
  EXPECT_EQ(rig->relay->OpenSessions(), 1u);
  release = true;
}

// The stall tests tell a session that ends from one held until the kernel gives up on its socket
// (many minutes): bounds this generous hold on a loaded machine under a sanitizer, where a 3 s
// bound did not, and a session that ends returns at once.
constexpr auto kStalledSessionEnds = 20s;

// Waits up to `limit` for the relay to have no session left.
bool SessionsEndWithin(const RelayRig& rig, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (rig.relay->OpenSessions() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A peer that stops reading while the relay writes to it stalls that write, and every later ping
// and close on the same leg would wait behind it; meanwhile the other leg's reader waits for the
// stalled one, so the other peer's pongs go unread. The stalled leg is the one given up on, and
// the other is closed normally.
TEST_F(RelaySession, BrowserThatStopsReadingWhileOutputFlowsIsDropped) {
  std::atomic<int> deviceClose{0};
  ScriptedAgent agent({.run = [&](AgentConn& a) {
    a.ws->binary(true);
    a.ws->write(asio::buffer(Frame('W', "{}")));
    std::string out = Frame('O', std::string(1 << 20, 'x'));
    boost::system::error_code ec;
    // 64 MiB is meant to exceed what the buffers on the way take, so the writes stall once the
    // browser stops reading; an error ends the loop if the relay drops the leg.
    for (int i = 0; i < 64 && !ec; i++) a.ws->write(asio::buffer(out), ec);  // answers no ping meanwhile
    beast::flat_buffer buf;
    while (!ec) a.ws->read(buf, ec), buf.clear();
    if (ec == websocket::error::closed) deviceClose = a.ws->reason().code;
  }});
  auto rig = Rig(&agent, [](RelayConfig& c) { c.PingInterval = 60ms; });
  std::string ticket = Ticket(*rig, "stall-browser");
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  EXPECT_EQ(b.Read(), Frame('W', "{}"));
  // The browser reads nothing more, so it answers no ping either.
  EXPECT_TRUE(SessionsEndWithin(*rig, kStalledSessionEnds));
  EXPECT_EQ(b.WaitClose().first, -1);  // dropped: whatever it had not read, then no close frame
  // The script first has to get out of its writes, so the close code may come late.
  for (int i = 0; i < 2000 && deviceClose == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(deviceClose.load(), 1000);
}

TEST_F(RelaySession, DeviceThatStopsReadingWhileInputFlowsIsGivenUpOn) {
  std::atomic<bool> release{false};
  ScriptedAgent agent({.run = [&](AgentConn& a) {
    const int small = 16 << 10;  // takes little before the relay's writes to it stall
    setsockopt(a.socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    a.ws->binary(true);
    a.ws->write(asio::buffer(Frame('W', "{}")));
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);  // reads nothing
  }});
  auto rig = Rig(&agent, [](RelayConfig& c) { c.PingInterval = 60ms; });
  std::string ticket = Ticket(*rig, "stall-device");
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  EXPECT_EQ(b.Read(), Frame('W', "{}"));
  // More input than the device's socket and the relay's send buffer towards it take; the
  // browser answers pings all along.
  std::string in = Frame('I', std::string(1 << 20, 'x'));
  auto start = std::chrono::steady_clock::now();
  // 16 messages of 1 MiB. Reading goes on during the writes, so the browser's leg stays alive and
  // the blame falls on the device: 4004.
  EXPECT_EQ(b.SendWhileReadingUntilClose(in, 16), std::make_pair(4004, std::string("relay_device_unreachable")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStalledSessionEnds);
  EXPECT_TRUE(SessionsEndWithin(*rig, kStalledSessionEnds));
  release = true;
}

TEST_F(RelaySession, BothPeersStoppingToReadStillEndTheSession) {
  ScriptedAgent agent({.run = [&](AgentConn& a) {
    a.ws->binary(true);
    std::string out = Frame('O', std::string(1 << 20, 'x'));
    boost::system::error_code ec;
    a.ws->write(asio::buffer(Frame('W', "{}")), ec);
    while (!ec) a.ws->write(asio::buffer(out), ec);  // until the relay lets go of the leg
  }});
  auto rig = Rig(&agent, [](RelayConfig& c) {
    c.PingInterval = 60ms;
    c.CloseWait = 200ms;
  });
  std::string ticket = Ticket(*rig, "stall-both");
  Browser b(rig->port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(Hello(ticket));
  EXPECT_EQ(b.Read(), Frame('W', "{}"));
  // SendBinary blocks once the buffers are full, so it needs a thread of its own. From here on
  // that thread alone uses `b`.
  std::thread input([&] {
    std::string in = Frame('I', std::string(1 << 20, 'x'));
    try {
      for (;;) b.SendBinary(in);  // until the relay lets go of the leg
    } catch (const boost::system::system_error&) {
    }
  });
  // Each leg's close waits behind its stalled write until the close wait runs out.
  EXPECT_TRUE(SessionsEndWithin(*rig, kStalledSessionEnds));
  // The session has to end first, as the thread is stuck in a write until then; it must be joined
  // before `b` goes away.
  input.join();
}

}  // namespace
}  // namespace velmor::relay::testing
