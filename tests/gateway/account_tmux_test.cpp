#include "gateway/account_tmux.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "harness.h"

namespace velmor::gateway {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/velmor-tmux-XXXXXX";
  std::string d = mkdtemp(tmpl);
  chmod(d.c_str(), 0755);
  return d;
}

void Touch(const std::string& path, uid_t uid, gid_t gid) {
  std::string dir = path.substr(0, path.rfind('/'));
  (void)std::system(("mkdir -p " + dir).c_str());
  std::ofstream(path).put('x');
  (void)chown(path.c_str(), uid, gid);
}

TEST(AccountTmuxParse, SessionLinesAndBenignOutputs) {
  auto s = parseHostSessions("  web-x 1 abc\nmain 0 5 6\nweb-y 0 200 150\nweb-z 0 9999 x\nweb-short 1\n", 1000);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Name, "web-x");
  EXPECT_TRUE(s[0].Attached);
  EXPECT_EQ(s[0].IdleSeconds, 1000);  // activity not a number: counted from 0
  EXPECT_EQ(s[1].IdleSeconds, 800);
  EXPECT_EQ(s[1].CreatedUnix, 150);
  EXPECT_FALSE(s[1].Attached);
  EXPECT_EQ(s[2].IdleSeconds, 0);  // activity in the future
  EXPECT_EQ(s[2].CreatedUnix, 0);
  EXPECT_EQ(parseWebtermSessions("web-a 0 10", 15), (std::vector<Session>{{"web-a", false, 5}}));

  EXPECT_TRUE(benignTmuxListEmpty("no server running on /tmp/tmux-0/x\n"));
  EXPECT_TRUE(benignTmuxListEmpty("error connecting to /x (No such file or directory)"));
  EXPECT_FALSE(benignTmuxListEmpty("error connecting to /x (Permission denied)"));
  EXPECT_TRUE(benignTmuxKillGone("can't find session: web-x\n"));
  EXPECT_TRUE(benignTmuxKillGone("no server running on /x"));
  EXPECT_FALSE(benignTmuxKillGone("lost server"));

  uint32_t u, g;
  EXPECT_TRUE(parseDropCreds("1001", "1002", u, g));
  EXPECT_EQ(u, 1001u);
  EXPECT_FALSE(parseDropCreds("0", "1", u, g));
  EXPECT_FALSE(parseDropCreds("1", "0", u, g));
  EXPECT_FALSE(parseDropCreds("x", "1", u, g));
}

TEST(AccountTmuxDiscover, AccountTreeAndLegacySockets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give sockets other owners";
  std::string run = TempDir(), legacy = TempDir();
  Touch(run + "/wt_b/tmux-1002/wt_b", 1002, 1002);
  Touch(run + "/wt_a/tmux-1001/wt_a", 1001, 1001);
  Touch(run + "/wt_a/tmux-1001/other", 1001, 1001);  // not the account's socket name
  Touch(run + "/wt_c/tmux-0/wt_c", 0, 0);            // found; the lister skips root-owned sockets
  (void)std::system(("mkdir -p " + run + "/wt_d/tmux-5 && ln -s /etc/passwd " + run + "/wt_d/tmux-5/wt_d").c_str());
  Touch(legacy + "/tmux-1003/kalto-webterm", 1003, 1003);
  Touch(legacy + "/tmux-1004/kalto-webterm", 1004, 1004);

  auto found = discoverWebtermSockets(run, legacy + "/tmux-*/kalto-webterm", 1003);
  EXPECT_EQ(found, (std::vector<discoveredSocket>{
                       {run + "/wt_a/tmux-1001/wt_a", 1001, 1001, "account"},
                       {run + "/wt_b/tmux-1002/wt_b", 1002, 1002, "account"},
                       {run + "/wt_c/tmux-0/wt_c", 0, 0, "account"},
                       {legacy + "/tmux-1003/kalto-webterm", 1003, 1003, "legacy"},
                   }));
  EXPECT_EQ(discoverWebtermSockets(run, legacy + "/tmux-*/kalto-webterm", -2).size(), 3u);
  (void)std::system(("rm -rf " + run + " " + legacy).c_str());
}

