// The relay's whole path over an emulated link, against Linux TCP to the same agent over the same
// link and the same device WireGuard, measured in one run:
//
//   relayed: terminal client --unix socket--> velmor relay (its WireGuard engine and user-space TCP)
//                                               --UDP--> [link] --> wireguard-go --> agent
//   direct:  terminal client --Linux TCP--> wireguard-go --UDP--> [link] --> wireguard-go --> agent
//
// Two network namespaces of the benchmark's own: in A the coordination server, DERP, the relay, the
// direct client's wireguard-go and this program; in B the device: wireguard-go with the agent on
// its overlay address (plain TCP, Linux's). Between them the emulated link of the netstack tests
// (link_emulator.h: fixed one-way delay and random loss per direction, in user space; this kernel
// has no netem). Both WireGuard interfaces and the relay's overlay use MTU 1280.
//
// Terminal output: the device's shell runs `yes` and the client counts what arrives in a window
// after the first line (MB/s); each round measures direct, then relayed, and gives the CPU time
// every process on the path used per 10 MB (on a busy machine the paths are bound by CPU, not by
// the link). The device's TCP sends with each congestion control given (set by the agent per
// connection). --diag adds the device's sockets as Linux sees them (ss -tin) and the CPU per
// process. Keystrokes (under c): one every 100 ms on both paths at once, the echo of the device's
// terminal timed.
//
// With --idle N,M,...: the relay's resident memory per idle relayed session through the whole
// overlay path, N sessions open, with the real agent (a shell in a pseudo-terminal per session:
// the kernel's pseudo-terminals, kernel.pty.max, are shared by the whole machine, 4096 by
// default) or a stand-in device endpoint that only answers the attach (--idle-device standin).
//
//   relaypath_bench --build-dir DIR [--scenarios bcd] [--rounds 2] [--seconds 10] [--keys 1000]
//                   [--cc cubic,bbr] [--diag]
//   relaypath_bench --build-dir DIR --idle 1000,10000 [--idle-device agent|standin] [--idle-batch 100]
//                   [--idle-hold SECONDS]
// Needs root, wireguard-go and wg.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/flags.h"
#include "bench/link_scenarios.h"
#include "bench/proc_stats.h"
#include "crypto/key.h"
#include "devtermproto/frame.h"
#include "link_emulator.h"
#include "netns_util.h"
#include "testbed/agent/stack_rig.h"

namespace velmor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace dp = devtermproto;
using bench::CpuSeconds;
using bench::LoadAverage;
using bench::RaiseFdLimit;
using bench::RssKiB;
using netns_util::InNamespace;
using netns_util::Sh;
using netstack::testing::LinkParams;
using netstack::testing::TunLink;
using testbed::TerminalClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kLinkA = "10.78.0.1";  // the relay's side of the emulated link
constexpr const char* kLinkB = "10.78.0.2";  // the device's
constexpr int kLinkMtu = 1500;
constexpr int kOverlayMtu = 1280;
constexpr const char* kDeviceVIP = "100.64.0.2";
constexpr const char* kDirectVIP = "100.64.99.1";  // the direct client's WireGuard address
constexpr int kDeviceWgPort = 51820, kDirectWgPort = 51821;
// What the device's shell prints for the output test; the typed command holds $((6*7)) where the
// output holds 42, so the echo of the command is not taken for its output.
const std::string kOutputLine = "x42" + std::string(76, 'y');
const std::string kOutputCommand = "exec timeout --foreground 300 yes x$((6*7))" + std::string(76, 'y') + "\r";

