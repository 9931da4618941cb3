// An emulated network link in user space: fixed one-way delay and random loss per direction.
// The kernel here has no netem, so tests and benchmarks move packets through these themselves.
//
// DelayLine is one direction: packets pushed in come out of its sink `delay` later (in order),
// except those lost at random or dropped by a filter. TunLink joins two network namespaces with
// one kernel TUN device in each and a DelayLine per direction between them:
//
//   namespace a: tun <-> [a->b DelayLine] / [b->a DelayLine] <-> tun: namespace b
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::netstack::testing {

struct LinkDirection {
  std::chrono::microseconds delay{0};
  double loss = 0;  // probability that a packet is lost, 0..1
};

struct LinkParams {
  LinkDirection a_to_b, b_to_a;
  std::uint64_t seed = 1;
  bool impaired() const {
    return a_to_b.delay.count() > 0 || b_to_a.delay.count() > 0 || a_to_b.loss > 0 ||
           b_to_a.loss > 0;
  }
};

class DelayLine {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  // Returns true to drop the packet (on top of the random loss). Runs on the pushing thread.
  using Filter = std::function<bool(std::span<const std::uint8_t>)>;

  DelayLine(LinkDirection dir, std::uint64_t seed, Sink sink)
      : dir_(dir), rng_(seed), sink_(std::move(sink)) {
    if (dir_.delay.count() > 0) thread_ = std::thread([this] { Run(); });
  }
  ~DelayLine() { Stop(); }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // Ends delivery; packets still in flight are lost. Idempotent.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void SetFilter(Filter f) {
    std::lock_guard l(mu_);
    filter_ = std::move(f);
  }

  void Push(std::span<const std::uint8_t> packet) {
    {
      std::unique_lock l(mu_);
      if (stop_) return;
      if (filter_ && filter_(packet)) {
        ++dropped_;
        return;
      }
      if (dir_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < dir_.loss) {
        ++dropped_;
        return;
      }
      ++passed_;
      if (!thread_.joinable()) {
        l.unlock();
        sink_(packet);
        return;
      }
      queue_.push_back({Clock::now() + dir_.delay, {packet.begin(), packet.end()}});
      if (queue_.size() > 1) return;  // the thread is already waiting for an earlier one
    }
    cv_.notify_one();
  }

  std::uint64_t dropped() const {
    std::lock_guard l(mu_);
    return dropped_;
  }
  std::uint64_t passed() const {
    std::lock_guard l(mu_);
    return passed_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  void Run() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      if (Clock::now() < queue_.front().due) {
        cv_.wait_until(l, queue_.front().due);
        continue;
      }
      Item item = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      sink_(item.bytes);
      l.lock();
    }
  }

  LinkDirection dir_;
  std::mt19937_64 rng_;
  Sink sink_;
  Filter filter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::uint64_t dropped_ = 0, passed_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A kernel TUN device named `dev` inside network namespace `ns` (which must exist), non-blocking.
inline int OpenTunIn(const std::string& ns, const std::string& dev) {
  int ns_fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) throw std::runtime_error("open netns " + ns);
  int fd = -1;
  std::thread([&] {
    if (setns(ns_fd, CLONE_NEWNET) != 0) return;
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  close(ns_fd);
  if (fd < 0) throw std::runtime_error("create TUN " + dev + " in " + ns);
  return fd;
}

// Two namespaces joined by an emulated point-to-point link: `dev` in each, with the addresses
// given (a /24 each, so the two can reach each other) and the MTU.
class TunLink {
 public:
  TunLink(const std::string& ns_a, const std::string& addr_a, const std::string& ns_b,
          const std::string& addr_b, const std::string& dev, int mtu, LinkParams params)
      : fd_a_(OpenTunIn(ns_a, dev)),
        fd_b_(OpenTunIn(ns_b, dev)),
        a_to_b_(params.a_to_b, params.seed, [this](auto p) { (void)!write(fd_b_, p.data(), p.size()); }),
        b_to_a_(params.b_to_a, params.seed + 1, [this](auto p) { (void)!write(fd_a_, p.data(), p.size()); }) {
    for (auto [ns, addr] : {std::pair{ns_a, addr_a}, std::pair{ns_b, addr_b}}) {
      Sh("ip -n " + ns + " link set " + dev + " mtu " + std::to_string(mtu) + " up");
      Sh("ip -n " + ns + " addr add " + addr + "/24 dev " + dev);
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    pump_a_ = std::thread([this] { Pump(fd_a_, a_to_b_); });
    pump_b_ = std::thread([this] { Pump(fd_b_, b_to_a_); });
  }
  ~TunLink() {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    pump_a_.join();
    pump_b_.join();
    a_to_b_.Stop();
    b_to_a_.Stop();
    close(stop_fd_);
    close(fd_a_);
    close(fd_b_);
  }
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  DelayLine& a_to_b() { return a_to_b_; }
  DelayLine& b_to_a() { return b_to_a_; }

 private:
  static void Sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  void Pump(int fd, DelayLine& line) {
    std::vector<std::uint8_t> buf(65536);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n > 0) {
        line.Push({buf.data(), static_cast<std::size_t>(n)});
        continue;
      }
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
    }
  }

  int fd_a_, fd_b_;
  int stop_fd_ = -1;
  DelayLine a_to_b_, b_to_a_;
  std::thread pump_a_, pump_b_;
};

}  // namespace velmor::netstack::testing