TEST(AccountTmuxHooks, RunsAsTheOwnerWithTheRightCommand) {
  struct Call {
    uint32_t uid, gid;
    std::string dir;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  std::mutex mu;  // the listing asks its servers from several threads
  AccountTmux::Hooks h;
  h.lookup = [](const std::string& name) -> std::optional<UnixCreds> {
    if (name == "wt_team7") return UnixCreds{1007, 1008};
    return std::nullopt;
  };
  h.exec = [&](const base::Context&, uint32_t uid, uint32_t gid, const std::string& dir,
               const std::vector<std::string>& args, std::string& out) -> base::Error {
    {
      std::lock_guard l(mu);
      calls.push_back({uid, gid, dir, args});
    }
    if (args[0] == "-S" && args[1] == "/dead") {
      out = "no server running on /dead";
      return base::Error::New("exit status 1");
    }
    out = args[2] == "list-sessions" ? "web-a 0 90 80\n" : "";
    return {};
  };
  h.discover = [](const std::string&) {
    return std::vector<discoveredSocket>{{"/root", 0, 0, "account"}, {"/dead", 5, 5, "account"}, {"/s", 1007, 1008, "legacy"}};
  };
  h.lookupUser = [](uint32_t uid) { return uid == 1007 ? std::string("wt_team7") : std::string(); };
  h.nowUnix = [] { return int64_t{100}; };
  AccountTmux t("/run/w", h);
  auto ctx = base::Context::Background();

  auto listing = t.ListAllHostSessions(ctx);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->Unlisted.empty());  // a server that is gone is no failure
  const auto& all = listing->Sessions;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].OwnerUser, "wt_team7");
  EXPECT_EQ(all[0].Origin, "legacy");
  EXPECT_EQ(all[0].IdleSeconds, 10);
  ASSERT_EQ(calls.size(), 2u);  // the root-owned socket was never touched
  const auto& listed = calls[0].args[1] == "/s" ? calls[0] : calls[1];
  EXPECT_EQ(listed.args, (std::vector<std::string>{"-S", "/s", "list-sessions", "-F",
                                                   "#{session_name} #{session_attached} #{session_activity} #{session_created}"}));
  EXPECT_EQ(listed.dir, "");

  calls.clear();
  EXPECT_FALSE(t.KillBySocket(ctx, "/s", 1007, 1008, "web-a"));
  EXPECT_FALSE(t.KillBySocket(ctx, "/dead", 5, 5, "web-a"));  // server gone: success
  EXPECT_EQ(t.KillBySocket(ctx, "/s", 0, 1008, "web-a").Message(), "refusing root/invalid owner");
  EXPECT_EQ(t.KillBySocket(ctx, "/s", 1007, 1008, "main").Message(), "invalid session name");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-S", "/s", "kill-session", "-t", "=web-a"}));
  EXPECT_EQ(calls[0].uid, 1007u);
  EXPECT_EQ(calls[0].gid, 1008u);

  calls.clear();
  auto list = t.List(ctx, "Ops.Team7!");  // wt_ + "pseam7"? no: lower-case letters and digits only
  EXPECT_EQ(list.error(), ErrWebtermUnavailable);
  auto ok = t.List(ctx, "team7");
  ASSERT_TRUE(ok);
  EXPECT_EQ(calls.back().args[0], "-L");
  EXPECT_EQ(calls.back().args[1], "wt_team7");
  EXPECT_EQ(calls.back().dir, "/run/w/wt_team7");
  EXPECT_EQ(t.KillDeviceSessions(ctx, "nobody", "10.1.2.3", "d").ok(), true);
}

// Waits until `ctx` ends (at most 10 s), as a tmux client does on a server that never answers.
base::Error HangUntilDone(const base::Context& ctx) {
  auto done = std::make_shared<std::promise<void>>();
  auto reg = ctx.OnDone([done] { done->set_value(); });
  done->get_future().wait_for(std::chrono::seconds(10));
  return base::Error::New("signal: killed");
}

