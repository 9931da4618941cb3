// Our stack against Linux TCP over the same emulated link (link_emulator.h: one-way delay and
// random loss per direction, in user space), measured in one run and reported as ratios:
//
//   ours:   our stack  <-- emulated link -->  Linux (namespace b)
//   direct: Linux (namespace a)  <-- the same emulated link (two TUN devices) -->  Linux (namespace b)
//
// Namespace b plays the device: it sends the terminal output with the congestion control given
// (cubic, bbr) and receives the input. Scenarios: a) no impairment, b) 50 ms RTT, c) 50 ms RTT
// and 1 % loss each way, d) 150 ms RTT and 2 % loss each way. Keystrokes (one every 100 ms,
// echoed by b) run under c). MTU 1280 on both paths, as on the overlay. Needs root.
//
// With --idle N,M,...: our process's resident memory per idle connection (dialled to Linux over
// the unimpaired link and left open), N connections at a time.
//
//   link_bench [--seconds N] [--keys N] [--scenarios abcd] [--cc cubic,bbr] [--idle 1000,10000]
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <future>
#include <optional>
#include <sstream>

#include "base/flags.h"
#include "bench/link_scenarios.h"
#include "io_fixture.h"
#include "link_emulator.h"
#include "netns_fixture.h"
#include "netns_util.h"

namespace velmor::netstack {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::LinkParams;

// Both the TunLink and the NetnsTun are built with this value, so neither path gains from larger
// packets.
constexpr int kMtu = 1280;
constexpr std::size_t kChunk = 64 * 1024;

using Scenario = bench::LinkScenario;
using bench::Params;
// A reference keeps the array type, so the range-for in Main still knows its length; a plain auto
// would decay to a pointer.
constexpr const auto& kScenarios = bench::kLinkScenarios;

using netns_util::InNamespace;
using netns_util::Sh;

// TCP_CONGESTION takes the algorithm's name together with its length, so no terminating NUL is
// passed.
void SetCongestion(int fd, const std::string& cc) {
  setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size()));
}

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Sends for `seconds`, then ends the stream.
void LinuxSend(int fd, double seconds) {
  std::vector<char> buf(kChunk, 'o');
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // The deadline is looked at only between sends. A send that blocks on a full socket buffer
  // finishes first, so a slow link can run past `seconds`.
  while (Clock::now() < end) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error that ends the loop, where the
    // default SIGPIPE would kill the benchmark.
    if (send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
  }
  // Half-closing sends the FIN that makes the receiver's recv return 0 and stops its clock. The
  // descriptor stays open for the caller to close.
  shutdown(fd, SHUT_WR);
}

// Reads until the end; MB/s from the first byte to the end.
double LinuxReceive(int fd) {
  std::vector<char> buf(kChunk);
  std::size_t total = 0;
  std::optional<Clock::time_point> first;
  for (ssize_t r; (r = recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    // The clock starts when the first read returns, which leaves out the handshake and the first
    // one-way delay. It stops at the end of the stream, so data still queued when the sender's
    // time is up is counted along with the time it takes to arrive: 50 MB over 10 s gives 5.0.
    if (!first) first = Clock::now();
    total += static_cast<std::size_t>(r);
  }
  if (!first) return 0;
  return double(total) / 1e6 / std::chrono::duration<double>(Clock::now() - *first).count();
}

// Echoes every byte back (the device's terminal).
void LinuxEcho(int fd) {
  int one = 1;
  // Without Nagle a one-byte echo leaves at once instead of waiting for the previous one to be
  // acknowledged, which would add a round trip to the figure.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[256];
  for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) send(fd, buf, static_cast<std::size_t>(r), 0);
}

// Echo times in milliseconds. `n` counts the keystrokes that came back, which is fewer than were
// asked for if the connection ended early.
struct Keys {
  double p50 = 0, p99 = 0, max = 0;
  int over_1s = 0, n = 0;
};

// Takes its own copy because it sorts in place. With no samples every figure stays 0, since there
// is no last element to read.
Keys Summarize(std::vector<double> ms) {
  Keys k;
  k.n = static_cast<int>(ms.size());
  if (ms.empty()) return k;
  std::sort(ms.begin(), ms.end());
  // Picks the sample at index q * size, rounded down: of 1000 samples p50 is index 500 and p99
  // index 990, while of 10 samples p99 is index 9, the same as the maximum. The clamp would keep q
  // = 1 inside the array.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))]; };
  k.p50 = at(0.5);
  k.p99 = at(0.99);
  k.max = ms.back();
  k.over_1s = static_cast<int>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000; }));
  return k;
}

