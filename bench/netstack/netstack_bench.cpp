// TCP throughput and small-message round trips between our stack and the Linux kernel's (over a
// kernel TUN device in a namespace, the test pump in between), against Linux <-> Linux over a veth
// pair between two namespaces, measured in the same run and reported as ratios. Both paths use
// MTU 1280. Needs root.
//
//   netstack_bench [megabytes=200] [round_trips=5000]
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include "io_fixture.h"
#include "netns_fixture.h"

namespace velmor::netstack {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Two namespaces joined by a veth pair: the kernel-to-kernel anchor.
class VethPair {
 public:
  VethPair() {
    auto id = std::to_string(getpid());
    a_ = "velmor-bench-a-" + id;
    b_ = "velmor-bench-b-" + id;
    Sh("ip netns add " + a_);
    Sh("ip netns add " + b_);
    Sh("ip -n " + a_ + " link add vbench0 type veth peer name vbench1 netns " + b_);
    Sh("ip -n " + a_ + " addr add 10.88.0.1/24 dev vbench0");
    Sh("ip -n " + b_ + " addr add 10.88.0.2/24 dev vbench1");
    for (const auto& [ns, dev] : {std::pair{a_, "vbench0"}, std::pair{b_, "vbench1"}}) {
      Sh("ip -n " + ns + " link set " + dev + " mtu 1280 up");
      Sh("ip -n " + ns + " link set lo up");
    }
  }
  ~VethPair() {
    std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  int SocketIn(bool in_a) {
    int ns = open(("/var/run/netns/" + (in_a ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    std::thread([&] {
      if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }).join();
    close(ns);
    return fd;
  }

 private:
  std::string a_, b_;
};

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SendZeros(int fd, std::size_t bytes) {
  std::vector<char> buf(kChunk, 0);
  for (std::size_t done = 0; done < bytes;) {
    ssize_t w = send(fd, buf.data(), std::min(buf.size(), bytes - done), MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  shutdown(fd, SHUT_WR);
}

// Receives until EOF; megabytes per second from the first byte on.
double ReceiveRate(int fd) {
  std::vector<char> buf(kChunk);
  std::size_t total = 0;
  Clock::time_point start;
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    if (total == 0) start = Clock::now();
    total += static_cast<std::size_t>(r);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return total / 1e6 / secs;
}

// Median round trip of one byte bounced `n` times, in microseconds (the median keeps scheduling
// hiccups of a busy machine out of the figure; the mean is printed beside it).
struct Rtt {
  double median_us = 0, mean_us = 0;
};
Rtt PingPong(int fd, int n) {
  NoDelay(fd);
  char c = 'x';
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (send(fd, &c, 1, 0) != 1 || recv(fd, &c, 1, 0) != 1) return {};
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Rtt r;
  for (double u : us) r.mean_us += u / n;
  std::nth_element(us.begin(), us.begin() + n / 2, us.end());
  r.median_us = us[static_cast<std::size_t>(n / 2)];
  return r;
}

void EchoBytes(int fd) {
  NoDelay(fd);
  char buf[256];
  for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) send(fd, buf, static_cast<std::size_t>(r), 0);
}

struct Figures {
  double out_mbps = 0;  // from the measured side to Linux
  double in_mbps = 0;   // from Linux to the measured side
  Rtt rtt;
};

Figures KernelAnchor(std::size_t bytes, int trips) {
  VethPair veth;
  Figures f;
  auto listen_b = [&](std::uint16_t port) {
    int l = veth.SocketIn(false);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sa = Addr("10.88.0.2", port);
    bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(l, 4);
    return l;
  };
  auto dial_a = [&](std::uint16_t port) {
    int fd = veth.SocketIn(true);
    auto sa = Addr("10.88.0.2", port);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
  };
  int l = listen_b(9001);
  for (bool a_sends : {true, false}) {
    auto server = std::async(std::launch::async, [&] {
      int fd = accept(l, nullptr, nullptr);
      double rate = 0;
      if (a_sends) rate = ReceiveRate(fd); else SendZeros(fd, bytes);
      close(fd);
      return rate;
    });
    int fd = dial_a(9001);
    double rate = a_sends ? (SendZeros(fd, bytes), 0.0) : ReceiveRate(fd);
    double server_rate = server.get();
    close(fd);
    (a_sends ? f.out_mbps : f.in_mbps) = a_sends ? server_rate : rate;
  }
  auto echo = std::async(std::launch::async, [&] {
    int fd = accept(l, nullptr, nullptr);
    EchoBytes(fd);
    close(fd);
  });
  int fd = dial_a(9001);
  f.rtt = PingPong(fd, trips);
  close(fd);
  echo.get();
  close(l);
  return f;
}

Figures OurStack(std::size_t bytes, int trips, std::string* settings) {
  testing::NetnsTun env;
  testing::IoThreads io(1);
  Figures f;
  std::uint16_t port = 0;
  int l = env.LinuxListen(&port);

  auto dial = [&]() {
    return asio::co_spawn(
               io.executor(),
               [&]() -> asio::awaitable<std::optional<TcpStream>> {
                 auto [err, s] = co_await env.net().DialContextTCPAddrPort(
                     io.executor(), base::Context::Background(),
                     asio::ip::make_address(testing::NetnsTun::kNsAddr), port, use_awaitable);
                 if (err) throw std::runtime_error(err.Message());
                 co_return std::optional<TcpStream>(std::move(s));
               },
               asio::use_future)
        .get()
        .value();
  };

  // Our stack sends, Linux receives.
  {
    auto server = std::async(std::launch::async, [&] {
      int fd = accept(l, nullptr, nullptr);
      double r = ReceiveRate(fd);
      close(fd);
      return r;
    });
    TcpStream s = dial();
    *settings = s.describe();
    asio::co_spawn(
        io.executor(),
        [&]() -> asio::awaitable<void> {
          std::vector<char> buf(kChunk, 0);
          for (std::size_t done = 0; done < bytes; done += buf.size()) {
            co_await asio::async_write(s, asio::buffer(buf), use_awaitable);
          }
          boost::system::error_code ec;
          s.shutdown(asio::socket_base::shutdown_send, ec);
        },
        asio::use_future)
        .get();
    f.out_mbps = server.get();
    s.close();
  }
  // Linux sends, our stack receives.
  {
    auto server = std::async(std::launch::async, [&] {
      int fd = accept(l, nullptr, nullptr);
      SendZeros(fd, bytes);
      char c;
      recv(fd, &c, 1, 0);
      close(fd);
    });
    TcpStream s = dial();
    f.in_mbps = asio::co_spawn(
                    io.executor(),
                    [&]() -> asio::awaitable<double> {
                      std::vector<char> buf(kChunk);
                      std::size_t total = 0;
                      Clock::time_point start;
                      for (;;) {
                        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
                        if (ec) break;
                        if (total == 0) start = Clock::now();
                        total += n;
                      }
                      co_return total / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
                    },
                    asio::use_future)
                    .get();
    s.close();
    server.get();
  }
  close(l);
  // Round trips: a Linux client against an echo on our stack.
  auto listener = env.net().ListenTCPAddrPort(io.executor(), asio::ip::address_v4(), 9002);
  if (!listener.ok()) throw std::runtime_error(listener.error().Message());
  auto echo = asio::co_spawn(
      io.executor(),
      [&]() -> asio::awaitable<void> {
        auto s = co_await listener->async_accept(use_awaitable);
        char buf[256];
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          if (ec) break;
          co_await asio::async_write(s, asio::buffer(buf, n), use_awaitable);
        }
      },
      asio::use_future);
  int fd = env.LinuxConnect(9002);
  f.rtt = PingPong(fd, trips);
  close(fd);
  echo.get();
  return f;
}

int Main(int argc, char** argv) {
  std::string why;
  if (!testing::CanUseNamespaces(&why)) {
    std::printf("netstack_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  int trips = argc > 2 ? std::stoi(argv[2]) : 5000;
  std::size_t bytes = mb * 1000 * 1000;

  Figures kernel = KernelAnchor(bytes, trips);
  std::string settings;
  Figures ours = OurStack(bytes, trips, &settings);

  std::printf("netstack vs Linux<->Linux over veth (MTU 1280, %zu MB per direction, %d round trips)\n",
              mb, trips);
  std::printf("%-28s %12s %12s %8s\n", "", "veth anchor", "our stack", "ratio");
  std::printf("%-28s %9.1f MB/s %7.1f MB/s %7.2f\n", "throughput ours->Linux", kernel.out_mbps,
              ours.out_mbps, ours.out_mbps / kernel.out_mbps);
  std::printf("%-28s %9.1f MB/s %7.1f MB/s %7.2f\n", "throughput Linux->ours", kernel.in_mbps,
              ours.in_mbps, ours.in_mbps / kernel.in_mbps);
  std::printf("%-28s %10.1f us %9.1f us %7.2f  (added %.1f us)\n", "1-byte round trip, median",
              kernel.rtt.median_us, ours.rtt.median_us, ours.rtt.median_us / kernel.rtt.median_us,
              ours.rtt.median_us - kernel.rtt.median_us);
  std::printf("%-28s %10.1f us %9.1f us %7.2f  (added %.1f us)\n", "1-byte round trip, mean",
              kernel.rtt.mean_us, ours.rtt.mean_us, ours.rtt.mean_us / kernel.rtt.mean_us,
              ours.rtt.mean_us - kernel.rtt.mean_us);
  std::printf("lwIP connection: %s\n", settings.c_str());
  return 0;
}

}  // namespace
}  // namespace velmor::netstack

int main(int argc, char** argv) { return velmor::netstack::Main(argc, argv); }