// Servers that never answer cost a listing one time limit in all, not one each, and each is
// reported; one owner's many such sockets (an account can plant any number) do not keep another
// owner's server from being asked.
TEST(AccountTmuxHooks, ServersThatNeverAnswerCostOneLimitAndAreReported) {
  // (A limit generous enough for threads to start on a loaded machine, under a sanitizer.)
  constexpr auto kLimit = std::chrono::seconds(2);
  constexpr std::size_t kConcurrency = 4, stuck = kConcurrency + 1;
  std::vector<discoveredSocket> socks;
  for (std::size_t i = 0; i < stuck; i++) socks.push_back({"/w/wt_a/tmux-" + std::to_string(i) + "/wt_a", 1001, 1001, "account"});
  socks.push_back({"/w/wt_b/tmux-1002/wt_b", 1002, 1002, "account"});
  socks.push_back({"/denied", 1003, 1003, "account"});
  socks.push_back({"/gone", 1004, 1004, "account"});
  std::mutex mu;
  std::size_t inFlight = 0, maxInFlight = 0;
  AccountTmux::Hooks h;
  h.exec = [&](const base::Context& ctx, uint32_t, uint32_t, const std::string&, const std::vector<std::string>& args,
               std::string& out) -> base::Error {
    const std::string& path = args[1];
    if (path == "/w/wt_b/tmux-1002/wt_b") {
      out = "web-b 1 100 50\n";
      return {};
    }
    if (path == "/denied" || path == "/gone") {
      out = path == "/gone" ? "no server running on /gone\n" : "error connecting to /denied (Permission denied)\n";
      return base::Error::New("exit status 1");
    }
    {
      std::lock_guard l(mu);
      maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    auto err = HangUntilDone(ctx);
    std::lock_guard l(mu);
    inFlight--;
    return err;
  };
  h.discover = [&](const std::string&) { return socks; };
  h.lookupUser = [](uint32_t uid) { return "u" + std::to_string(uid); };
  h.nowUnix = [] { return int64_t{100}; };
  h.limit = kLimit;
  h.concurrency = kConcurrency;
  AccountTmux t("/w", h);

  const auto start = std::chrono::steady_clock::now();
  auto listing = t.ListAllHostSessions(base::Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(listing);
  // One after another this would take one limit per stuck socket.
  EXPECT_LT(took, 2 * kLimit);
  EXPECT_EQ(maxInFlight, kConcurrency);

  ASSERT_EQ(listing->Sessions.size(), 1u);
  EXPECT_EQ(listing->Sessions[0].OwnerUser, "u1002");
  EXPECT_EQ(listing->Sessions[0].CreatedUnix, 50);
  std::vector<std::string> unlisted;
  for (const auto& u : listing->Unlisted) unlisted.push_back(u.SocketPath + " " + u.OwnerUser + ": " + u.Err.Message());
  std::vector<std::string> want;
  for (std::size_t i = 0; i < stuck; i++) {
    // All but the last of a's sockets were asked; the last never got a turn within the bound.
    want.push_back(socks[i].Path + " u1001: " + (i + 1 < stuck ? "no answer within 2s" : "not reached within 2s"));
  }
  want.push_back(R"x(/denied u1003: exit status 1: "error connecting to /denied (Permission denied)")x");
  EXPECT_EQ(unlisted, want);
}

// A client that goes away ends the listing with its error, not with a list of failed servers.
TEST(AccountTmuxHooks, ListingEndsWithTheCaller) {
  AccountTmux::Hooks h;
  h.exec = [](const base::Context& ctx, uint32_t, uint32_t, const std::string&, const std::vector<std::string>&,
              std::string&) { return HangUntilDone(ctx); };
  h.discover = [](const std::string&) {
    return std::vector<discoveredSocket>{{"/a", 1001, 1001, "account"}, {"/b", 1002, 1002, "account"}};
  };
  h.lookupUser = [](uint32_t) { return std::string(); };
  h.nowUnix = [] { return int64_t{100}; };
  AccountTmux t("/w", h);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto listing = t.ListAllHostSessions(ctx);
  canceller.join();
  EXPECT_EQ(listing.error(), base::ErrCanceled);
}

// Real users and real tmux servers, where the backend looks for them.
class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates unix users and runs tmux as them";
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux not installed";
    run_ = TempDir();
    for (const char* u : {"wt_gwtesta", "wt_gwtestb"}) {
      (void)std::system((std::string("id -u ") + u + " >/dev/null 2>&1 || useradd -M -s /bin/sh " + u).c_str());
    }
  }
  void TearDown() override {
    if (run_.empty()) return;
    for (const char* u : {"wt_gwtesta", "wt_gwtestb"}) Tmux(u, "kill-server");
    (void)std::system(("rm -rf " + run_).c_str());
  }
  // tmux as the account's user, the way the terminal command starts it; its output.
  std::string Tmux(const std::string& user, const std::string& args) {
    std::string dir = run_ + "/" + user;
    std::string cmd = "mkdir -p " + dir + " && chown " + user + " " + dir + " && setpriv --reuid=" + user + " --regid=" +
                      user + " --clear-groups env -i TMUX_TMPDIR=" + dir + " tmux -L " + user + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  std::string run_;
};

TEST_F(RealTmux, ListAndKillAcrossAccounts) {
  Tmux("wt_gwtesta", "new-session -d -s web-vip010001002003");
  Tmux("wt_gwtesta", "new-session -d -s main");
  Tmux("wt_gwtestb", "new-session -d -s web-vip010001002003");
  Tmux("wt_gwtestb", "new-session -d -s web-vip010001002003x3");
  AccountTmux t(run_, AccountTmux::ProductionHooks());
  auto ctx = base::Context::Background();
  auto listing = t.ListAllHostSessions(ctx);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->Unlisted.empty());
  const auto& all = listing->Sessions;
  std::vector<std::string> seen;
  for (const auto& s : all) {
    seen.push_back(s.OwnerUser + "/" + s.Name);
    EXPECT_EQ(s.Origin, "account");
    EXPECT_GT(s.OwnerUID, 0u);
    EXPECT_GT(s.CreatedUnix, 1'600'000'000);
    EXPECT_EQ(s.SocketPath, run_ + "/" + s.OwnerUser + "/tmux-" + std::to_string(s.OwnerUID) + "/" + s.OwnerUser);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"wt_gwtesta/web-vip010001002003", "wt_gwtestb/web-vip010001002003",
                                            "wt_gwtestb/web-vip010001002003x3"}));

  const auto& b = all[2];
  EXPECT_FALSE(t.KillBySocket(ctx, b.SocketPath, b.OwnerUID, b.OwnerGID, b.Name));
  EXPECT_FALSE(t.KillBySocket(ctx, b.SocketPath, b.OwnerUID, b.OwnerGID, b.Name));  // already gone: success
  EXPECT_EQ(t.ListAllHostSessions(ctx)->Sessions.size(), 2u);

  // Per-account operations through the account's own unix user.
  auto mine = t.List(ctx, "gwtesta");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].Name, "web-vip010001002003");
  EXPECT_FALSE(t.KillDeviceSessions(ctx, "gwtestb", "10.1.2.3", "dev"));
  EXPECT_EQ(t.ListAllHostSessions(ctx)->Sessions.size(), 1u);
  EXPECT_FALSE(t.Kill(ctx, "gwtesta", "web-vip010001002003"));
  EXPECT_TRUE(t.ListAllHostSessions(ctx)->Sessions.empty());
  // No server left for b: listing is empty, not an error.
  auto none = t.List(ctx, "gwtestb");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

