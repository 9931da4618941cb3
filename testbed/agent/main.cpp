// velmor-testbed-agent: the device agent's terminal endpoint, on a plain TCP address or on the
// device's overlay address.
//
// Plain TCP:
//   velmor-testbed-agent --listen 127.0.0.1:7690 --device dev-1 --keys keys.txt [--shell /bin/sh]
//       [--tcp-congestion cubic]   (the connections' congestion control; benchmarks compare them)
//
// On the overlay (listens on <vip>:7690 through the user-space stack):
//   velmor-testbed-agent --overlay --device dev-1 --keys keys.txt
//       --wg-key dev-1.key --vip 100.64.0.2
//       --derp derp://127.0.0.1:3340 --derp-region r1 [--derp-ca ca.pem]
//       --relay-key <relay public key, base64> --relay-vip 100.96.0.2
//       [--relay-endpoint 127.0.0.1:41641] [--wg-port 0]
//
//   --wg-key FILE     standard-base64 private key; generated (mode 0600) when the file is missing.
//                     The public key is printed on stderr: "velmor-testbed-agent: public key <b64>".
//   --derp URL        the device's home DERP region: derp://host:port (plain TCP) or
//                     derps://host:port (TLS, trusting the system roots and --derp-ca).
//   --relay-endpoint  the relay's WireGuard UDP address: the device then sends there directly and
//                     the relay roams to that path; without it everything goes through DERP.
// Ready when it logs "velmor-testbed-agent: listening on <vip>:7690 (overlay)".
//
// keys.txt holds the coordination server's published Ed25519 keys, one "kid base64-key" per line
// (coord serves it at /admin/devterm-keys.txt); it is read again for every connection, so a key
// rotation needs no restart.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/error.h"
#include "base/flags.h"
#include "devtermproto/origin.h"
#include "httpx/net_error.h"
#include "httpx/thread_contexts.h"
#include "netstack/netstack.h"
#include "testbed/agent/agent.h"
#include "testbed/agent/overlay.h"

namespace asio = boost::asio;
using namespace velmor;

