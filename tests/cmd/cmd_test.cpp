// The velmor binary as a process: exit statuses, start-up checks in order, warnings, signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmor_test_paths.h"

namespace {

// status stays -1 if the pipe cannot be made. Otherwise it is the exit code, or 128 plus the
// signal number for a process ended by a signal, so SIGKILL gives 137.
struct Outcome {
  int status = -1;
  std::string err;
};

std::string Binary() {
  const char* b = std::getenv("VELMOR_BUILD_DIR");
  return std::string(b ? b : VELMOR_TEST_BUILD_DIR) + "/src/cmd/velmor";
}

// Runs velmor with exactly `env`; when `stop_after` appears on stderr, sends SIGTERM.
Outcome RunVelmor(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& stop_after = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard error goes into the pipe; standard output stays the one the test itself has.
    dup2(fds[1], 2);
    close(fds[0]);
    std::vector<std::string> a = {Binary()};
    a.insert(a.end(), args.begin(), args.end());
    // These arrays point into the strings of a and e, so each string list must be complete before
    // its pointers are taken: a later push_back could move the strings. execve needs the null at
    // the end of both.
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    // execve passes this list alone, so variables set for the test run cannot leak into the
    // process and change a result.
    e.push_back("PATH=/usr/bin:/bin");
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and the buffered output that the
    // child inherited from the test, and 127 shows up as an unexpected status.
    _exit(127);
  }
  // The parent has to drop its own write end, or read would never report end of file after the
  // child exits.
  close(fds[1]);
  Outcome o;
  bool signalled = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // Each turn waits only for what is left of the 20 seconds, so a process that keeps logging
    // cannot stretch the limit.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check above, which decides
    // whether to give up.
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    o.err.append(buf, static_cast<std::size_t>(n));
    // Searches all the text so far, because one read may end in the middle of stop_after.
    // signalled makes sure that SIGTERM is sent once, though the text stays in the buffer on later
    // turns.
    if (!signalled && !stop_after.empty() && o.err.find(stop_after) != std::string::npos) {
      signalled = true;
      kill(pid, SIGTERM);
    }
  }
  close(fds[0]);
  int st = 0;
  // Collects the child on both ways out of the loop, so no zombie process is left and st is filled
  // in.
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

// 32 bytes is the shortest secret the start-up check accepts; a case below shows 31 being refused.
const std::string kSecret = "VELMOR_SECRET=" + std::string(32, 's');