// What an account can do to its own servers: stop one (SIGSTOP), and plant sockets in its run
// directory that accept and never answer. Every management call still spends one time limit,
// not one per such socket; each is logged, and a kill that may have missed a session says so.
TEST_F(RealTmux, ServersThatNeverAnswerNeitherStallTheAPINorHideFailedKills) {
  // (Generous enough for a live server to answer on a loaded machine, under a sanitizer.)
  constexpr auto kLimit = std::chrono::seconds(3);
  Tmux("wt_gwtesta", "new-session -d -s web-x");
  Tmux("wt_gwtestb", "new-session -d -s web-x");
  const pid_t server = std::atoi(Tmux("wt_gwtesta", "display-message -p '#{pid}'").c_str());
  ASSERT_GT(server, 1);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server};
  passwd* a = getpwnam("wt_gwtesta");
  ASSERT_NE(a, nullptr);
  const uid_t uid = a->pw_uid;
  const gid_t gid = a->pw_gid;
  std::vector<std::string> stuck{run_ + "/wt_gwtesta/tmux-" + std::to_string(uid) + "/wt_gwtesta"};
  std::vector<int> planted;
  for (int i = 1; i <= 3; i++) {
    std::string dir = run_ + "/wt_gwtesta/tmux-9" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/wt_gwtesta";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    planted.push_back(fd);
    stuck.push_back(path);
  }

  auto hooks = AccountTmux::ProductionHooks();
  hooks.limit = kLimit;
  testing::Harness::Options opts;
  opts.sessions = std::make_shared<AccountTmux>(run_, hooks);
  testing::Harness h(opts);
  base::LogCapture logs;
  const std::vector<std::pair<std::string, std::string>> bearer{{"Authorization", h.Bearer()}};
  // One limit for the whole call; one after another, the four sockets would take four.
  auto timed = [&](const std::string& method, const std::string& path, const std::string& body) {
    const auto start = std::chrono::steady_clock::now();
    auto r = h.Do(method, path, bearer, body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kLimit) << path << " " << body;
    return std::to_string(r.status) + " " + r.body;
  };

  auto list = timed("GET", "/api/sessions", "");
  EXPECT_NE(list.find(R"("Name":"web-x","Attached":false)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("OwnerUser":"wt_gwtestb")"), std::string::npos) << list;
  EXPECT_EQ(list.find("wt_gwtesta"), std::string::npos) << list;
  std::sort(stuck.begin(), stuck.end());
  std::vector<std::string> want;
  for (const auto& path : stuck) want.push_back("velmor: list sessions socket \"" + path + "\" failed: no answer within 3s");
  EXPECT_EQ(logs.Lines(), want);

  // a's session may be on any of a's sockets; b's is gone, and a's sockets cannot hold b's.
  EXPECT_EQ(timed("POST", "/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_gwtesta"})"), "500 kill incomplete\n");
  EXPECT_TRUE(logs.Contains(R"(velmor: kill-owned "web-x" owner "wt_gwtesta" incomplete: 0 kill(s) failed, 4 server(s))"));
  EXPECT_EQ(timed("POST", "/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_gwtestb"})"),
            R"(200 {"ok":true,"scope":"owner"})");

  // Once a's server runs again and the planted sockets are closed, the kill goes through.
  for (int fd : planted) close(fd);
  kill(server, SIGCONT);
  logs.Clear();
  EXPECT_EQ(timed("POST", "/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_gwtesta"})"),
            R"(200 {"ok":true,"scope":"owner"})");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
  EXPECT_EQ(timed("GET", "/api/sessions", ""), "200 []\n");
}