namespace {

constexpr std::uint16_t kTerminalPort = 7690;

std::shared_ptr<const token::DevtermKeySet> LoadKeys(const std::string& path) {
  std::unordered_map<std::string, token::Ed25519PublicKey> keys;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kid, b64;
    if (!(in >> kid >> b64) || kid.starts_with("#")) continue;
    if (auto key = devtermproto::ParsePublicKey(b64); key.ok()) keys[kid] = *key;
  }
  return token::NewDevtermKeySet(std::move(keys));
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// One line on stderr in one write, so that log lines from other threads never split it (the
// test rigs wait for whole lines).
void Say(const std::string& msg) {
  const std::string line = "velmor-testbed-agent: " + msg + "\n";
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

int Fail(const std::string& msg, int code = 1) {
  Say(msg);
  return code;
}

// A TCP connection over the overlay as the agent's connection type.
class overlayConn final : public relay::Conn {
 public:
  explicit overlayConn(netstack::TcpStream s) : s_(std::move(s)) {}
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(const relay::ConstBufferList& bufs, IoHandler h) override {
    s_.async_write_some(bufs, std::move(h));
  }
  void Close() override { s_.close(); }

 private:
  netstack::TcpStream s_;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("velmor-testbed-agent");
  auto* listen = fs.String("listen", "127.0.0.1:7690", "plain TCP address to listen on (without --overlay)");
  auto* device = fs.String("device", "", "device id (required)");
  auto* keysPath = fs.String("keys", "", "file of coord's published ticket keys, \"kid base64-key\" per line (required)");
  auto* shell = fs.String("shell", "/bin/sh", "shell to run in each terminal");
  auto* overlay = fs.Bool("overlay", false, "join the overlay and listen on <vip>:7690 through the user-space stack");
  auto* wgKey = fs.String("wg-key", "", "file of the device's WireGuard private key (created when missing)");
  auto* vip = fs.String("vip", "", "the device's overlay address");
  auto* derpURL = fs.String("derp", "", "home DERP region: derp://host:port or derps://host:port");
  auto* derpRegion = fs.String("derp-region", "", "home DERP region id");
  auto* derpCA = fs.String("derp-ca", "", "PEM file of extra trust roots for a TLS DERP region");
  auto* relayKey = fs.String("relay-key", "", "the relay's WireGuard public key (base64)");
  auto* relayVIP = fs.String("relay-vip", "", "the relay's overlay address");
  auto* relayEndpoint = fs.String("relay-endpoint", "", "the relay's WireGuard UDP ip:port (direct path)");
  auto* wgPort = fs.Int("wg-port", 0, "local WireGuard UDP port (0: any)");
  auto* congestion = fs.String("tcp-congestion", "", "congestion control of plain TCP connections (default: the system's)");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = fs.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::cerr << fs.Usage();
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) return Fail(parsed.message, 2);
  if (device->empty() || keysPath->empty()) return Fail("--device and --keys are required", 2);

  asio::io_context io;
  testbed::AgentConfig cfg;
  cfg.DeviceID = *device;
  cfg.Shell = *shell;
  cfg.Keys = [path = *keysPath] { return LoadKeys(path); };
  auto agent = std::make_unique<testbed::Agent>(io.get_executor(), cfg);

  std::unique_ptr<testbed::Overlay> joined;
  std::optional<netstack::TcpListener> overlayListener;
  std::optional<asio::ip::tcp::acceptor> tcpAcceptor;
  if (*overlay) {
    if (wgKey->empty() || vip->empty() || derpURL->empty() || derpRegion->empty() || relayKey->empty() ||
        relayVIP->empty()) {
      return Fail("--overlay needs --wg-key, --vip, --derp, --derp-region, --relay-key and --relay-vip", 2);
    }
    if (*wgPort < 0 || *wgPort > 65535) return Fail("--wg-port must be 0-65535", 2);
    bool created = false;
    auto key = testbed::LoadOrCreateKey(*wgKey, created);
    if (!key) return Fail(key.error().Message());
    Say("public key " + key->Public().Base64());
    testbed::OverlayConfig oc;
    oc.Key = *key;
    oc.VIP = *vip;
    oc.DerpURL = *derpURL;
    oc.DerpRegion = *derpRegion;
    if (!derpCA->empty() && !ReadFile(*derpCA, oc.DerpRootsPEM)) return Fail("cannot read --derp-ca " + *derpCA);
    oc.RelayKey = *relayKey;
    oc.RelayVIP = *relayVIP;
    oc.RelayEndpoint = *relayEndpoint;
    oc.WGPort = static_cast<int>(*wgPort);
    auto j = testbed::Overlay::Join(oc);
    if (!j) return Fail(j.error().Message());
    joined = std::move(*j);
    auto l = joined->Net()->ListenTCPAddrPort(io.get_executor(), asio::ip::make_address(*vip), kTerminalPort);
    if (!l) return Fail(l.error().Message());
    overlayListener.emplace(std::move(*l));
    Say("listening on " + *vip + ":" + std::to_string(kTerminalPort) + " (overlay)");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await overlayListener->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(io, agent->ServeConn(std::make_unique<overlayConn>(std::move(s))), asio::detached);
      }
    }, asio::detached);
  } else {
    auto ep = httpx::ResolveListenAddr(*listen);
    if (!ep.ok()) return Fail(ep.error().Message());
    tcpAcceptor.emplace(io, *ep);
    std::ostringstream where;
    where << tcpAcceptor->local_endpoint();
    Say("listening on " + where.str());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await tcpAcceptor->async_accept(asio::use_awaitable);
        // Set on each connection, not as the system's default: that one a namespace cannot change
        // to an algorithm outside the host's allowed list.
        if (!congestion->empty() && ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, congestion->data(),
                                                 static_cast<socklen_t>(congestion->size())) != 0) {
          Say("cannot set congestion control " + *congestion + ": " + base::ErrnoText(errno));
        }
        asio::co_spawn(io, agent->ServeConn(relay::NewSocketConn(asio::generic::stream_protocol::socket(std::move(s)))),
                       asio::detached);
      }
    }, asio::detached);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  httpx::RunContext(io);
  // Hang up the shells; the rest (pending connections, the tunnel) ends with the process, without
  // unwinding coroutines that still refer to the stack.
  agent.reset();
  Say("stopped");
  std::_Exit(0);
}
