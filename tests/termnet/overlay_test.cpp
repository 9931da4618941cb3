// A device on the overlay, end to end on loopback with the real programs: coord, the DERP server,
// `velmor relay` on its unix socket and the device agent joined through our WireGuard engine and
// user-space stack. A terminal client opens a coord-minted ticket at the relay's /dt/ws, types
// into the device's shell and reads the echo.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testbed/agent/overlay.h"
#include "testbed/agent/stack_rig.h"

namespace velmor::testbed {
namespace {

using namespace std::chrono_literals;

class OverlayPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    stack_ = OverlayStack::Start(StackPrograms::InBuildDir(VELMOR_TEST_BUILD_DIR), err);
    ASSERT_TRUE(stack_) << err;
  }

  // Registers the device and waits until the relay has it as a peer, so that the device's first
  // handshake already finds the relay ready.
  OverlayDevice Register(const std::string& id, const std::string& vip) {
    std::string err;
    auto d = stack_->AddDevice(id, vip, err);
    EXPECT_TRUE(d) << err;
    EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_relay_peers 1", 20s)) << stack_->RelayMetrics();
    return d.value_or(OverlayDevice{});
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
  std::string err;
  auto agent = stack_->StartOverlayAgent(dev, false, err);
  ASSERT_TRUE(agent) << err;
  {
    TerminalClient term;
    Echo(dev, term, "derp");
  }

  // Same key, fresh process: the relay's tunnel session with the device is useless now.
  // (Sessions are let finish at the relay before their agent goes: a device leg left waiting on a
  // vanished agent holds up the relay's shutdown.)
  EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 0", 10s));
  agent->Stop();
  agent = stack_->StartOverlayAgent(dev, false, err);
  ASSERT_TRUE(agent) << err;
  TerminalClient term;
  Echo(dev, term, "again");
  term.Close();
  EXPECT_TRUE(stack_->WaitRelayMetric("vpn_velmor_devterm_conns 0", 10s));
}

TEST_F(OverlayPath, DirectUdpCarriesTheSessionWithoutDerp) {
  OverlayDevice dev = Register("dev-udp", "100.64.0.3");
  std::string err;
  auto agent = stack_->StartOverlayAgent(dev, true, err);
  ASSERT_TRUE(agent) << err;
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
