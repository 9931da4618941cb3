// The relay's audit trail and recordings, with sessions to the testbed agent's real shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json/value.hpp>

#include <cstdio>
#include <fstream>

#include "audit/recorder.h"
#include "audit/trail.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "devtermproto/frame.h"
#include "metrics/metrics.h"
#include "tests/relay/agent_server.h"
#include "velmor_test_paths.h"

namespace velmor::relay::testing {
namespace {

namespace dp = devtermproto;
using namespace std::chrono_literals;
using boost::json::object;

std::string HelloFrame(const std::string& ticket, const std::string& sid = "", uint64_t seq = 0) {
  object o{{"v", 1}, {"ticket", ticket}, {"cols", 80}, {"rows", 24}};
  if (!sid.empty()) o["resume"] = {{"sid", sid}, {"seq", seq}};
  o["client"] = {{"ua", "linux"}};
  return "H" + base::JsonEncode(o);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One browser connection's view: the frames it got, the session id and where output stands.
struct View {
  std::vector<std::string> frames;
  std::string sid;
  uint64_t end = 0;
  std::string text;  // output bytes as they came
  uint64_t bytes = 0;

  bool Take(const std::string& f) {
    frames.push_back(f);
    bytes += f.size();
    std::string_view payload = std::string_view(f).substr(1);
    if (f[0] == 'W') sid = std::string(base::JsonParseExact(payload)->at("sid").as_string());
    if (f[0] == 'S') end = *dp::ReadPosition(payload), text = std::string(payload.substr(8));
    if (f[0] == 'O') end = *dp::ReadPosition(payload) + payload.size() - 8, text += payload.substr(8);
    return true;
  }
  // Reads until `want` shows in the output; false when the connection ended first.
  bool Until(Browser& b, const std::string& want) {
    while (text.find(want) == std::string::npos) {
      auto f = b.Read();
      if (!f) return false;
      Take(*f);
    }
    return true;
  }
  // Reads until the first snapshot, when the page starts drawing.
  bool UntilSnapshot(Browser& b) {
    for (;;) {
      auto f = b.Read();
      if (!f) return false;
      Take(*f);
      if ((*f)[0] == 'S') return true;
    }
  }
  std::pair<int, std::string> UntilClose(Browser& b) {
    while (auto f = b.Read()) Take(*f);
    return {b.closeCode, b.closeReason};
  }
};

class RelayAudit : public ::testing::Test {
 public:
  static void SetUpTestSuite() { signer_ = new OpensslSigner("k1"); }
  static void TearDownTestSuite() { delete signer_; }
  static OpensslSigner* signer_;

  void SetUp() override {
    char tmpl[] = "/tmp/velmor-relay-audit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    trailPath_ = dir_ + "/audit.log";
    recordDir_ = dir_ + "/casts";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The agent that knows the signer's key, and a relay with a trail and a recorder that dials it.
  struct Setup {
    std::shared_ptr<const token::DevtermKeySet> keys = token::NewDevtermKeySet({{signer_->kid(), signer_->pub()}});
    AgentServer agent{keys};
    std::unique_ptr<RelayRig> rig;
    Setup(const std::string& trailPath, const std::string& recordDir) {
      auto trail = *audit::Trail::Open(trailPath);
      auto recorder = *audit::Recorder::Open({recordDir, 1 << 20, 1 << 24});
      rig = std::make_unique<RelayRig>([&](RelayConfig& c) {
        c.Audit = trail;
        c.Recorder = recorder;
      });
      rig->keys->keys = keys;
      rig->peers->Set("dev-1", "100.64.0.7");
      rig->dialer->port = agent.port();
    }
  };

  std::string Ticket(const RelayRig& rig, const std::string& jti, std::function<void(TicketPair&)> tweak = {}) {
    auto p = MakeClaims(rig.now.load(), "relay-1", "dev-1", jti);
    if (tweak) tweak(p);
    return SignPair(*signer_, p);
  }

  // The trail's lines once there are `n` (or whatever there is after a few seconds).
  std::vector<object> Lines(std::size_t n) {
    std::vector<object> out;
    for (int i = 0; i < 500; i++) {
      out.clear();
      std::ifstream in(trailPath_);
      for (std::string line; std::getline(in, line);) {
        auto v = base::JsonParseExact(line);
        EXPECT_TRUE(v.ok() && v->is_object()) << line;
        if (v.ok() && v->is_object()) out.push_back(v->get_object());
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  std::string dir_, trailPath_, recordDir_;
};
OpensslSigner* RelayAudit::signer_ = nullptr;

std::string Str(const object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string("<missing " + std::string(key) + ">");
}
int64_t Int(const object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && (v->is_int64() || v->is_uint64()) ? v->to_number<int64_t>() : -1;
}

double Metric(const std::string& series) { return MetricValue(series); }

// A session opens and ends with one line each, carrying who, where from, what and how it
// ended; nothing of the ticket appears, nor typed input, in the trail or the recording.
TEST_F(RelayAudit, OpenedAndEndedLinesWithoutSecrets) {
  Setup s(trailPath_, recordDir_);
  RelayRig& rig = *s.rig;
  std::string deviceTicket;
  const std::string ticket = Ticket(rig, "jti-audit-1", [&](TicketPair& p) {
    p.open["remark"] = "TICKET-REMARK-MARKER";
    deviceTicket = signer_->Sign(p.device);
  });
  const double opened = Metric("vpn_velmor_devterm_sessions_opened_total{kind=\"new\"}");
  const double exited = Metric("vpn_velmor_devterm_sessions_ended_total{category=\"exited\"}");
  const double durations = Metric("vpn_velmor_devterm_session_duration_seconds_count");

  Browser b(rig.port);
  b.forwardedFor = "203.0.113.9";
  ASSERT_TRUE(b.Open());
  b.SendBinary(HelloFrame(ticket));
  View v;
  uint64_t sentBytes = 0, sentFrames = 0;
  auto type = [&](const std::string& text) {
    auto f = dp::MakeFrame('I', text);
    b.SendBinary(f);
    sentBytes += f.size();
    sentFrames++;
  };
  ASSERT_TRUE(v.UntilSnapshot(b)) << b.closeCode << " " << b.closeReason;
  // The typed secret is read without echo: the screen never shows it.
  type("stty -echo; echo ready-$((1+1)); read x; stty echo; echo got-${#x}\n");
  ASSERT_TRUE(v.Until(b, "ready-2"));
  type("INPUT-MARKER-2718\n");
  ASSERT_TRUE(v.Until(b, "got-17"));
  type("exit 3\n");
  EXPECT_EQ(v.UntilClose(b), std::make_pair(1000, std::string("exited")));

  auto lines = Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  const object& o = lines[0];
  const object& e = lines[1];
  EXPECT_EQ(Str(o, "event"), "opened");
  EXPECT_EQ(Str(o, "mode"), "relay");
  EXPECT_EQ(Str(o, "relay"), "relay-1");
  EXPECT_EQ(Str(o, "device"), "dev-1");
  EXPECT_EQ(Int(o, "slot"), 1);
  EXPECT_EQ(Str(o, "viewer"), "alice");
  EXPECT_EQ(Str(o, "role"), "owner");
  EXPECT_EQ(Str(o, "client"), "203.0.113.9");
  EXPECT_EQ(Str(o, "ua"), "linux");
  EXPECT_EQ(Str(o, "sid"), v.sid);
  EXPECT_EQ(o.at("resumed"), false);
  EXPECT_EQ(Str(o, "recording"), audit::RecordingName("dev-1", v.sid));
  EXPECT_EQ(Str(o, "session").size(), 16u);
  EXPECT_EQ(Str(o, "time").size(), 24u);

  EXPECT_EQ(Str(e, "event"), "ended");
  EXPECT_EQ(Str(e, "session"), Str(o, "session"));
  EXPECT_EQ(Str(e, "sid"), v.sid);
  EXPECT_EQ(Str(e, "category"), "exited");
  EXPECT_EQ(Int(e, "code"), 1000);
  EXPECT_EQ(Str(e, "ended_by"), "device");
  EXPECT_EQ(Int(e, "bytes_to_device"), static_cast<int64_t>(sentBytes));
  EXPECT_EQ(Int(e, "frames_to_device"), static_cast<int64_t>(sentFrames));
  EXPECT_EQ(Int(e, "bytes_to_browser"), static_cast<int64_t>(v.bytes));
  EXPECT_EQ(Int(e, "frames_to_browser"), static_cast<int64_t>(v.frames.size()));
  EXPECT_GE(e.at("duration_s").to_number<double>(), 0.0);
  EXPECT_EQ(Str(e, "recording"), Str(o, "recording"));

  const std::string trail = Slurp(trailPath_);
  const std::string recording = Slurp(recordDir_ + "/" + Str(o, "recording"));
  EXPECT_NE(recording.find("got-17"), std::string::npos);
  for (const std::string& secret : {ticket, deviceTicket, ticket.substr(ticket.rfind('.') + 1),
                                    std::string("TICKET-REMARK-MARKER"), std::string("jti-audit-1"),
                                    std::string("INPUT-MARKER")}) {
    EXPECT_EQ(trail.find(secret), std::string::npos) << secret;
    EXPECT_EQ(recording.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(Metric("vpn_velmor_devterm_sessions_opened_total{kind=\"new\"}"), opened + 1);
  EXPECT_EQ(Metric("vpn_velmor_devterm_sessions_ended_total{category=\"exited\"}"), exited + 1);
  EXPECT_EQ(Metric("vpn_velmor_devterm_session_duration_seconds_count"), durations + 1);
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    std::ofstream(dir_ + "/metrics.txt") << metrics::Registry::Default().Gather();
    EXPECT_EQ(std::system(("promtool check metrics < " + dir_ + "/metrics.txt >/dev/null 2>&1").c_str()), 0);
  }
}

// A second tab on the same slot takes the session over: the first connection's takeover line
// names the second connection, and both show the same device session.
TEST_F(RelayAudit, TakeoverNamesTheNewConnection) {
  Setup s(trailPath_, recordDir_);
  RelayRig& rig = *s.rig;
  // Signed before the sockets open: signing runs openssl, which may be slow on a busy machine.
  const std::string t1 = Ticket(rig, "t1"), t2 = Ticket(rig, "t2");
  Browser first(rig.port);
  ASSERT_TRUE(first.Open());
  first.SendBinary(HelloFrame(t1));
  View v1;
  ASSERT_TRUE(v1.UntilSnapshot(first)) << first.closeCode << " " << first.closeReason;

  Browser second(rig.port);
  ASSERT_TRUE(second.Open());
  second.SendBinary(HelloFrame(t2));
  EXPECT_EQ(v1.UntilClose(first), std::make_pair(4009, std::string("taken_over")));
  View v2;
  ASSERT_TRUE(v2.UntilSnapshot(second)) << second.closeCode << " " << second.closeReason;
  second.SendBinary(dp::MakeFrame('I', "exit\n"));
  EXPECT_EQ(v2.UntilClose(second).first, 1000);

  auto lines = Lines(5);
  ASSERT_EQ(lines.size(), 5u);
  std::map<std::string, std::vector<object>> bySession;
  for (const auto& l : lines) bySession[Str(l, "session")].push_back(l);
  ASSERT_EQ(bySession.size(), 2u);
  const std::string a = Str(lines[0], "session");
  const auto& linesA = bySession[a];
  std::string b;
  for (const auto& [id, _] : bySession) {
    if (id != a) b = id;
  }
  ASSERT_EQ(linesA.size(), 3u);
  EXPECT_EQ(Str(linesA[0], "event"), "opened");
  EXPECT_EQ(Str(linesA[1], "event"), "taken_over");
  EXPECT_EQ(Str(linesA[1], "by"), b);
  EXPECT_EQ(Str(linesA[1], "sid"), v1.sid);
  EXPECT_EQ(Str(linesA[2], "event"), "ended");
  EXPECT_EQ(Str(linesA[2], "category"), "taken_over");
  EXPECT_EQ(Int(linesA[2], "code"), 4009);
  EXPECT_EQ(Str(linesA[2], "ended_by"), "device");
  ASSERT_EQ(bySession[b].size(), 2u);
  EXPECT_EQ(Str(bySession[b][0], "sid"), v1.sid);  // the same device session
  EXPECT_EQ(Str(bySession[b][0], "recording"), Str(linesA[0], "recording"));
  EXPECT_EQ(Str(bySession[b][1], "category"), "exited");
}

// Sessions refused before relaying have their reject line and nothing in the trail.
TEST_F(RelayAudit, RefusedSessionsWriteNothing) {
  Setup s(trailPath_, recordDir_);
  RelayRig& rig = *s.rig;
  base::LogCapture logs;
  {
    Browser b(rig.port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(HelloFrame("a.b.c"));
    EXPECT_EQ(b.WaitClose().first, 4001);
  }
  {
    rig.dialer->refusal = "tunnel_down";
    const std::string ticket = Ticket(rig, "refused");
    Browser b(rig.port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(HelloFrame(ticket));
    EXPECT_EQ(b.WaitClose().first, 4004);
  }
  EXPECT_TRUE(logs.Contains("reject category=ticket_invalid stage=ticket"));
  EXPECT_TRUE(logs.Contains("reject category=relay_device_unreachable stage=device"));
  EXPECT_EQ(Slurp(trailPath_), "");
}

#if defined(VELMOR_NODE) && defined(VELMOR_XTERM_JS)
// A recording replays to the screen the page showed: a character split across frames, a
// dropped connection resumed on a new one (appending to the same file), and scrolling output,
// rendered by the page's terminal emulator from the browser's frames and from the recording.
TEST_F(RelayAudit, RecordingReplaysToTheScreenThePageShowed) {
  Setup s(trailPath_, recordDir_);
  RelayRig& rig = *s.rig;
  std::ofstream frames(dir_ + "/frames.jsonl");
  auto keep = [&frames](const View& v) {
    frames << R"({"connection":true})" << "\n";
    for (const auto& f : v.frames) frames << base::JsonEncode(object{{"frame", base::Base64Encode(f)}}) << "\n";
  };
  const std::string r1 = Ticket(rig, "r1"), r2 = Ticket(rig, "r2");  // (before any socket opens)
  View first;
  {
    Browser b(rig.port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(HelloFrame(r1));
    ASSERT_TRUE(first.UntilSnapshot(b)) << b.closeCode << " " << b.closeReason;
    // 中 (e4 b8 ad) leaves the shell in two pieces, so it crosses a frame boundary.
    b.SendBinary(dp::MakeFrame('I', "printf '\\344\\270'; sleep 0.3; printf '\\255\\346\\226\\207-%s\\n' $((6*7))\n"));
    ASSERT_TRUE(first.Until(b, "\xe4\xb8\xad\xe6\x96\x87-42"));
  }  // the browser goes away without a close
  keep(first);
  View second;
  Browser b(rig.port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(HelloFrame(r2, first.sid, first.end));
  ASSERT_TRUE(second.Until(b, "42"));
  EXPECT_EQ(second.sid, first.sid);
  b.SendBinary(dp::MakeFrame('I', "seq 1 30; printf 'end-%s\\n' $((2*21))\n"));
  ASSERT_TRUE(second.Until(b, "end-42"));
  b.SendBinary(dp::MakeFrame('I', "exit\n"));
  second.UntilClose(b);
  keep(second);
  frames.close();

  auto lines = Lines(4);  // (the first connection may also have been taken over by the second)
  ASSERT_GE(lines.size(), 4u);
  std::vector<object> opened;
  for (const auto& l : lines) {
    if (Str(l, "event") == "opened") opened.push_back(l);
  }
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].at("resumed"), false);
  EXPECT_EQ(opened[1].at("resumed"), true);
  const std::string cast = recordDir_ + "/" + Str(opened[0], "recording");
  EXPECT_EQ(Str(opened[1], "recording"), Str(opened[0], "recording"));
  const std::string out = dir_ + "/screens.json";
  const std::string cmd = std::string(VELMOR_NODE) + " " + VELMOR_TEST_SOURCE_DIR + "/tests/relay/screen.cjs " +
                          VELMOR_XTERM_JS + " " + dir_ + "/frames.jsonl " + cast + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto screens = base::JsonParseExact(Slurp(out));
  ASSERT_TRUE(screens.ok());
  const auto& page = screens->at("page").as_array();
  const auto& replay = screens->at("replay").as_array();
  EXPECT_EQ(page, replay) << base::JsonEncode(*screens);
  std::string shown;
  for (const auto& row : page) shown += std::string(row.as_string()) + "\n";
  EXPECT_NE(shown.find("end-42"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n30\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos) << shown;  // no replacement character
  std::string text = Slurp(cast);
  EXPECT_NE(text.find("\xe4\xb8\xad\xe6\x96\x87-42"), std::string::npos);  // whole, not \ufffd
  EXPECT_EQ(text.rfind("\n{"), std::string::npos);  // one header: both connections appended
}
#endif

}  // namespace
}  // namespace velmor::relay::testing