// `output` is the rate from b to the measured side and `input` the rate towards b, both in MB/s.
// `keys` stays empty unless keystrokes were run.
struct Figures {
  double output = 0, input = 0;
  std::optional<Keys> keys;
};

// Linux to Linux over a TunLink between two namespaces of the benchmark's own.
Figures Direct(const Scenario& sc, const std::string& cc, double seconds, int keys) {
  // The process id in the names keeps two runs on one machine from colliding.
  const std::string id = std::to_string(getpid());
  const std::string a = "velmor-link-a-" + id, b = "velmor-link-b-" + id;
  for (const auto& ns : {a, b}) {
    Sh("ip netns add " + ns);
    Sh("ip -n " + ns + " link set lo up");
  }
  Figures f;
  {
    // The link lives in an inner block so that it is torn down before the namespaces it connects
    // are deleted.
    testing::TunLink link(a, "10.55.0.1", b, "10.55.0.2", "vlink0", kMtu, Params(sc));
    // A socket belongs to the namespace it was created in, whichever thread uses it later. That is
    // why only the creation has to happen inside InNamespace, and accept and connect can be called
    // from ordinary threads.
    int lfd = InNamespace(b, [] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      auto sa = Addr("10.55.0.2", 7690);
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      listen(fd, 16);
      return fd;
    });
    auto connect_a = [&] {
      int fd = InNamespace(a, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
      // Set before connect so that it holds from the first packet. In the input transfer a is the
      // sender, so the Linux figure there also depends on `cc`, whereas Ours never passes `cc` to
      // our stack.
      SetCongestion(fd, cc);
      auto sa = Addr("10.55.0.2", 7690);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
      return fd;
    };
    auto accept_b = [&] {
      int fd = accept(lfd, nullptr, nullptr);
      SetCongestion(fd, cc);
      return fd;
    };
    {  // output: b sends
      // The listener is already open, so connect_a succeeds even if this thread has not reached
      // accept yet. Each transfer waits for its thread before the next begins, so every accept
      // gets the connection meant for it.
      auto sender = std::async(std::launch::async, [&] {
        int fd = accept_b();
        LinuxSend(fd, seconds);
        close(fd);
      });
      int fd = connect_a();
      f.output = LinuxReceive(fd);
      close(fd);
      sender.get();
    }
    {  // input: a sends
      auto receiver = std::async(std::launch::async, [&] {
        int fd = accept_b();
        double r = LinuxReceive(fd);
        close(fd);
        return r;
      });
      int fd = connect_a();
      LinuxSend(fd, seconds);
      f.input = receiver.get();
      close(fd);
    }
    if (keys > 0) {
      auto echo = std::async(std::launch::async, [&] {
        int fd = accept_b();
        LinuxEcho(fd);
        close(fd);
      });
      int fd = connect_a();
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<double> ms;
      auto next = Clock::now();
      for (int i = 0; i < keys; ++i) {
        char c = static_cast<char>('a' + i % 26), got = 0;
        auto t0 = Clock::now();
        send(fd, &c, 1, 0);
        if (recv(fd, &got, 1, 0) != 1) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // `next` moves along a fixed schedule, and only one key is outstanding at a time. If the
        // first echo takes 350 ms and later ones 50 ms, keys 1 to 5 follow each other without a
        // pause and key 6 is back on time at 600 ms. Each sample runs from the actual send, so
        // waiting for a late slot is not included.
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
      // This ends LinuxEcho's read loop; without it echo.get() would wait forever.
      shutdown(fd, SHUT_WR);
      echo.get();
      close(fd);
      f.keys = Summarize(std::move(ms));
    }
    close(lfd);
  }
  for (const auto& ns : {a, b}) std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
  return f;
}

// Our stack to Linux over the same kind of link (the netstack tests' fixture).
Figures Ours(const Scenario& sc, const std::string& cc, double seconds, int keys, std::string* settings) {
  Figures f;
  testing::IoThreads io;
  testing::NetnsTun env(kMtu, Params(sc));
  std::uint16_t port = 0;
  int lfd = env.LinuxListen(&port);
  // Only the Linux end takes `cc`, so it governs the output transfer and the echoes but not what
  // our stack sends.
  auto accept_b = [&] {
    int fd = accept(lfd, nullptr, nullptr);
    SetCongestion(fd, cc);
    return fd;
  };
  auto dial = [&]() -> asio::awaitable<TcpStream> {
    auto [err, s] = co_await env.net().DialContextTCPAddrPort(
        io.executor(), base::Context::WithTimeout(base::Context::Background(), 20s),
        asio::ip::make_address(testing::NetnsTun::kNsAddr), port, use_awaitable);
    if (err) throw std::runtime_error(err.Message());
    // `s` is a structured binding, which is not moved implicitly on return, so the move has to be
    // written out.
    co_return std::move(s);
  };
  {  // output: the device (Linux) sends, we read
    auto sender = std::async(std::launch::async, [&] {
      int fd = accept_b();
      LinuxSend(fd, seconds);
      close(fd);
    });
    f.output = io.Run([&]() -> asio::awaitable<double> {
      auto s = co_await dial();
      std::vector<std::uint8_t> buf(kChunk);
      std::size_t total = 0;
      std::optional<Clock::time_point> first;
      for (;;) {
        // as_tuple delivers the end of the stream as an error code instead of an exception, so it
        // simply leaves the loop.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) break;
        if (!first) first = Clock::now();
        total += n;
      }
      *settings = s.describe();
      co_return first ? double(total) / 1e6 / std::chrono::duration<double>(Clock::now() - *first).count() : 0;
    });
    sender.get();
  }
  {  // input: we send, the device reads
    auto receiver = std::async(std::launch::async, [&] {
      int fd = accept_b();
      double r = LinuxReceive(fd);
      close(fd);
      return r;
    });
    io.Run([&]() -> asio::awaitable<void> {
      auto s = co_await dial();
      std::vector<std::uint8_t> buf(kChunk, 'i');
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) co_await asio::async_write(s, asio::buffer(buf), use_awaitable);
      boost::system::error_code ec;
      s.shutdown(asio::socket_base::shutdown_send, ec);
      char c;
      // Completes once the device has read everything and closed its socket, which keeps `s` alive
      // until then.
      co_await s.async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));  // the device's end
    });
    f.input = receiver.get();
  }
  if (keys > 0) {
    auto echo = std::async(std::launch::async, [&] {
      int fd = accept_b();
      LinuxEcho(fd);
      close(fd);
    });
    auto ms = io.Run([&]() -> asio::awaitable<std::vector<double>> {
      auto s = co_await dial();
      std::vector<double> out;
      asio::steady_timer timer(io.executor());
      auto next = Clock::now();
      for (int i = 0; i < keys; ++i) {
        char c = static_cast<char>('a' + i % 26), got = 0;
        auto t0 = Clock::now();
        co_await asio::async_write(s, asio::buffer(&c, 1), use_awaitable);
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(&got, 1), as_tuple(use_awaitable));
        if (ec) break;
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        next += 100ms;
        // Waiting on a timer suspends the coroutine, where a sleep would block an I/O thread. A
        // time already past completes at once, giving the same catch-up as in Direct.
        timer.expires_at(next);
        co_await timer.async_wait(use_awaitable);
      }
      boost::system::error_code ec;
      s.shutdown(asio::socket_base::shutdown_send, ec);
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));
      co_return out;
    });
    echo.get();
    f.keys = Summarize(std::move(ms));
  }
  close(lfd);
  return f;
}

