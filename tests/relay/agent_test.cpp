// The testbed device agent behind the relay: a real shell in a pseudo-terminal, positions,
// exit, resume by session id, and the agent's own refusals.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "devtermproto/frame.h"
#include "tests/relay/agent_server.h"

namespace velmor::relay::testing {
namespace {

namespace dp = devtermproto;
using namespace std::chrono_literals;

std::string HelloFrame(const std::string& ticket, const std::string& sid = "", uint64_t seq = 0) {
  boost::json::object o{{"v", 1}, {"ticket", ticket}, {"cols", 80}, {"rows", 24}};
  if (!sid.empty()) o["resume"] = {{"sid", sid}, {"seq", seq}};
  o["client"] = {{"ua", "linux"}};
  return "H" + base::JsonEncode(o);
}

// Reads the terminal stream, checking that positions follow on from each other.
struct Screen {
  std::string text;
  uint64_t end = 0;
  std::string sid;
  std::optional<int> exitCode;

  // Reads frames until `want` shows up in the output, or with `untilExit` until the exit frame.
  bool ReadUntil(Browser& b, const std::string& want, bool untilExit = false) {
    while (untilExit ? !exitCode.has_value() : text.find(want) == std::string::npos) {
      auto f = b.Read();
      if (!f) return false;
      EXPECT_TRUE(dp::CheckFrame(*f).ok());
      std::string_view payload = std::string_view(*f).substr(1);
      switch ((*f)[0]) {
        case 'W': sid = std::string(base::JsonParseExact(payload)->at("sid").as_string()); break;
        case 'S':
          end = *dp::ReadPosition(payload);
          text = std::string(payload.substr(8));
          break;
        case 'O': {
          uint64_t pos = *dp::ReadPosition(payload);
          EXPECT_EQ(pos, end) << "output positions must follow on";
          text += payload.substr(8);
          end = pos + payload.size() - 8;
          break;
        }
        case 'X': exitCode = static_cast<int>(base::JsonParseExact(payload)->at("code").as_int64()); break;
        default: ADD_FAILURE() << "unexpected frame " << (*f)[0];
      }
    }
    return true;
  }
};

class AgentBehindRelay : public ::testing::Test {
 public:
  static void SetUpTestSuite() { signer_ = new OpensslSigner("k1"); }
  static void TearDownTestSuite() { delete signer_; }
  static OpensslSigner* signer_;