TEST(RunAs, TimeLimitKillsAndReportsExit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string out;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(RunAs(ctx, 65534, 65534, "sleep", {"5"}, {}, out).Message(), "signal: killed");
  EXPECT_EQ(RunAs(base::Context::Background(), 65534, 65534, "sh", {"-c", "id -u; echo err >&2; exit 3"}, {}, out).Message(),
            "exit status 3");
  EXPECT_EQ(out, "65534\nerr\n");
  EXPECT_FALSE(RunAs(base::Context::Background(), 65534, 65534, "sh", {"-c", "test -z \"$HOME\" && echo $X"}, {"X=1"}, out));
  EXPECT_EQ(out, "1\n");
}

// The gateway's own descriptors (listeners, connections) are not close-on-exec; none reaches the
// program. And the output ends with the program even when something it started, or handed its
// output to, keeps the pipe open (a tmux server on a socket the account controls can).
TEST(RunAs, ProgramGetsNoDescriptorOfOursAndItsHeirsAreNotWaitedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  int inherited = socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC, as Asio opens them
  ASSERT_GE(inherited, 3);
  std::string out;
  auto probe = "test -e /proc/self/fd/" + std::to_string(inherited) + " && echo open || echo closed";
  EXPECT_FALSE(RunAs(base::Context::Background(), 65534, 65534, "sh", {"-c", probe}, {}, out));
  EXPECT_EQ(out, "closed\n");
  close(inherited);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunAs(base::Context::Background(), 65534, 65534, "sh", {"-c", "sleep 30 & echo $!"}, {}, out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const int heir = std::atoi(out.c_str());
  ASSERT_GT(heir, 0) << out;
  kill(heir, SIGKILL);
}

}  // namespace
}  // namespace velmor::gateway