using Scenario = bench::LinkScenario;
using bench::Params;
constexpr const auto& kScenarios = bench::kLinkScenarios;

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Two network namespaces, removed again on the way out (whatever still runs in them ends first).
struct Namespaces {
  std::string a, b;
  Namespaces() {
    const std::string id = std::to_string(getpid());
    a = "velmor-rp-a-" + id;
    b = "velmor-rp-b-" + id;
    for (const auto& ns : {a, b}) {
      Sh(std::string(kIp) + " netns add " + ns);
      Sh(std::string(kIp) + " -n " + ns + " link set lo up");
    }
  }
  ~Namespaces() {
    for (const auto& ns : {a, b}) std::system((std::string(kIp) + " netns del " + ns + " 2>/dev/null").c_str());
  }
  // This thread (and so every process it starts from now on) joins namespace a.
  void Enter() const {
    int fd = open(("/var/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + a);
    close(fd);
  }
};

// wireguard-go on interface `name` in namespace `ns`, configured with `wg set ARGS`, holding
// `address` and routing `routes` into the tunnel.
std::unique_ptr<testbed::ChildProcess> StartWireguardGo(const std::string& ns, const std::string& name,
                                                        const std::string& wgSetArgs, const std::string& address,
                                                        const std::vector<std::string>& routes,
                                                        const std::string& logPath) {
  auto proc = std::make_unique<testbed::ChildProcess>(
      std::vector<std::string>{kIp, "netns", "exec", ns, "wireguard-go", "-f", name},
      std::vector<std::pair<std::string, std::string>>{}, logPath);
  const std::string in = std::string(kIp) + " netns exec " + ns + " ";
  // The control socket appears a moment after the interface.
  for (int i = 0;; i++) {
    if (std::system((in + "wg set " + name + " " + wgSetArgs + " 2>/dev/null").c_str()) == 0) break;
    if (i == 100) throw std::runtime_error("wireguard-go " + name + " did not start");
    std::this_thread::sleep_for(50ms);
  }
  Sh(std::string(kIp) + " -n " + ns + " addr add " + address + "/32 dev " + name);
  Sh(std::string(kIp) + " -n " + ns + " link set " + name + " mtu " + std::to_string(kOverlayMtu) + " up");
  for (const auto& r : routes) Sh(std::string(kIp) + " -n " + ns + " route add " + r + "/32 dev " + name);
  return proc;
}

std::string WriteKeyFile(const std::string& path, const std::string& base64) {
  std::ofstream(path) << base64 << "\n";
  chmod(path.c_str(), 0600);
  return path;
}

// Everything both modes share: namespaces, the link, the stack in A, the device's and the direct
// client's WireGuard.
class Rig {
 public:
  static std::unique_ptr<Rig> Start(const std::string& buildDir, std::string& err) {
    std::unique_ptr<Rig> r(new Rig());
    r->ns_.Enter();
    r->SetLink(kScenarios[0]);
    r->stack_ = testbed::OverlayStack::Start(testbed::StackPrograms::InBuildDir(buildDir), err);
    if (!r->stack_) return nullptr;
    auto dev = r->stack_->AddDevice("dev-wg", kDeviceVIP, err);
    if (!dev) return nullptr;
    r->device_ = *dev;
    auto direct = crypto::GenerateKey();
    if (!direct) {
      err = direct.error().Message();
      return nullptr;
    }
    char tmpl[] = "/tmp/velmor-relaypath-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      err = "mkdtemp failed";
      return nullptr;
    }
    r->dir_ = tmpl;
    const std::string directKey = WriteKeyFile(r->dir_ + "/direct.key", direct->Base64());
    const std::string id = std::to_string(getpid() % 100000);
    const auto& s = *r->stack_;
    // The device: the relay and the direct client are its two peers.
    r->wgDevice_ = StartWireguardGo(
        r->ns_.b, "vrpdev" + id,
        "private-key " + r->device_.keyFile + " listen-port " + std::to_string(kDeviceWgPort) + " peer " +
            s.RelayKey() + " endpoint " + kLinkA + ":" + std::to_string(s.RelayUDPPort()) + " allowed-ips " +
            s.RelayVIP() + "/32 persistent-keepalive 5 peer " + direct->Public().Base64() + " endpoint " + kLinkA +
            ":" + std::to_string(kDirectWgPort) + " allowed-ips " + kDirectVIP + "/32",
        kDeviceVIP, {s.RelayVIP(), kDirectVIP}, r->dir_ + "/wireguard-go-device.log");
    r->wgDirect_ = StartWireguardGo(r->ns_.a, "vrpdir" + id,
                                    "private-key " + directKey + " listen-port " + std::to_string(kDirectWgPort) +
                                        " peer " + r->device_.publicKey + " endpoint " + kLinkB + ":" +
                                        std::to_string(kDeviceWgPort) + " allowed-ips " + kDeviceVIP + "/32",
                                    kDirectVIP, {kDeviceVIP}, r->dir_ + "/wireguard-go-direct.log");
    if (!r->stack_->WaitRelayMetric("vpn_velmor_relay_peers 1", 20s)) {
      err = "the relay did not take the device as a peer";
      return nullptr;
    }
    return r;
  }
  ~Rig() {
    agent_.reset();
    wgDevice_.reset();
    wgDirect_.reset();
    stack_.reset();
    link_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A fresh link with the scenario's delay and loss (packets still in flight on the old one are lost).
  void SetLink(const Scenario& s) {
    link_.reset();
    link_.emplace(ns_.a, kLinkA, ns_.b, kLinkB, "vrplink0", kLinkMtu, Params(s));
  }
  // Waits until the link carries no more than keepalives (after a transfer, the buffers drain).
  void WaitQuiet(std::chrono::seconds at_most) {
    auto passed = [&] { return link_->a_to_b().passed() + link_->b_to_a().passed(); };
    const auto deadline = Clock::now() + at_most;
    for (auto before = passed(); Clock::now() < deadline;) {
      std::this_thread::sleep_for(500ms);
      const auto now = passed();
      if (now - before < 10) return;
      before = now;
    }
  }

  // The agent on the device's overlay address; its connections send with `cc` (empty: the
  // system's default).
  bool StartAgent(const std::string& shell, const std::string& cc, std::string& err) {
    agent_.reset();
    std::string hostPort;
    agent_ = stack_->StartPlainAgent(device_.id, hostPort, err,
                                     {.shell = shell,
                                      .listen = std::string(kDeviceVIP) + ":7690",
                                      .tcpCongestion = cc,
                                      .runIn = {kIp, "netns", "exec", ns_.b}});
    return agent_ != nullptr;
  }
  // The device's TCP senders as Linux sees them (congestion window, round trip, what limited them).
  std::string DeviceSockets() const {
    return Output(std::string(kIp) + " netns exec " + ns_.b + " ss -tin state established '( sport = :7690 )'");
  }

  // The device's kernel counters of connection attempts it dropped (non-zero ones only).
  std::string DeviceConnectionDrops() const {
    return Output(std::string(kIp) + " netns exec " + ns_.b +
                  " nstat -as TcpExtListenOverflows TcpExtListenDrops TcpExtTCPReqQFullDrop TcpExtTCPReqQFullDoCookies"
                  " TcpExtSyncookiesSent TcpExtTCPBacklogDrop TcpExtPAWSEstabRejected TcpExtTCPAbortOnData");
  }

  // A terminal session to the device's shell, through the relay or straight over the tunnel.
  std::unique_ptr<TerminalClient> Open(bool relayed, const std::string& viewer, std::string& err) {
    auto ticket = stack_->MintOpenTicket(device_.id, viewer, err);
    if (!ticket) return nullptr;
    auto term = std::make_unique<TerminalClient>();
    const bool ok = relayed ? term->OpenRelay(stack_->RelaySocket(), *ticket, err)
                            : term->OpenAgent(std::string(kDeviceVIP) + ":7690", *ticket, err);
    return ok ? std::move(term) : nullptr;
  }

  // The processes on the two paths (and this one), whose CPU each transfer counts, by name.
  std::vector<std::pair<std::string, pid_t>> Processes() {
    return {{"relay", stack_->Relay().pid()},
            {"wg-device", wgDevice_->pid()},
            {"wg-direct", wgDirect_->pid()},
            {"agent", agent_ ? agent_->pid() : -1},
            {"this (client, link)", getpid()}};
  }

  testbed::OverlayStack& stack() { return *stack_; }
  const testbed::OverlayDevice& device() const { return device_; }
  const Namespaces& namespaces() const { return ns_; }

 private:
  Rig() = default;
  Namespaces ns_;
  std::string dir_;
  std::optional<TunLink> link_;
  std::unique_ptr<testbed::OverlayStack> stack_;
  testbed::OverlayDevice device_;
  std::unique_ptr<testbed::ChildProcess> wgDevice_, wgDirect_, agent_;
};

// ---- terminal output and keystrokes ----

struct Transfer {
  double mbps = 0;        // MB/s
  double cpuPer10MB = 0;  // CPU seconds of every process on the path (and of this one) per 10 MB
};

// The device's terminal output over `window`, or nullopt with `err`.
std::optional<Transfer> MeasureOutput(Rig& rig, bool relayed, std::chrono::milliseconds window, int n, bool diag,
                                      std::string& err) {
  auto term = rig.Open(relayed, "out-" + std::to_string(n), err);
  if (!term) return std::nullopt;
  if (!term->ReadUntil("# ", 30s) || !term->Type(kOutputCommand) || !term->ReadUntil(kOutputLine, 30s)) {
    err = "the device's shell did not start the output";
    return std::nullopt;
  }
  std::vector<double> cpu;
  for (const auto& [name, pid] : rig.Processes()) cpu.push_back(CpuSeconds(pid));
  auto [bytes, seconds] = term->CountOutputFor(window);
  Transfer t{double(bytes) / 1e6 / seconds, 0};
  if (diag) std::printf("%s  %s, CPU seconds per 10 MB:", rig.DeviceSockets().c_str(), relayed ? "relayed" : "direct");
  std::size_t i = 0;
  for (const auto& [name, pid] : rig.Processes()) {
    const double per10MB = (CpuSeconds(pid) - cpu[i++]) / (double(bytes) / 1e7);
    t.cpuPer10MB += per10MB;
    if (diag) std::printf(" %s %.2f", name.c_str(), per10MB);
  }
  if (diag) std::printf("\n");
  (void)term->Type("\x03");  // ends yes, and with it the shell
  term->Close();
  return t;
}

struct Keys {
  testbed::Percentiles ms;
  int over1s = 0;
  bool complete = false;
};

Keys Summarize(std::vector<double> micros, bool complete) {
  Keys k;
  k.complete = complete;
  k.over1s = static_cast<int>(std::count_if(micros.begin(), micros.end(), [](double us) { return us > 1e6; }));
  for (double& v : micros) v /= 1000;
  k.ms = testbed::Summarize(std::move(micros));
  return k;
}

// Keystrokes on both paths at once, one every 100 ms each.
std::optional<std::pair<Keys, Keys>> MeasureKeystrokes(Rig& rig, int keys, std::string& err) {
  std::unique_ptr<TerminalClient> terms[2];
  for (int relayed = 0; relayed < 2; relayed++) {
    terms[relayed] = rig.Open(relayed == 1, "keys-" + std::to_string(relayed), err);
    std::vector<double> warm;
    if (!terms[relayed] || !terms[relayed]->ReadUntil("# ", 30s) || !TypeAndMeasure(*terms[relayed], 3, 0ms, warm)) {
      if (err.empty()) err = "the keystroke session did not start";
      return std::nullopt;
    }
  }
  std::vector<double> samples[2];
  bool complete[2] = {false, false};
  std::thread typists[2];
  for (int i = 0; i < 2; i++) {
    typists[i] = std::thread([&, i] {
      std::this_thread::sleep_for(50ms * i);  // the two paths' keys interleave
      complete[i] = TypeAndMeasure(*terms[i], keys, 100ms, samples[i], 3);
    });
  }
  for (auto& t : typists) t.join();
  for (auto& t : terms) {
    (void)t->Type("\x15\x04");  // end the line, then the shell
    t->Close();
  }
  return std::pair{Summarize(std::move(samples[0]), complete[0]), Summarize(std::move(samples[1]), complete[1])};
}

int RunThroughput(Rig& rig, const std::string& scenarios, const std::vector<std::string>& ccs, int rounds,
                  std::chrono::milliseconds window, int keys, bool diag) {
  std::string err;
  std::printf("relaypath_bench: device terminal output, MB/s over %.0f s after the first line; "
              "direct then relayed in each round\n",
              std::chrono::duration<double>(window).count());
  std::printf("%-3s %-6s %-9s %-6s %10s %10s %7s   %-17s   %s\n", "sc", "cc", "rtt/loss", "round", "direct", "relayed",
              "ratio", "CPU s/10 MB d / r", "load average");
  int n = 0;
  for (const auto& cc : ccs) {
    if (!rig.StartAgent("/bin/sh", cc, err)) {
      std::fprintf(stderr, "relaypath_bench: %s\n", err.c_str());
      return 1;
    }
    for (const auto& sc : kScenarios) {
      if (scenarios.find(sc.name) == std::string::npos) continue;
      rig.SetLink(sc);
      char rl[32];
      std::snprintf(rl, sizeof rl, "%d/%g%%", int(2 * sc.one_way.count()), sc.loss * 100);
      double best[2] = {0, 0};
      std::vector<double> ratios;
      for (int r = 1; r <= rounds; r++) {
        Transfer t[2];
        for (int relayed = 0; relayed < 2; relayed++) {
          auto v = MeasureOutput(rig, relayed == 1, window, n++, diag, err);
          if (!v) {
            std::fprintf(stderr, "relaypath_bench: %s output: %s\n", relayed ? "relayed" : "direct", err.c_str());
            return 1;
          }
          t[relayed] = *v;
          rig.WaitQuiet(120s);
        }
        std::printf("%-3c %-6s %-9s %-6d %10.2f %10.2f %7.2f   %7.2f / %-7.2f   %s\n", sc.name, cc.c_str(), rl, r,
                    t[0].mbps, t[1].mbps, t[1].mbps / t[0].mbps, t[0].cpuPer10MB, t[1].cpuPer10MB,
                    LoadAverage().c_str());
        std::fflush(stdout);
        for (int i = 0; i < 2; i++) best[i] = std::max(best[i], t[i].mbps);
        ratios.push_back(t[1].mbps / t[0].mbps);
      }
      // Other work on the machine only ever slows a transfer down: the best of each path is the
      // steadier figure; the median of the rounds' ratios is given beside it.
      std::sort(ratios.begin(), ratios.end());
      const std::size_t mid = ratios.size() / 2;
      const double median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
      std::printf("    best of %d: direct %.2f, relayed %.2f MB/s, ratio %.2f; median of the rounds' ratios %.2f\n",
                  rounds, best[0], best[1], best[1] / best[0], median);
      if (sc.name == 'c' && keys > 0) {
        auto k = MeasureKeystrokes(rig, keys, err);
        if (!k) {
          std::fprintf(stderr, "relaypath_bench: keystrokes: %s\n", err.c_str());
          return 1;
        }
        const auto& [d, v] = *k;
        std::printf("    keystrokes (%zu / %zu, relayed / direct): p50 %.1f / %.1f ms, p99 %.1f / %.1f ms "
                    "(ratio %.2f), max %.0f / %.0f ms, over 1 s %d / %d%s   %s\n",
                    v.ms.n, d.ms.n, v.ms.p50, d.ms.p50, v.ms.p99, d.ms.p99, v.ms.p99 / d.ms.p99, v.ms.max, d.ms.max,
                    v.over1s, d.over1s, v.complete && d.complete ? "" : " (an echo did not come back)",
                    LoadAverage().c_str());
        std::fflush(stdout);
        rig.WaitQuiet(30s);
      }
    }
  }
  return 0;
}

// ---- idle sessions ----

// A device endpoint in namespace B that answers the attach like the agent (welcome, empty
// snapshot) and then only keeps the connection, on a thread of its own.
class StandInDevice {
 public:
  explicit StandInDevice(const std::string& ns) {
    const int fd = InNamespace(ns, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    acceptor_.assign(asio::ip::tcp::v4(), fd);
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address(kDeviceVIP), 7690});
    acceptor_.listen(4096);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInDevice() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::awaitable<void> Accept() {
    for (int n = 0;; n++) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s), n), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(asio::ip::tcp::socket s, int n) {
    using asio::as_tuple;
    using asio::use_awaitable;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [readErr, size] = co_await http::async_read(s, buf, req, as_tuple(use_awaitable));
    if (readErr) co_return;
    websocket::stream<asio::ip::tcp::socket> ws(std::move(s));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "kalto-devterm.v1"); }));
    auto [acceptErr] = co_await ws.async_accept(req, as_tuple(use_awaitable));
    if (acceptErr) co_return;
    ws.binary(true);
    const std::string welcome =
        dp::MakeFrame(dp::kFrameWelcome, R"({"sid":"standin-)" + std::to_string(n) + R"(","user":"bench"})");
    std::string snapshot(1, static_cast<char>(dp::kFrameSnapshot));
    dp::AppendPosition(snapshot, 0);
    for (const std::string* f : {&welcome, static_cast<const std::string*>(&snapshot)}) {
      auto [ec, sent] = co_await ws.async_write(asio::buffer(*f), as_tuple(use_awaitable));
      if (ec) co_return;
    }
    for (beast::flat_buffer in;; in.clear()) {
      auto [ec, got] = co_await ws.async_read(in, as_tuple(use_awaitable));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// Browsers that open sessions through the relay and keep them, reading (and so answering the
// relay's pings) without typing.
class IdleBrowsers {
 public:
  explicit IdleBrowsers(std::string socket) : socket_(std::move(socket)) {}
  // Opens one session per ticket; returns once each has its welcome or failed.
  void Open(const std::vector<std::string>& tickets) {
    pending_ = tickets.size();
    for (const auto& t : tickets) asio::co_spawn(io_, Session(t), asio::detached);
    io_.restart();
    while (pending_ > 0) io_.run_one();
  }
  // Serves the open sessions for a while.
  void Idle(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  std::size_t established() const { return established_; }

 private:
  asio::awaitable<void> Session(std::string ticket) {
    using asio::as_tuple;
    using asio::use_awaitable;
    websocket::stream<asio::local::stream_protocol::socket> ws(io_);
    auto [connectErr] = co_await ws.next_layer().async_connect({socket_}, as_tuple(use_awaitable));
    if (connectErr) {
      Failed("connect: " + connectErr.message());
      co_return;
    }
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::origin, "https://relay.test");
      req.set(http::field::sec_websocket_protocol, "kalto-devterm.v1");
    }));
    auto [handshakeErr] = co_await ws.async_handshake("relay.test", "/dt/ws", as_tuple(use_awaitable));
    if (handshakeErr) {
      Failed("upgrade: " + handshakeErr.message());
      co_return;
    }
    ws.binary(true);
    const std::string hello = testbed::HelloFrame(ticket);
    auto [helloErr, sent] = co_await ws.async_write(asio::buffer(hello), as_tuple(use_awaitable));
    bool welcomed = false;
    boost::system::error_code ec = helloErr;
    for (beast::flat_buffer in; !ec; in.clear()) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await ws.async_read(in, as_tuple(use_awaitable));
      if (ec) break;
      if (!welcomed && n > 0 && static_cast<const char*>(in.cdata().data())[0] == dp::kFrameWelcome) {
        welcomed = true;
        established_++;
        pending_--;
      }
    }
    if (welcomed) {
      established_--;
    } else {
      std::string why = "before the welcome: " + ec.message();
      if (ws.reason().code != websocket::close_code::none) {
        why += " (close " + std::to_string(ws.reason().code) + " " +
               std::string(ws.reason().reason.data(), ws.reason().reason.size()) + ")";
      }
      Failed(why);
    }
  }

  void Failed(const std::string& why) {
    pending_--;
    failures_[why]++;
  }

 public:
  // Why sessions did not open, with how many.
  const std::map<std::string, int>& failures() const { return failures_; }

 private:
  std::map<std::string, int> failures_;

  std::string socket_;
  asio::io_context io_;
  std::size_t pending_ = 0, established_ = 0;
};

