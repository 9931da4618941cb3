// relay_bench: throughput through the relay in both directions as a ratio of the same WebSocket
// pair connected directly, and the relay's resident memory per idle relayed session.
//
// The relay runs in a child process (so its memory is measured alone); the browser clients and
// the device endpoint run here on one event loop. Tickets are signed in process (libsodium).
// Direct and relayed runs alternate and the best of each counts, as other work on the machine
// only ever slows a run down. The CPU column compares the relay's CPU time with that of the
// directly connected pair for the same frames: the relay's cost per frame, independent of how
// much of the machine the run got.
//
//   relay_bench [--frames-mib 64] [--rounds 3] [--sessions 1000,10000] [--sizes 64,16384,262144]
//               [--flows to_browser,to_device] [--each 1] [--only direct|relayed] [--pin 1]
//               [--device-thread 1]
//
// --each prints every round; --only runs one side alone (for profiles); --pin keeps this process
// on CPU 0 and the relay on CPU 1, so that the scheduler moving them between two busy CPUs does
// not add its noise to the relayed runs; --device-thread runs the device end on a thread of its
// own, the directly connected pair then crossing CPUs as the relayed path does (not with --pin,
// which would put both of this process's threads on CPU 0).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "bench/proc_stats.h"
#include "tests/relay/harness.h"

using namespace velmor;
using namespace velmor::relay::testing;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

using velmor::bench::CpuSeconds;
using velmor::bench::LoadAverage;
using velmor::bench::RaiseFdLimit;
using velmor::bench::RssKiB;

unsigned char gSecret[crypto_sign_SECRETKEYBYTES];
token::Ed25519PublicKey gPublic;

std::string Sign(const boost::json::object& claims) {
  boost::json::object header{{"alg", "EdDSA"}, {"kid", "k1"}};
  std::string input = base::Base64Encode(base::JsonEncode(header), base::Base64::kRawURL) + "." +
                      base::Base64Encode(base::JsonEncode(claims), base::Base64::kRawURL);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), gSecret);
  return input + "." + base::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig), base::Base64::kRawURL);
}

std::string Ticket(int i) {
  auto p = MakeClaims(1'800'000'000, "relay-1", "dev-1", "bench-" + std::to_string(i));
  p.open["dt"] = Sign(p.device);
  return Sign(p.open);
}

std::string HelloFrame(const std::string& ticket) {
  boost::json::object o{{"v", 1}, {"ticket", ticket}, {"cols", 80}, {"rows", 24}, {"client", {{"ua", "linux"}}}};
  return "H" + base::JsonEncode(o);
}

// What the device endpoint does after the upgrade and its welcome.
enum class Flow { kIdle, kToBrowser, kToDevice };
struct DeviceMode {
  Flow flow = Flow::kIdle;
  std::size_t frames = 0;
  std::size_t size = 0;
};
std::mutex gModeMutex;  // the device end may run on a thread of its own
DeviceMode gMode;

// Both ends behave like real peers and like the relay: no Nagle delay (browsers and Go programs
// turn it off on every TCP connection) and each message as one WebSocket frame, so that the direct
// pair is as fast as it can be.
void WholeMessages(websocket::stream<tcp::socket>& ws) {
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  ws.binary(true);
  ws.read_message_max(4 << 20);
}

std::string FrameOf(char type, std::size_t size) {
  std::string f(size, 'x');
  f[0] = type;
  return f;
}

// The device endpoint: streams output frames (to the browser), counts input frames and then
// answers one output frame (to the device), or stays idle answering pings.
awaitable<void> ServeDevice(tcp::socket s) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(s, buf, req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  websocket::stream<tcp::socket> ws(std::move(s));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "kalto-devterm.v1"); }));
  co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  WholeMessages(ws);
  std::string welcome = "W{}";
  co_await ws.async_write(asio::buffer(welcome), asio::redirect_error(use_awaitable, ec));
  DeviceMode mode = [] {
    std::lock_guard lock(gModeMutex);
    return gMode;
  }();
  beast::flat_buffer in;
  if (mode.flow == Flow::kToBrowser) {
    std::string frame = FrameOf('O', mode.size);
    for (std::size_t i = 0; i < mode.frames && !ec; i++) {
      co_await ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
    }
  } else if (mode.flow == Flow::kToDevice) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < mode.frames && !ec; i++) {
      bytes += co_await ws.async_read(in, asio::redirect_error(use_awaitable, ec));
      in.clear();
    }
    std::string done = "O" + std::to_string(bytes);
    co_await ws.async_write(asio::buffer(done), asio::redirect_error(use_awaitable, ec));
  }
  while (!ec) co_await ws.async_read(in, asio::redirect_error(use_awaitable, ec)), in.clear();
}