// The first two fields of statm are total and resident size in pages: with 4096-byte pages, 2500
// resident pages are 10,240,000 bytes.
std::size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory per idle connection of our stack, `n` connections open at once.
double IdleBytesPerConnection(int n) {
  testing::IoThreads io;
  testing::NetnsTun env(kMtu);
  std::uint16_t port = 0;
  int lfd = env.LinuxListen(&port);
  std::vector<int> accepted;
  // Accepting alongside the dialling keeps the listener's queue from filling up. `accepted`
  // belongs to this thread until the join, after which the descriptors are closed.
  std::thread acceptor([&] {
    for (int i = 0; i < n; ++i) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      accepted.push_back(fd);
    }
  });
  std::vector<TcpStream> streams;
  // Reserving up front avoids regrowth, which would move open streams and leave outgrown arrays in
  // the heap while memory is being measured.
  streams.reserve(static_cast<std::size_t>(n));
  // Free heap pages go back to the kernel before both readings, so leftovers from setup or
  // handshakes do not count as connection memory. The accepted sockets' own buffers are kernel
  // memory and are not part of the resident size.
  malloc_trim(0);
  const std::size_t before = ResidentBytes();
  io.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto [err, s] = co_await env.net().DialContextTCPAddrPort(
          io.executor(), base::Context::WithTimeout(base::Context::Background(), 20s),
          asio::ip::make_address(testing::NetnsTun::kNsAddr), port, use_awaitable);
      if (err) throw std::runtime_error(err.Message());
      streams.push_back(std::move(s));
    }
  });
  acceptor.join();
  std::this_thread::sleep_for(1s);  // let the handshakes' last packets settle
  malloc_trim(0);
  const std::size_t after = ResidentBytes();
  // The streams are destroyed on the I/O context that ran their dials, and before `env`, whose
  // stack they came from, goes away.
  io.Run([&]() -> asio::awaitable<void> {
    streams.clear();
    co_return;
  });
  for (int fd : accepted) close(fd);
  close(lfd);
  // Growth of 8,192,000 bytes over 1000 connections is 8192 each, which Main prints as 8.0 KiB.
  return double(after - before) / n;
}

