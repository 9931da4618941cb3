// The whole device-terminal path on loopback, each part its real program as a child process:
// the coordination server, a DERP server, `velmor relay` on a unix socket and device agents on
// the overlay (or on plain TCP), plus a terminal client that talks to the relay's /dt/ws the way
// the browser does, or straight to an agent's endpoint. Used by the integration test and the
// whole-path benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::testbed {

// A program running as a child with stdout and stderr in a log file of its own.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               std::string logPath);
  ~ChildProcess();  // Stop
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a line of the log contains `needle`; that line, or nullopt on time-out or exit.
  std::optional<std::string> WaitLog(std::string_view needle, std::chrono::milliseconds timeout);
  std::string Log() const;
  // SIGTERM, and SIGKILL when it has not ended within 5 s. Idempotent.
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// Where the programs are, under a build directory.
struct StackPrograms {
  std::string velmor, coord, derp, agent;
  static StackPrograms InBuildDir(const std::string& dir);
};

struct StackOptions {
  // DERP over TLS, as in production: the DERP server's certificate (for "derp.test" and
  // 127.0.0.1) is issued by coord's CA, which the relay and the agents trust.
  bool derpTLS = false;
};

struct OverlayDevice {
  std::string id, vip, keyFile, publicKey;
};

class OverlayStack {
 public:
  // Starts DERP, coord and the relay in a fresh directory and waits until each is serving.
  // nullptr with `err` set on failure.
  static std::unique_ptr<OverlayStack> Start(const StackPrograms& programs, std::string& err,
                                             const StackOptions& options = {});
  ~OverlayStack();  // stops every child and removes the directory

  // A fresh key for the device and its registration at coord.
  std::optional<OverlayDevice> AddDevice(const std::string& id, const std::string& vip, std::string& err);
  // Waits until the relay's metrics hold the sample `series value` ("vpn_velmor_relay_peers 1").
  bool WaitRelayMetric(const std::string& sample, std::chrono::milliseconds timeout);
  // The agent of `device` on the overlay; `direct` gives it the relay's UDP address. Returns once
  // it listens. `shell` is the program run per terminal.
  std::unique_ptr<ChildProcess> StartOverlayAgent(const OverlayDevice& device, bool direct, std::string& err,
                                                  const std::string& shell = "/bin/sh");
  // An agent for `deviceId` on plain TCP; `hostPort` receives its address.
  struct PlainAgent {
    std::string shell = "/bin/sh";
    std::string listen = "127.0.0.1:0";
    std::string tcpCongestion;       // the agent's connections' congestion control (empty: the system's)
    std::vector<std::string> runIn;  // prefixes the command line: `ip netns exec NS` for a device in a namespace
  };
  std::unique_ptr<ChildProcess> StartPlainAgent(const std::string& deviceId, std::string& hostPort, std::string& err,
                                                const PlainAgent& options);
  std::unique_ptr<ChildProcess> StartPlainAgent(const std::string& deviceId, std::string& hostPort, std::string& err,
                                                const std::string& shell = "/bin/sh") {
    PlainAgent options;
    options.shell = shell;
    return StartPlainAgent(deviceId, hostPort, err, options);
  }
  // An open ticket (carrying its device ticket) for `viewer` on `deviceId` through this relay.
  std::optional<std::string> MintOpenTicket(const std::string& deviceId, const std::string& viewer, std::string& err);
  // One open ticket per viewer, asked for over one connection (tickets live a minute: mint them
  // in batches that are used at once). Empty with `err` set when any of them failed.
  std::vector<std::string> MintOpenTickets(const std::string& deviceId, const std::vector<std::string>& viewers,
                                           std::string& err);
  // The relay's metrics exposition.
  std::string RelayMetrics() const;
  void StopDerp();

  const std::string& RelaySocket() const { return relaySocket_; }
  const std::string& RelayID() const { return relayID_; }
  // The relay's WireGuard public key (base64), overlay address and UDP port, for devices whose
  // WireGuard is configured by hand.
  const std::string& RelayKey() const { return relayKey_; }
  const std::string& RelayVIP() const { return relayVIP_; }
  int RelayUDPPort() const { return relayUDPPort_; }
  // coord's published ticket keys as agents read them.
  const std::string& KeysFile() const { return keysFile_; }
  ChildProcess& Relay() { return *relay_; }

 private:
  OverlayStack() = default;
  std::string Admin(const std::string& method, const std::string& path, const std::string& body = {}) const;
  std::string NextLog(const std::string& name);

  StackPrograms programs_;
  StackOptions options_;
  std::string dir_, adminToken_, coordAddr_, derpPort_, relaySocket_, relayMetrics_, relayUDP_;
  std::string relayID_, relayKey_, relayVIP_, keysFile_;
  int logs_ = 0;
  int relayUDPPort_ = 0;
  std::unique_ptr<ChildProcess> derp_, coord_, relay_;
};

// A device-terminal session as the browser (through the relay) or as the relay (straight to an
// agent) opens it. Every wait is bounded.
class TerminalClient {
 public:
  TerminalClient();
  ~TerminalClient();
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;

  // /dt/ws on the relay's unix socket, then the hello with `openTicket`.
  bool OpenRelay(const std::string& socketPath, const std::string& openTicket, std::string& err);
  // /devterm/v1/attach on an agent, with the device ticket carried by `openTicket`.
  bool OpenAgent(const std::string& hostPort, const std::string& openTicket, std::string& err);
  // Input to the shell.
  bool Type(std::string_view keys);
  // Reads until `want` shows up in the output after the previous match; false on time-out or close.
  bool ReadUntil(std::string_view want, std::chrono::milliseconds timeout);
  const std::string& Output() const;
  // Reads output for `window`, counting its bytes without keeping them; stops at the first frame
  // after the window (or on close). The bytes and the seconds from the call to the last frame.
  std::pair<std::size_t, double> CountOutputFor(std::chrono::milliseconds window);
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The hello a terminal client opens its session with (an 80x24 Linux client), as the frame sent.
std::string HelloFrame(const std::string& openTicket);

// Types `keys` letters into `term`, one every `interval` (zero: back to back), and appends each
// echo time in microseconds to `out`; a line-kill every 200 keys keeps the terminal's line short.
// `first` numbers the first keystroke when a session types in several calls. False when an echo
// did not come back within 10 s.
bool TypeAndMeasure(TerminalClient& term, int keys, std::chrono::milliseconds interval, std::vector<double>& out,
                    int first = 0);

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};
Percentiles Summarize(std::vector<double> samples);

}  // namespace velmor::testbed
