// A device on the overlay, end to end on loopback with the real programs: coord, the DERP server,
// `velmor relay` on its unix socket and the device agent joined through our WireGuard engine and
// user-space stack. A terminal client opens a coord-minted ticket at the relay's /dt/ws, types
// into the device's shell and reads the echo.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "testbed/agent/overlay.h"
#include "testbed/agent/stack_rig.h"
#include "velmor_test_paths.h"

namespace velmor::testbed {
namespace {

using namespace std::chrono_literals;

class OverlayPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    stack_ = OverlayStack::Start(StackPrograms::InBuildDir(VELMOR_TEST_BUILD_DIR), err, Options());
    ASSERT_TRUE(stack_) << err;
  }
  virtual StackOptions Options() const { return {}; }

  // Registers the device and waits until the relay has it as a peer, so that the device's first
  // handshake already finds the relay ready.
  OverlayDevice Register(const std::string& id, const std::string& vip) {
    std::string err;
    auto d = stack_->AddDevice(id, vip, err);
    EXPECT_TRUE(d) << err;
    EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_relay_peers 1", 20s)) << stack_->RelayMetrics();
    return d.value_or(OverlayDevice{});
  }

  // The device's agent on the overlay (with the relay's UDP address when `direct`), once it listens.
  std::unique_ptr<ChildProcess> StartAgent(const OverlayDevice& device, bool direct = false) {
    std::string err;
    auto agent = stack_->StartOverlayAgent(device, direct, err);
    EXPECT_TRUE(agent) << err;
    return agent;
  }

  // Opens a fresh session on `device` through the relay and runs one command in its shell.
  void Echo(const OverlayDevice& device, TerminalClient& term, const std::string& word) {
    std::string err;
    auto ticket = stack_->MintOpenTicket(device.id, "alice", err);
    ASSERT_TRUE(ticket) << err;
    ASSERT_TRUE(term.OpenRelay(stack_->RelaySocket(), *ticket, err)) << err;
    ExpectEcho(term, word);
  }

  // Types a command whose output differs from the typed text, so the match is the shell's work.
  void ExpectEcho(TerminalClient& term, const std::string& word) {
    ASSERT_TRUE(term.Type("echo " + word + "-$((40+2))\n"));
    EXPECT_TRUE(term.ReadUntil(word + "-42", 20s)) << "output so far: " << term.Output() << "\nrelay log:\n"
                                                   << stack_->Relay().Log();
  }

  std::unique_ptr<OverlayStack> stack_;
};

TEST_F(OverlayPath, OverDerpAndAgainAfterTheAgentRestarts) {
  OverlayDevice dev = Register("dev-derp", "100.64.0.2");
  auto agent = StartAgent(dev);
  ASSERT_TRUE(agent);
  {
    TerminalClient term;
    Echo(dev, term, "derp");
  }

  // Same key, fresh process: the relay's tunnel session with the device is useless now.
  // (Sessions are let finish at the relay before their agent goes: at shutdown the relay gives a
  // device leg waiting on a vanished agent its full close time-out, longer than the rig waits.)
  EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 0", 10s));
  agent->Stop();
  agent = StartAgent(dev);
  ASSERT_TRUE(agent);
  TerminalClient term;
  Echo(dev, term, "again");
  term.Close();
  EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 0", 10s));
}

TEST_F(OverlayPath, DirectUdpCarriesTheSessionWithoutDerp) {
  OverlayDevice dev = Register("dev-udp", "100.64.0.3");
  auto agent = StartAgent(dev, true);
  ASSERT_TRUE(agent);
  TerminalClient term;
  Echo(dev, term, "udp");

  // With the DERP server gone, only the direct path is left in both directions.
  stack_->StopDerp();
  ExpectEcho(term, "still");
  TerminalClient second;
  Echo(dev, second, "fresh");
  term.Close();
  second.Close();
  EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 0", 10s));
}

class OverlayPathTlsDerp : public OverlayPath {
  StackOptions Options() const override { return {.derpTLS = true}; }
};

// The production shape of a DERP region: TLS, a host name the certificate names, an address to
// dial. The relay checks the server against coord's CA and the name from the region table, the
// agent against the same CA and the address it was given; the session runs over it.
TEST_F(OverlayPathTlsDerp, SessionRunsOverTlsDerp) {
  OverlayDevice dev = Register("dev-tls", "100.64.0.5");
  auto agent = StartAgent(dev);
  ASSERT_TRUE(agent);
  TerminalClient term;
  Echo(dev, term, "tls");
  EXPECT_NE(stack_->Relay().Log().find("derp: connected to 127.0.0.1:"), std::string::npos) << stack_->Relay().Log();
  EXPECT_NE(agent->Log().find("derp: connected to 127.0.0.1:"), std::string::npos) << agent->Log();
  EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 1", 10s));
}