TEST(VelmorProcess, StartupChecksInOrder) {
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string err;  // whole standard error for the error cases
  };
  // The gateway cases each leave one thing wrong, such as port 65536, one above the largest.
  // Standard error is compared whole, so an extra warning would fail a case too, and these
  // messages carry no date prefix.
  for (const auto& c : std::vector<Case>{
           {{"relay", "--listen", "x"}, {}, 1, "velmor: --coord / VELMOR_RELAY_COORD is required\n"},
           {{}, {kSecret}, 1, "velmor: --host-id / VELMOR_HOST_ID is required\n"},
           {{"--host-id", "h"}, {kSecret, "VELMOR_UPSTREAM=unix:"}, 1,
            "velmor: --upstream / VELMOR_UPSTREAM: unix: form needs a socket path (unix:/abs/path.sock)\n"},
           {{"--host-id=h", "--upstream", "unix:rel.sock"}, {kSecret}, 1,
            "velmor: --upstream / VELMOR_UPSTREAM: unix socket path must be absolute, got \"rel.sock\"\n"},
           {{"-host-id", "h", "--upstream=127.0.0.1:65536"}, {kSecret}, 1,
            "velmor: --upstream / VELMOR_UPSTREAM: want host:port (numeric port 1-65535) or unix:/abs/path.sock, got "
            "\"127.0.0.1:65536\"\n"},
           {{"--host-id", "h", "--upstream", "unix:/x.sock"}, {"VELMOR_SECRET=" + std::string(31, 's')}, 1,
            "velmor: VELMOR_SECRET must be set to a value >= 32 bytes (got 31)\n"},
           {{"--host-id", "h", "--upstream", "unix:/x.sock"}, {}, 1,
            "velmor: VELMOR_SECRET must be set to a value >= 32 bytes (got 0)\n"},
       }) {
    auto o = RunVelmor(c.args, c.env);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  auto bad = RunVelmor({"--nope"}, {});
  // A bad flag exits with 2, a failed start-up check with 1 and a request for help with 0. Both
  // the bad flag and help print the flag descriptions.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.err.find("this host's ID in coord's velmor registry (must match the ticket 'thost' claim)"), std::string::npos);
  auto help = RunVelmor({"-h"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("root of the per-account webterm socket tree"), std::string::npos);
  // A word before any flag is refused (a mistyped mode); after a flag, "relay" stays in gateway
  // mode and is ignored.
  EXPECT_EQ(RunVelmor({"rellay", "--coord", "x"}, {kSecret}).err,
            "velmor: unexpected argument \"rellay\" (gateway mode takes flags only; relay mode is \"velmor relay\")\n");
  EXPECT_EQ(RunVelmor({"--addr=x", "relay"}, {kSecret}).err, "velmor: --host-id / VELMOR_HOST_ID is required\n");
}

TEST(VelmorProcess, WarningsServeAndStopOnSigterm) {
  // Port 0 lets the system choose a free port, so runs do not collide. The empty metrics address
  // turns that listener off, which the missing "metrics serving" line confirms. SIGTERM goes out
  // once "listening on" is logged, and no --upstream is given, so the warnings show the default.
  auto o = RunVelmor({"--host-id", "h1", "--addr", "127.0.0.1:0", "--metrics-addr", "", "--coord-entry", "https://c.example/",
                "--insecure-cookie"},
               {kSecret, "VELMOR_SECRET_PREV=" + std::string(31, 'p'), "VELMOR_CREDENTIAL=old"}, "listening on");
  EXPECT_EQ(o.status, 0) << o.err;
  auto has = [&](const std::string& s) { return o.err.find(s) != std::string::npos; };
  EXPECT_TRUE(has("velmor: WARNING: --insecure-cookie is set on a browser-facing box (--coord-entry=https://c.example/)."));
  EXPECT_TRUE(has("velmor: WARNING: VELMOR_CREDENTIAL is set, but it is RETIRED (docs/operations.md §2.4)"));
  EXPECT_TRUE(has("velmor: WARNING: --upstream 127.0.0.1:7681 is the loopback-TCP shape."));
  EXPECT_TRUE(has("nothing ties port 7681 to ttyd"));
  EXPECT_TRUE(has("velmor: VELMOR_SECRET_PREV too short (31 bytes, need >= 32), ignored — rotation will NOT be seamless"));
  EXPECT_TRUE(has("velmor v0.8.4 (host=h1) listening on 127.0.0.1:0 (upstream 127.0.0.1:7681)"));
  EXPECT_TRUE(has("velmor: shutdown signal received\n"));
  EXPECT_TRUE(has("velmor: stopped\n"));
  EXPECT_FALSE(has("metrics serving"));
  // Log lines carry the date prefix; the order is fixed.
  EXPECT_LT(o.err.find("--insecure-cookie is set"), o.err.find("VELMOR_CREDENTIAL is set"));
  // find returns npos, the largest value, for missing text, so an absent later message would pass
  // these comparisons. The has checks above rule that out.
  EXPECT_LT(o.err.find("VELMOR_CREDENTIAL is set"), o.err.find("loopback-TCP shape"));
  EXPECT_LT(o.err.find("loopback-TCP shape"), o.err.find("VELMOR_SECRET_PREV too short"));
  // A log line starts with a date such as 2026/12/05, so index 4 is the slash after the year.
  EXPECT_EQ(o.err.substr(4, 1), "/");
}

TEST(VelmorProcess, InsecureCookieOnlyFromExactOne) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    bool warned;
  };
  // The variable counts only when it is exactly 1, so "true" leaves the setting off, and an
  // explicit flag beats the variable.
  for (const auto& c : std::vector<Case>{{{}, "VELMOR_INSECURE_COOKIE=true", false},
                                         {{}, "VELMOR_INSECURE_COOKIE=1", true},
                                         {{"--insecure-cookie=false"}, "VELMOR_INSECURE_COOKIE=1", false}}) {
    std::vector<std::string> args = {"--host-id", "h1", "--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0",
                                      "--upstream", "unix:/run/none.sock", "--coord-entry", "https://c/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = RunVelmor(args, {kSecret, c.env}, "listening on");
    EXPECT_EQ(o.status, 0) << o.err;
    // The warning is the visible sign of the setting that took effect, so its presence is what
    // gets compared.
    EXPECT_EQ(o.err.find("--insecure-cookie is set") != std::string::npos, c.warned) << c.env;
    EXPECT_EQ(o.err.find("loopback-TCP shape"), std::string::npos);  // unix upstream: no TCP warning
    EXPECT_NE(o.err.find("velmor: metrics serving on 127.0.0.1:0"), std::string::npos);
  }
}

TEST(VelmorProcess, AddressInUseFails) {
  // Hold a port with a first instance, then start a second on it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads it back in network
  // byte order. The holder is a plain listening socket of this test.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // s must stay open until this returns, or the port would be free again. No stop text is needed
  // because the process is expected to exit by itself.
  auto o = RunVelmor({"--host-id", "h1", "--addr", addr, "--metrics-addr", "", "--upstream", "unix:/x.sock"}, {kSecret});
  close(s);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("velmor: listen tcp " + addr + ": bind: address already in use\n"), std::string::npos) << o.err;
}

}  // namespace