// One browser: connect, hello (relayed) or nothing (direct), wait for the welcome, then move the
// frames of `mode`. Returns the payload bytes moved and the seconds from the welcome to the
// last frame (to the device: to the device's answer that it had them all); keeps the connection
// open in `hold` when given.
struct Moved {
  std::size_t bytes = 0;
  double seconds = 0;
};
awaitable<Moved> Browse(int port, bool relayed, int id, DeviceMode mode,
                        std::vector<std::unique_ptr<websocket::stream<tcp::socket>>>* hold) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(ex);
  error_code ec;
  co_await ws->next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Moved{};
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::origin, "https://relay.test");
    req.set(http::field::sec_websocket_protocol, "kalto-devterm.v1");
  }));
  co_await ws->async_handshake("relay.test", relayed ? "/dt/ws" : "/devterm/v1/attach", asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Moved{};
  WholeMessages(*ws);
  if (relayed) {
    std::string hello = HelloFrame(Ticket(id));
    co_await ws->async_write(asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
  }
  beast::flat_buffer buf;
  co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));  // the welcome
  if (ec) co_return Moved{};
  auto start = std::chrono::steady_clock::now();
  Moved m;
  if (mode.flow == Flow::kToBrowser) {
    for (std::size_t i = 0; i < mode.frames && !ec; i++) {
      buf.clear();
      m.bytes += co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));
    }
  } else if (mode.flow == Flow::kToDevice) {
    std::string frame = FrameOf('I', mode.size);
    for (std::size_t i = 0; i < mode.frames && !ec; i++) {
      co_await ws->async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
    }
    buf.clear();
    co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (!ec) m.bytes = std::stoul(beast::buffers_to_string(buf.data()).substr(1));
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (hold) hold->push_back(std::move(ws));
  co_return m;
}

template <class T>
T RunOn(asio::io_context& io, awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = v;
  });
  io.restart();
  while (!out) io.run_one();
  return *out;
}

struct Run {
  double bytesPerSecond = 0;
  double relayCpu = 0;  // seconds of the relay process
  double pairCpu = 0;   // seconds of this process (browser and device)
};