  // The agent that knows the signer's key, and a relay that dials it for dev-1.
  struct Setup {
    std::shared_ptr<const token::DevtermKeySet> keys = token::NewDevtermKeySet({{signer_->kid(), signer_->pub()}});
    AgentServer agent{keys};
    RelayRig rig;
    Setup() {
      rig.keys->keys = keys;
      rig.peers->Set("dev-1", "100.64.0.7");
      rig.dialer->port = agent.port();
    }
  };
};
OpensslSigner* AgentBehindRelay::signer_ = nullptr;

TEST_F(AgentBehindRelay, ShellRunsResumesAndExits) {
  Setup s;
  RelayRig& rig = s.rig;

  std::string t1 = SignPair(*signer_, MakeClaims(rig.now.load(), "relay-1", "dev-1", "a1"));
  std::string t2 = SignPair(*signer_, MakeClaims(rig.now.load(), "relay-1", "dev-1", "a2"));
  Screen first;
  {
    Browser b(rig.port);
    ASSERT_TRUE(b.Open());
    b.SendBinary(HelloFrame(t1));
    b.SendBinary(dp::MakeFrame('I', "echo one-$((40+2))\n"));
    ASSERT_TRUE(first.ReadUntil(b, "one-42"));
    EXPECT_FALSE(first.sid.empty());
  }  // the browser goes away without a close

  Browser b(rig.port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(HelloFrame(t2, first.sid, first.end));
  Screen second;
  ASSERT_TRUE(second.ReadUntil(b, "one-42"));  // the snapshot carries the earlier output
  EXPECT_EQ(second.sid, first.sid);
  EXPECT_GE(second.end, first.end);
  b.SendBinary(dp::ResizeFrame(100, 30));
  b.SendBinary(dp::MakeFrame('I', "stty size; exit 3\n"));
  ASSERT_TRUE(second.ReadUntil(b, "30 100"));
  ASSERT_TRUE(second.ReadUntil(b, "", true));
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(b.WaitClose(), std::make_pair(1000, std::string("exited")));
}

// The shell gets none of the agent's descriptors (its sockets, other sessions' terminals), and
// the session ends when the shell exits even while a job it left holds the terminal.
TEST_F(AgentBehindRelay, ShellHoldsNothingOfTheAgentAndEndsTheSession) {
  Setup s;
  RelayRig& rig = s.rig;
  Browser other(rig.port);  // another session's terminal is open in the agent meanwhile
  ASSERT_TRUE(other.Open());
  other.SendBinary(HelloFrame(SignPair(*signer_, MakeClaims(rig.now.load(), "relay-1", "dev-1", "h0"))));
  Screen otherScreen;
  ASSERT_TRUE(otherScreen.ReadUntil(other, ""));

  Browser b(rig.port);
  ASSERT_TRUE(b.Open());
  b.SendBinary(HelloFrame(SignPair(*signer_, MakeClaims(rig.now.load(), "relay-1", "dev-1", "h1"))));
  // (printf's '%s' keeps the markers out of the echoed command line.)
  b.SendBinary(dp::MakeFrame('I', "printf 'fds %s he%sld\\n' $(ls -l /proc/$$/fd | grep -c -e socket: -e ptmx) ''\n"));
  Screen screen;
  ASSERT_TRUE(screen.ReadUntil(b, " held"));
  EXPECT_NE(screen.text.find("fds 0 held"), std::string::npos) << screen.text;

  b.SendBinary(dp::MakeFrame('I', "sleep 10 & printf 'jo%sb=%s.\\n' '' $!; exit 4\n"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(screen.ReadUntil(b, "", true));
  EXPECT_EQ(screen.exitCode, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto job = screen.text.find("job=");
  ASSERT_NE(job, std::string::npos) << screen.text;
  ::kill(std::stoi(screen.text.substr(job + 4)), SIGKILL);
}

TEST_F(AgentBehindRelay, AgentRefusesWithACategoryBody) {
  auto keys = token::NewDevtermKeySet({{signer_->kid(), signer_->pub()}});
  AgentServer agent(keys);
  auto claims = MakeClaims(1'800'000'000, "relay-1", "dev-1", "r1");
  std::string dt = signer_->Sign(claims.device);
  auto other = claims.device;
  other["dev"] = "dev-2";
  auto nobody = claims.device;
  nobody["user"] = "no-such-user-here";
  nobody["role"] = "grantee";
  nobody["share"] = "s1";
  nobody["vacct"] = "bob";
  OpensslSigner stranger("k9");
  struct Case {
    std::string bearer;
    int status;
    const char* body;
  } cases[] = {
      {"Bearer " + signer_->Sign(other), 401, R"({"category":"ticket_invalid"})"},
      {"Bearer " + stranger.Sign(claims.device), 401, R"({"category":"device_not_synced"})"},
      {"Bearer " + signer_->Sign(nobody), 403, R"({"category":"user_unavailable"})"},
      {"Basic x", 401, R"({"category":"ticket_invalid"})"},
  };
  for (const auto& c : cases) {
    auto res = HttpRequest(agent.port(), http::verb::get, "/devterm/v1/attach",
                           {{"Authorization", c.bearer},
                            {"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Protocol", "kalto-devterm.v1"},
                            {"X-Devterm-Hello", "eyJ2IjoxLCJjb2xzIjo4MCwicm93cyI6MjR9"}});
    EXPECT_EQ(res.result_int(), c.status) << c.bearer;
    EXPECT_EQ(res.body(), c.body);
  }
}

}  // namespace
}  // namespace velmor::relay::testing
