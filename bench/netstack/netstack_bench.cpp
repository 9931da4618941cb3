// TCP throughput and small-message round trips between our stack and the Linux kernel's (over a
// kernel TUN device in a namespace, the test pump in between), against Linux <-> Linux over a veth
// pair between two namespaces (the anchor, with the kernel's default settings: MTU 1500 and its
// segmentation offloads), measured in the same run and reported as ratios. Our stack runs at MTU
// 1500, the largest its MSS can use.
//
// A third path shows what the pump itself allows: Linux <-> Linux through two kernel TUN devices
// with the same kind of packet pump between them (no offloads, one packet per system call). Any
// stack behind the pump pays that per-packet cost, so "ours/pump" shows what is left to our
// stack's own work and "pump/veth" what the pump takes away. Needs root.
//
//   netstack_bench [megabytes=200] [round_trips=5000]
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include "io_fixture.h"
#include "netns_fixture.h"
#include "netns_util.h"

namespace velmor::netstack {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMtu = 1500;  // our stack's largest useful MTU: its MSS is at most 1460

using netns_util::InNamespace;
using netns_util::Sh;

int SocketInNamespace(const std::string& name) {
  return InNamespace(name, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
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
      Sh("ip -n " + ns + " link set " + dev + " up");
      Sh("ip -n " + ns + " link set lo up");
    }
  }
  ~VethPair() {
    std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  static constexpr const char* kAddrB = "10.88.0.2";
  int SocketIn(bool in_a) { return SocketInNamespace(in_a ? a_ : b_); }

 private:
  std::string a_, b_;
};

// Two namespaces, each with a kernel TUN device, and the test's packet pump copying between them.
class TunPumpPair {
 public:
  static constexpr const char* kAddrB = "10.66.0.2";

  TunPumpPair() {
    auto id = std::to_string(getpid());
    a_ = "velmor-pump-a-" + id;
    b_ = "velmor-pump-b-" + id;
    fd_a_ = MakeTun(a_, "10.66.0.1", kAddrB);
    fd_b_ = MakeTun(b_, kAddrB, "10.66.0.1");
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    a_to_b_ = std::thread([this] { Pump(fd_a_, fd_b_); });
    b_to_a_ = std::thread([this] { Pump(fd_b_, fd_a_); });
  }
  ~TunPumpPair() {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    a_to_b_.join();
    b_to_a_.join();
    for (int fd : {fd_a_, fd_b_, stop_fd_}) close(fd);
    std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  int SocketIn(bool in_a) { return SocketInNamespace(in_a ? a_ : b_); }

 private:
  static int MakeTun(const std::string& ns, const std::string& local, const std::string& peer) {
    Sh("ip netns add " + ns);
    int fd = InNamespace(ns, [] {
      int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strcpy(ifr.ifr_name, "vpump0");
      if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        fd = -1;
      }
      return fd;
    });
    if (fd < 0) throw std::runtime_error("create TUN in " + ns);
    Sh("ip -n " + ns + " link set lo up");
    Sh("ip -n " + ns + " link set vpump0 mtu " + std::to_string(kMtu) + " up");
    Sh("ip -n " + ns + " addr add " + local + " peer " + peer + " dev vpump0");
    return fd;
  }

  // The same loop as the test pump: drain the kernel's queue, sleep in poll when it is empty.
  void Pump(int from, int to) {
    std::vector<std::uint8_t> buf(65536);
    pollfd fds[2] = {{from, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      ssize_t n = read(from, buf.data(), buf.size());
      if (n > 0) {
        (void)!write(to, buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
    }
  }

  std::string a_, b_;
  int fd_a_ = -1, fd_b_ = -1, stop_fd_ = -1;
  std::thread a_to_b_, b_to_a_;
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

// Linux <-> Linux between the two namespaces of `pair` (a VethPair or a TunPumpPair).
template <class Pair>
Figures KernelToKernel(std::size_t bytes, int trips) {
  Pair veth;
  Figures f;
  auto listen_b = [&](std::uint16_t port) {
    int l = veth.SocketIn(false);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sa = Addr(Pair::kAddrB, port);
    bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(l, 4);
    return l;
  };
  auto dial_a = [&](std::uint16_t port) {
    int fd = veth.SocketIn(true);
    auto sa = Addr(Pair::kAddrB, port);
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
  testing::NetnsTun env(kMtu);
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Per-figure medians over the rounds.
Figures MedianOf(const std::vector<Figures>& runs) {
  std::vector<double> out, in, med, mean;
  for (const auto& f : runs) {
    out.push_back(f.out_mbps);
    in.push_back(f.in_mbps);
    med.push_back(f.rtt.median_us);
    mean.push_back(f.rtt.mean_us);
  }
  return {Median(out), Median(in), {Median(med), Median(mean)}};
}

std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

int Main(int argc, char** argv) {
  std::string why;
  if (!testing::CanUseNamespaces(&why)) {
    std::printf("netstack_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  int trips = argc > 2 ? std::stoi(argv[2]) : 5000;
  int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 1;
  std::size_t bytes = mb * 1000 * 1000;

  // The paths take turns, so that a change in the machine's load hits all of them alike.
  std::string load_before = LoadAverage();
  std::vector<Figures> veth_runs, pump_runs, our_runs;
  std::string settings;
  for (int r = 0; r < rounds; ++r) {
    veth_runs.push_back(KernelToKernel<VethPair>(bytes, trips));
    pump_runs.push_back(KernelToKernel<TunPumpPair>(bytes, trips));
    our_runs.push_back(OurStack(bytes, trips, &settings));
  }
  Figures veth = MedianOf(veth_runs), pump = MedianOf(pump_runs), ours = MedianOf(our_runs);

  std::printf("netstack vs Linux<->Linux (%zu MB per direction, %d round trips, median of %d rounds)\n",
              mb, trips, rounds);
  std::printf("load average before %s, after %s (2 cores shared with other work)\n",
              load_before.c_str(), LoadAverage().c_str());
  std::printf("%-27s %13s %13s %13s %9s %9s\n", "", "veth anchor", "TUN pump", "our stack",
              "ours/veth", "ours/pump");
  auto rate_row = [](const char* what, double v, double p, double o) {
    std::printf("%-27s %8.1f MB/s %8.1f MB/s %8.1f MB/s %9.2f %9.2f\n", what, v, p, o, o / v, o / p);
  };
  rate_row("throughput ours->Linux", veth.out_mbps, pump.out_mbps, ours.out_mbps);
  rate_row("throughput Linux->ours", veth.in_mbps, pump.in_mbps, ours.in_mbps);
  auto rtt_row = [](const char* what, double v, double p, double o) {
    std::printf("%-27s %10.1f us %10.1f us %10.1f us %9.2f %9.2f  (added to veth: %.1f us)\n", what,
                v, p, o, o / v, o / p, o - v);
  };
  rtt_row("1-byte round trip, median", veth.rtt.median_us, pump.rtt.median_us, ours.rtt.median_us);
  rtt_row("1-byte round trip, mean", veth.rtt.mean_us, pump.rtt.mean_us, ours.rtt.mean_us);
  std::printf("TUN pump / veth: throughput %.2f and %.2f (Linux at both ends, the pump between)\n",
              pump.out_mbps / veth.out_mbps, pump.in_mbps / veth.in_mbps);
  std::printf("lwIP connection at MTU %d: %s\n", kMtu, settings.c_str());
  return 0;
}

}  // namespace
}  // namespace velmor::netstack

int main(int argc, char** argv) { return velmor::netstack::Main(argc, argv); }