int Main(int argc, char** argv) {
  base::FlagSet fs("link_bench");
  auto* seconds = fs.Int("seconds", 10, "seconds of sending per transfer");
  auto* keys = fs.Int("keys", 1000, "keystrokes per path under scenario c (0: none)");
  auto* scenarios = fs.String("scenarios", "abcd", "scenarios to run");
  auto* ccs = fs.String("cc", "cubic,bbr", "the device's congestion control, comma-separated");
  auto* idle = fs.String("idle", "", "measure memory per idle connection at these counts instead");
  if (fs.Parse({argv + 1, argv + argc}).outcome != base::FlagSet::Outcome::kOk) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 2;
  }
  std::string why;
  if (!testing::CanUseNamespaces(&why)) {
    std::fprintf(stderr, "link_bench: %s\n", why.c_str());
    return 1;
  }
  // Given counts replace the transfers altogether; each count gets a fresh stack and namespace.
  if (!idle->empty()) {
    std::stringstream counts(*idle);
    for (std::string c; std::getline(counts, c, ',');) {
      const int n = std::stoi(c);
      std::printf("link_bench: %d idle connections: %.1f KiB resident each\n", n,
                  IdleBytesPerConnection(n) / 1024);
      std::fflush(stdout);
    }
    return 0;
  }
  std::vector<std::string> cc_list;
  std::stringstream ss(*ccs);
  for (std::string c; std::getline(ss, c, ',');) cc_list.push_back(c);

  std::printf("link_bench: MB/s from the first byte to the end, %d s of sending; MTU %d\n",
              static_cast<int>(*seconds), kMtu);
  std::printf("%-3s %-6s %-7s %9s %9s %7s   %9s %9s %7s\n", "sc", "cc", "rtt/loss", "out ours", "out lin",
              "ratio", "in ours", "in lin", "ratio");
  std::string settings;
  for (const auto& sc : kScenarios) {
    // The option only filters, so the order is that of kScenarios: "db" runs b and then d.
    if (scenarios->find(sc.name) == std::string::npos) continue;
    for (const auto& cc : cc_list) {
      const int k = sc.name == 'c' ? static_cast<int>(*keys) : 0;
      // The two paths run one after the other, never together, so they do not compete for the
      // processor.
      auto direct = Direct(sc, cc, double(*seconds), k);
      auto ours = Ours(sc, cc, double(*seconds), k, &settings);
      char rl[32];
      // The delay is doubled to a round trip but the loss stays per direction: 25 ms and 0.01
      // print as "50/1%".
      std::snprintf(rl, sizeof rl, "%d/%g%%", int(2 * sc.one_way.count()), sc.loss * 100);
      std::printf("%-3c %-6s %-8s %9.2f %9.2f %7.2f   %9.2f %9.2f %7.2f\n", sc.name, cc.c_str(), rl,
                  ours.output, direct.output, ours.output / direct.output, ours.input, direct.input,
                  ours.input / direct.input);
      // For throughput a ratio above 1 means our stack is faster; for the p99 below it means our
      // stack is slower.
      if (ours.keys && direct.keys) {
        const auto& o = *ours.keys;
        const auto& d = *direct.keys;
        std::printf("    keystrokes (%d / %d): p50 %.1f / %.1f ms, p99 %.1f / %.1f ms (ratio %.2f), "
                    "max %.0f / %.0f ms, over 1 s %d / %d (ours / Linux)\n",
                    o.n, d.n, o.p50, d.p50, o.p99, d.p99, o.p99 / d.p99, o.max, d.max, o.over_1s, d.over_1s);
      }
      std::fflush(stdout);
    }
  }
  std::printf("our stack's settings (last output connection): %s\n", settings.c_str());
  return 0;
}

}  // namespace
}  // namespace velmor::netstack

int main(int argc, char** argv) { return velmor::netstack::Main(argc, argv); }