// One session moving `mode`'s frames.
Run Throughput(asio::io_context& io, int port, bool relayed, DeviceMode mode, int id, pid_t relay) {
  {
    std::lock_guard lock(gModeMutex);
    gMode = mode;
  }
  double relayBefore = CpuSeconds(relay), selfBefore = CpuSeconds(getpid());
  Moved m = RunOn(io, Browse(port, relayed, id, mode, nullptr));
  if (m.bytes != mode.frames * mode.size) std::cerr << "short transfer: " << m.bytes << " bytes\n";
  return Run{static_cast<double>(m.bytes) / m.seconds, CpuSeconds(relay) - relayBefore,
             CpuSeconds(getpid()) - selfBefore};
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  int rounds = 3;
  bool each = false;  // print every round, not only the best of each
  std::string only;   // run one side alone, for profiling
  bool deviceThread = false;
  bool pin = false;
  std::vector<std::size_t> sessionCounts{1000, 10000};
  std::vector<std::size_t> sizes{64, 16 * 1024, 256 * 1024};
  std::vector<Flow> flows{Flow::kToBrowser, Flow::kToDevice};
  auto list = [](const std::string& v) {
    std::vector<std::size_t> out;
    for (std::size_t p = 0; p < v.size();) {
      auto c = v.find(',', p);
      out.push_back(std::stoul(v.substr(p, c - p)));
      p = c == std::string::npos ? v.size() : c + 1;
    }
    return out;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--frames-mib") mib = std::stoul(v);
    if (a == "--rounds") rounds = std::max(1, std::stoi(v));
    if (a == "--sessions") sessionCounts = list(v);
    if (a == "--sizes") sizes = list(v);
    if (a == "--each") each = v == "1";
    if (a == "--only") only = v;
    if (a == "--device-thread") deviceThread = v == "1";
    if (a == "--pin") pin = v == "1";
    if (a == "--flows") {
      flows.clear();
      if (v.find("to_browser") != std::string::npos) flows.push_back(Flow::kToBrowser);
      if (v.find("to_device") != std::string::npos) flows.push_back(Flow::kToDevice);
    }
  }
  if (sodium_init() < 0) return 1;
  RaiseFdLimit();
  crypto_sign_keypair(gPublic.data(), gSecret);

  asio::io_context io;
  asio::io_context deviceThreadIo;
  asio::io_context& deviceIo = deviceThread ? deviceThreadIo : io;
  tcp::acceptor device(deviceIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int devicePort = device.local_endpoint().port();

  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    prctl(PR_SET_NAME, "relay");  // its threads inherit the name: profiles can pick them out
    if (pin) PinTo(1);              // and the CPU
    RelayRig rig([](relay::RelayConfig& c) {  // the production timings, not the tests' short ones
      c.HelloTimeout = std::chrono::seconds(5);
      c.PingInterval = std::chrono::seconds(20);
    });
    rig.keys->keys = token::NewDevtermKeySet({{"k1", gPublic}});
    rig.peers->Set("dev-1", "100.64.0.7");
    rig.dialer->port = devicePort;
    int port = rig.port;
    if (write(pipefd[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
  }
  close(pipefd[1]);
  if (pin) PinTo(0);
  int relayPort = 0;
  if (read(pipefd[0], &relayPort, sizeof relayPort) != sizeof relayPort) return 1;

  asio::co_spawn(deviceIo, [&]() -> awaitable<void> {
    for (;;) {
      auto s = co_await device.async_accept(use_awaitable);
      asio::co_spawn(deviceIo, ServeDevice(std::move(s)), asio::detached);
    }
  }, asio::detached);
  std::thread deviceRunner;
  if (deviceThread) deviceRunner = std::thread([&] { deviceThreadIo.run(); });

  int id = 0;
  std::printf("relay_bench: throughput of one session, relayed / direct, best of %d alternating rounds "
              "(load average %s)\n", rounds, LoadAverage().c_str());
  for (Flow flow : flows) {
    for (std::size_t size : sizes) {
      DeviceMode mode{flow, std::max<std::size_t>(1, (mib << 20) / size / (size < 1024 ? 16 : 1)), size};
      double direct = 0, relayed = 0, pairCpu = 0, relayCpu = 0;
      for (int r = 0; r < rounds; r++) {
        Run d = only == "relayed" ? Run{} : Throughput(io, devicePort, false, mode, id++, child);
        Run v = only == "direct" ? Run{} : Throughput(io, relayPort, true, mode, id++, child);
        if (each) {
          std::printf("    round %d: direct %8.1f MiB/s, pair CPU %.3f s | relayed %8.1f MiB/s, relay CPU %.3f s\n", r + 1,
                      d.bytesPerSecond / (1 << 20), d.pairCpu, v.bytesPerSecond / (1 << 20), v.relayCpu);
        }
        direct = std::max(direct, d.bytesPerSecond);
        relayed = std::max(relayed, v.bytesPerSecond);
        pairCpu += d.pairCpu;
        relayCpu += v.relayCpu;
      }
      std::printf("  %-10s %7zu B frames: direct %8.1f MiB/s %9.0f frames/s | relayed %8.1f MiB/s %9.0f frames/s",
                  flow == Flow::kToBrowser ? "to_browser" : "to_device", size, direct / (1 << 20), direct / size,
                  relayed / (1 << 20), relayed / size);
      if (only.empty()) std::printf(" | ratio %.2f | relay CPU / pair CPU %.2f", relayed / direct, relayCpu / pairCpu);
      std::printf("\n");
    }
  }
  std::printf("  (load average afterwards %s)\n", LoadAverage().c_str());

  std::printf("relay_bench: relay resident memory per idle relayed session\n");
  {
    std::lock_guard lock(gModeMutex);
    gMode = {};
  }
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
  long base = RssKiB(child);
  std::size_t open = 0;
  for (std::size_t target : sessionCounts) {
    while (open < target) {
      std::size_t n = std::min<std::size_t>(200, target - open);
      std::size_t done = 0;
      for (std::size_t k = 0; k < n; k++) {
        asio::co_spawn(io, Browse(relayPort, true, id++, DeviceMode{}, &held), [&](std::exception_ptr, Moved) { done++; });
      }
      io.restart();
      while (done < n) io.run_one();
      open += n;
    }
    // Let the relay settle (buffers released after the handshake) before reading its RSS.
    asio::steady_timer t(io, std::chrono::milliseconds(500));
    RunOn(io, [&]() -> awaitable<int> { co_await t.async_wait(use_awaitable); co_return 0; }());
    long rss = RssKiB(child);
    std::printf("  %6zu sessions opened (%zu established): relay RSS %ld KiB, %.1f KiB per established session over "
                "%ld KiB at start\n",
                open, held.size(), rss, static_cast<double>(rss - base) / static_cast<double>(held.size()), base);
  }
  if (deviceThread) {
    deviceThreadIo.stop();
    deviceRunner.join();
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