int RunIdle(Rig& rig, const std::vector<int>& counts, const std::string& device, int batch,
            std::chrono::seconds hold) {
  std::string err;
  std::optional<StandInDevice> standin;
  if (device == "standin") {
    standin.emplace(rig.namespaces().b);
  } else if (!rig.StartAgent("/bin/cat", "", err)) {
    std::fprintf(stderr, "relaypath_bench: %s\n", err.c_str());
    return 1;
  }
  IdleBrowsers browsers(rig.stack().RelaySocket());
  const pid_t relay = rig.stack().Relay().pid();
  int minted = 0;
  auto open = [&](int n) {
    std::vector<std::string> viewers;
    for (int i = 0; i < n; i++) viewers.push_back("idle-" + std::to_string(minted++));
    auto tickets = rig.stack().MintOpenTickets(rig.device().id, viewers, err);
    if (tickets.empty()) return false;
    browsers.Open(tickets);
    return true;
  };
  // The first session brings up what every later one shares (the TCP timer, buffers' first pages).
  if (!open(1) || browsers.established() != 1) {
    std::fprintf(stderr, "relaypath_bench: the first idle session did not open: %s\n", err.c_str());
    return 1;
  }
  browsers.Idle(1s);
  const long base = RssKiB(relay);
  std::printf("relaypath_bench: relay resident memory per idle relayed session over the overlay "
              "(device: %s), relay RSS %ld KiB with one session\n",
              device == "standin" ? "stand-in endpoint" : "agent, /bin/cat per session", base);
  int opened = 1;
  for (int target : counts) {
    while (opened < target) {
      const int n = std::min(batch, target - opened);
      if (!open(n)) {
        std::fprintf(stderr, "relaypath_bench: %s\n", err.c_str());
        return 1;
      }
      opened += n;
    }
    browsers.Idle(3s);  // the handshakes' last packets, and buffers released after them
    const double cpuBefore = CpuSeconds(relay);
    browsers.Idle(5s);
    const double idleCpu = (CpuSeconds(relay) - cpuBefore) / 5;
    const long rss = RssKiB(relay);
    const std::size_t live = browsers.established();
    std::printf("  %6d sessions opened, %zu established: relay RSS %ld KiB, %.1f KiB per session over the first; "
                "relay CPU while they idle %.0f %% of a core (load average %s)\n",
                opened, live, rss, double(rss - base) / double(live > 1 ? live - 1 : 1), idleCpu * 100,
                LoadAverage().c_str());
    for (const auto& [why, n] : browsers.failures()) std::printf("    %d did not open: %s\n", n, why.c_str());
    if (!browsers.failures().empty()) std::printf("%s", rig.DeviceConnectionDrops().c_str());
    std::fflush(stdout);
  }
  if (hold.count() > 0) {
    std::printf("  holding the sessions open for %lld s (relay pid %d)\n", static_cast<long long>(hold.count()),
                static_cast<int>(relay));
    std::fflush(stdout);
    browsers.Idle(hold);
  }
  return 0;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int Main(int argc, char** argv) {
  base::FlagSet fs("relaypath_bench");
  auto* buildDir = fs.String("build-dir", "", "build directory holding the programs (required)");
  auto* scenarios = fs.String("scenarios", "bcd", "scenarios: a none, b 50 ms RTT, c b and 1 % loss, d 150 ms and 2 %");
  auto* rounds = fs.Int("rounds", 2, "direct and relayed transfers per scenario");
  auto* seconds = fs.Int("seconds", 10, "seconds of output counted per transfer");
  auto* keys = fs.Int("keys", 1000, "keystrokes per path under scenario c (0: none)");
  auto* ccs = fs.String("cc", "cubic,bbr", "the device's congestion control, comma-separated");
  auto* diag = fs.Bool("diag", false, "print the device's TCP senders (ss -tin) at the end of each transfer");
  auto* idle = fs.String("idle", "", "measure memory per idle relayed session at these counts instead");
  auto* idleDevice = fs.String("idle-device", "agent", "the device end of idle sessions: agent or standin");
  auto* idleBatch = fs.Int("idle-batch", 100, "idle sessions opened at once");
  auto* idleHold = fs.Int("idle-hold", 0, "seconds to keep the idle sessions open at the end (for profiles)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (fs.Parse(args).outcome != base::FlagSet::Outcome::kOk || buildDir->empty() || *rounds < 1 || *seconds < 1) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 2;
  }
  if (geteuid() != 0 || std::system("command -v wireguard-go >/dev/null && command -v wg >/dev/null") != 0) {
    std::fprintf(stderr, "relaypath_bench: needs root, wireguard-go and wg\n");
    return 1;
  }
  RaiseFdLimit();
  std::printf("relaypath_bench: load average at start %s\n", LoadAverage().c_str());
  std::string err;
  auto rig = Rig::Start(*buildDir, err);
  if (!rig) {
    std::fprintf(stderr, "relaypath_bench: %s\n", err.c_str());
    return 1;
  }
  if (!idle->empty()) {
    std::vector<int> counts;
    for (const auto& c : Split(*idle)) counts.push_back(std::stoi(c));
    return RunIdle(*rig, counts, *idleDevice, std::max(1, static_cast<int>(*idleBatch)),
                   std::chrono::seconds(*idleHold));
  }
  return RunThroughput(*rig, *scenarios, Split(*ccs), static_cast<int>(*rounds), std::chrono::seconds(*seconds),
                       static_cast<int>(*keys), *diag);
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
  try {
    return velmor::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relaypath_bench: %s\n", e.what());
    return 1;
  }
}