// The exit status of `pid` once it has ended within `timeout` (128 + signal when killed), else
// nullopt. The child is left unreaped for its ChildProcess.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until `needle` shows up in the child's log (without reaping it, unlike WaitLog).
bool WaitLogged(ChildProcess& child, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child.Log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A plain HTTP request on the relay's socket whose body is sent in two parts, so that it is
// still in flight while the relay begins to stop.
class SlowRequest {
 public:
  explicit SlowRequest(const std::string& socketPath) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SlowRequest() { ::close(fd_); }

  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Waits until the server has read everything sent so far.
  bool WaitTaken(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int queued = 1; ::ioctl(fd_, SIOCOUTQ, &queued) == 0;) {
      if (queued == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Everything the server sends until it closes the connection (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What is left of the device side when the relay is told to stop.
enum class DeviceSide { kAgentRunning, kAgentGone };

class StopWithSessionOpen : public OverlayPath, public ::testing::WithParamInterface<DeviceSide> {};

// SIGTERM with a relayed session open and a plain request in flight: the request still gets its
// answer within the grace, the session is ended, the node closed, "stopped" logged, the process
// exits with status 0 and leaves no socket file behind.
TEST_P(StopWithSessionOpen, ExitsCleanlyAfterTheGrace) {
  OverlayDevice dev = Register("dev-stop", "100.64.0.4");
  auto agent = StartAgent(dev);
  ASSERT_TRUE(agent);
  TerminalClient term;
  Echo(dev, term, "open");
  ASSERT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 1", 10s));
  // (A vanished agent leaves the session's device leg waiting for an answer that never comes.)
  if (GetParam() == DeviceSide::kAgentGone) agent->Stop();

  SlowRequest request(stack_->RelaySocket());
  ASSERT_TRUE(request.Send("POST /dt/ping HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(request.WaitTaken(10s));  // the relay has the header: the request is active
  ChildProcess& relay = stack_->Relay();
  ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitLogged(relay, "velmor relay: shutdown signal received", 10s)) << relay.Log();
  std::this_thread::sleep_for(100ms);  // the listener is closed by now; the request goes on
  ASSERT_TRUE(request.Send("cd"));
  EXPECT_EQ(request.ReadAll().substr(0, 9), "HTTP/1.1 ");

  // The grace is 5 s and a session's close handshake with its agent up to 5 s more.
  auto status = WaitExit(relay.pid(), 20s);
  const std::string log = relay.Log();
  ASSERT_TRUE(status) << "relay still running 20 s after SIGTERM; log:\n" << log;
  EXPECT_EQ(*status, 0) << log;
  const auto signalled = log.find("velmor relay: shutdown signal received");
  EXPECT_NE(log.find("velmor relay: stopped", signalled), std::string::npos) << log;
  EXPECT_EQ(log.find("velmor relay: closing relay identity"), std::string::npos) << log;
  struct stat st {};
  EXPECT_NE(::lstat(stack_->RelaySocket().c_str(), &st), 0) << "socket file left behind";
}

INSTANTIATE_TEST_SUITE_P(OverlayPath, StopWithSessionOpen,
                         ::testing::Values(DeviceSide::kAgentRunning, DeviceSide::kAgentGone),
                         [](const ::testing::TestParamInfo<DeviceSide>& p) {
                           return std::string(p.param == DeviceSide::kAgentRunning ? "AgentRunning" : "AgentGone");
                         });

TEST(OverlayAgentFlags, DerpURLs) {
  struct Case {
    const char* url;
    bool ok;
    const char* addr;
    const char* hostname;
    bool tls;
  };
  const Case cases[] = {
      {"derp://127.0.0.1:3340", true, "127.0.0.1:3340", "127.0.0.1", false},
      {"http://derp.test:80", true, "derp.test:80", "derp.test", false},
      {"derps://derp.test:8443", true, "derp.test:8443", "derp.test", true},
      {"https://[::1]:443", true, "[::1]:443", "::1", true},
      {"derp://127.0.0.1", false, "", "", false},      // no port
      {"derp://127.0.0.1:0", false, "", "", false},    // no usable port
      {"ftp://127.0.0.1:21", false, "", "", false},    // not a DERP scheme
      {"127.0.0.1:3340", false, "", "", false},        // not a URL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseDerpURL(c.url);
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->Addr, c.addr);
    EXPECT_EQ(t->Hostname, c.hostname);
    EXPECT_EQ(t->TLS, c.tls);
  }
}

TEST(OverlayAgentFlags, KeyFileIsCreatedPrivateAndThenReused) {
  const std::string dir = std::filesystem::temp_directory_path() / ("velmor-agent-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/wg.key";
  bool created = false;
  auto first = LoadOrCreateKey(path, created);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadOrCreateKey(path, created);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(again->Base64(), first->Base64());

  std::ofstream(path) << "not a key\n";
  EXPECT_FALSE(LoadOrCreateKey(path, created).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::testbed
