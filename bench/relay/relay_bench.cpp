// relay_bench: device -> browser throughput through the relay as a ratio of the same WebSocket
// pair connected directly, and the relay's resident memory per idle relayed session.
//
// The relay runs in a child process (so its memory is measured alone); the browser clients and
// the device endpoint run here on one event loop. Tickets are signed in process (libsodium).
//
//   relay_bench [--frames-mib 256] [--sessions 1000,10000]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/base64.h"
#include "base/json.h"
#include "tests/relay/harness.h"

using namespace velmor;
using namespace velmor::relay::testing;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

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

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void RaiseFdLimit() {
  rlimit r{200000, 200000};
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// What the device endpoint does after the upgrade: stream `frames` output frames of `size`
// bytes, or (frames == 0) send a welcome and stay idle, answering pings.
struct DeviceMode {
  std::size_t frames = 0;
  std::size_t size = 0;
};
DeviceMode gMode;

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
  ws.binary(true);
  std::string welcome = "W{}";
  co_await ws.async_write(asio::buffer(welcome), asio::redirect_error(use_awaitable, ec));
  DeviceMode mode = gMode;
  std::string frame(mode.size, 'x');
  if (!frame.empty()) frame[0] = 'O';
  for (std::size_t i = 0; i < mode.frames && !ec; i++) {
    co_await ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
  }
  beast::flat_buffer in;
  while (!ec) co_await ws.async_read(in, asio::redirect_error(use_awaitable, ec)), in.clear();
}

// One browser: connect, hello (relayed) or nothing (direct), read frames. Returns bytes read
// after the welcome once `want` frames arrived; keeps the connection when `hold` is set.
awaitable<std::size_t> Browse(int port, bool relayed, int id, std::size_t want,
                              std::vector<std::unique_ptr<websocket::stream<tcp::socket>>>* hold) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(ex);
  error_code ec;
  co_await ws->next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return 0;
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::origin, "https://relay.test");
    req.set(http::field::sec_websocket_protocol, "kalto-devterm.v1");
  }));
  co_await ws->async_handshake("relay.test", relayed ? "/dt/ws" : "/devterm/v1/attach", asio::redirect_error(use_awaitable, ec));
  if (ec) co_return 0;
  ws->read_message_max(4 << 20);
  if (relayed) {
    ws->binary(true);
    std::string hello = HelloFrame(Ticket(id));
    co_await ws->async_write(asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
  }
  beast::flat_buffer buf;
  co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));  // the welcome
  if (ec) co_return 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < want && !ec; i++) {
    buf.clear();
    bytes += co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));
  }
  if (hold) hold->push_back(std::move(ws));
  co_return bytes;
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

double Throughput(asio::io_context& io, int port, bool relayed, std::size_t frames, std::size_t size, int id) {
  gMode = {frames, size};
  auto start = std::chrono::steady_clock::now();
  std::size_t bytes = RunOn(io, Browse(port, relayed, id, frames, nullptr));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (bytes != frames * size) std::cerr << "short read: " << bytes << "\n";
  return static_cast<double>(bytes) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  std::vector<int> sessionCounts{1000, 10000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--frames-mib") mib = std::stoul(argv[i + 1]);
    if (a == "--sessions") {
      sessionCounts.clear();
      std::string v = argv[i + 1];
      for (std::size_t p = 0; p < v.size();) {
        auto c = v.find(',', p);
        sessionCounts.push_back(std::stoi(v.substr(p, c - p)));
        p = c == std::string::npos ? v.size() : c + 1;
      }
    }
  }
  if (sodium_init() < 0) return 1;
  RaiseFdLimit();
  crypto_sign_keypair(gPublic.data(), gSecret);

  asio::io_context io;
  tcp::acceptor device(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int devicePort = device.local_endpoint().port();

  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    RelayRig rig;
    rig.keys->keys = token::NewDevtermKeySet({{"k1", gPublic}});
    rig.peers->Set("dev-1", "100.64.0.7");
    rig.dialer->port = devicePort;
    int port = rig.port;
    if (write(pipefd[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
  }
  close(pipefd[1]);
  int relayPort = 0;
  if (read(pipefd[0], &relayPort, sizeof relayPort) != sizeof relayPort) return 1;

  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto s = co_await device.async_accept(use_awaitable);
      asio::co_spawn(io, ServeDevice(std::move(s)), asio::detached);
    }
  }, asio::detached);

  int id = 0;
  std::printf("relay_bench: device -> browser throughput, one session, relayed / direct (same run)\n");
  for (std::size_t size : {std::size_t(64), std::size_t(16 * 1024), std::size_t(256 * 1024)}) {
    std::size_t frames = std::max<std::size_t>(1, (mib << 20) / size / (size < 1024 ? 16 : 1));
    double direct = Throughput(io, devicePort, false, frames, size, id++);
    double relayed = Throughput(io, relayPort, true, frames, size, id++);
    std::printf("  frames of %7zu B: direct %9.1f MiB/s %10.0f frames/s | relayed %9.1f MiB/s %10.0f frames/s | ratio %.2f\n",
                size, direct / (1 << 20), direct / size, relayed / (1 << 20), relayed / size, relayed / direct);
  }

  std::printf("relay_bench: relay resident memory per idle relayed session\n");
  gMode = {0, 0};
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
  long base = RssKiB(child);
  int open = 0;
  for (int target : sessionCounts) {
    int batch = 200;
    while (open < target) {
      int n = std::min(batch, target - open);
      std::atomic<int> done{0};
      for (int k = 0; k < n; k++) {
        asio::co_spawn(io, Browse(relayPort, true, id++, 0, &held), [&](std::exception_ptr, std::size_t) { done++; });
      }
      io.restart();
      while (done < n) io.run_one();
      open += n;
    }
    // Let the relay settle (buffers released after the handshake) before reading its RSS.
    asio::steady_timer t(io, std::chrono::milliseconds(500));
    RunOn(io, [&]() -> awaitable<int> { co_await t.async_wait(use_awaitable); co_return 0; }());
    long rss = RssKiB(child);
    std::printf("  %6d sessions open (%zu established): relay RSS %ld KiB, %.1f KiB per session over %ld KiB at start\n",
                open, held.size(), rss, static_cast<double>(rss - base) / open, base);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
