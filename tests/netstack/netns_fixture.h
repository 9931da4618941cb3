// A network namespace of the test's own with a kernel TUN device whose packets the test pumps to
// and from the stack's TUN device: the Linux TCP stack becomes the stack's independent peer. The
// pump is an emulated link (link_emulator.h): unimpaired by default, or with delay and loss.
//
//   our stack 10.77.0.2  <-- Read/Write pump -->  vtun0 10.77.0.1/24 (namespace)
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link_emulator.h"
#include "netstack/netstack.h"

namespace velmor::netstack::testing {

inline bool CanUseNamespaces(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root (network namespace and TUN device)";
    return false;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "no /dev/net/tun";
    return false;
  }
  if (std::system("ip -V >/dev/null 2>&1") != 0) {
    *why = "no ip(8)";
    return false;
  }
  return true;
}

class NetnsTun {
 public:
  static constexpr const char* kNsAddr = "10.77.0.1";
  static constexpr const char* kOurAddr = "10.77.0.2";

  // `mtu` applies to both ends: the kernel's TUN device and our stack. In `link`, a is our stack
  // and b the namespace.
  explicit NetnsTun(int mtu = 1280, LinkParams link = {})
      : name_("velmor-netstack-" + std::to_string(getpid())),
        from_stack_line_(link.a_to_b, link.seed,
                         [this](auto p) { (void)!write(tun_fd_, p.data(), p.size()); }),
        to_stack_line_(link.b_to_a, link.seed + 1, [this](auto p) {
          std::span<const std::uint8_t> one[1] = {p};
          (void)device_->Write(one, 0);
        }) {
    Sh("ip netns add " + name_);
    ns_fd_ = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd_ < 0) throw std::runtime_error("open netns");
    tun_fd_ = InNamespace([] {
      int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return -1;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strcpy(ifr.ifr_name, "vtun0");
      if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
      }
      return fd;
    });
    if (tun_fd_ < 0) throw std::runtime_error("create TUN in namespace");
    // Non-blocking reads let the pump take every packet the kernel has queued in one go.
    fcntl(tun_fd_, F_SETFL, fcntl(tun_fd_, F_GETFL) | O_NONBLOCK);
    Sh("ip -n " + name_ + " link set lo up");
    Sh("ip -n " + name_ + " link set vtun0 mtu " + std::to_string(mtu) + " up");
    Sh("ip -n " + name_ + " addr add " + kNsAddr + "/24 dev vtun0");

    auto tun = CreateNetTUN(std::vector{boost::asio::ip::make_address(kOurAddr)}, mtu);
    if (!tun.ok()) throw std::runtime_error(tun.error().Message());
    device_ = std::move(tun->device);
    net_ = tun->net;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    to_stack_ = std::thread([this] { PumpToStack(); });
    from_stack_ = std::thread([this] { PumpFromStack(); });
  }

  ~NetnsTun() {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    to_stack_.join();
    to_stack_line_.Stop();
    device_->Close();
    from_stack_.join();
    from_stack_line_.Stop();
    close(stop_fd_);
    close(tun_fd_);
    close(ns_fd_);
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }

  Net& net() { return *net_; }
  // The two directions of the link, e.g. to drop or watch chosen packets.
  DelayLine& from_stack() { return from_stack_line_; }
  DelayLine& to_stack() { return to_stack_line_; }
  wireguard::TunDevice& device() { return *device_; }

  // Runs fn on a thread inside the namespace (sockets made there stay in it) and returns its result.
  template <class F>
  std::invoke_result_t<F> InNamespace(F fn) {
    decltype(fn()) result{};
    std::thread t([&] {
      if (setns(ns_fd_, CLONE_NEWNET) != 0) throw std::runtime_error("setns");
      result = fn();
    });
    t.join();
    return result;
  }

  // A blocking TCP socket in the namespace listening on kNsAddr:port (0: any free port).
  int LinuxListen(std::uint16_t* port) {
    return InNamespace([port] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(*port);
      inet_pton(AF_INET, kNsAddr, &sa.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 256) != 0) {
        close(fd);
        return -1;
      }
      socklen_t len = sizeof sa;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      *port = ntohs(sa.sin_port);
      return fd;
    });
  }

  // A blocking TCP socket in the namespace connected to our stack's address; -1 on failure.
  int LinuxConnect(std::uint16_t port) {
    int fd = InNamespace([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, kOurAddr, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  static void Sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  // Takes every packet the kernel has queued; sleeps in poll only when the queue is empty.
  void PumpToStack() {
    std::vector<std::uint8_t> buf(kMaxPacket);
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      ssize_t n = read(tun_fd_, buf.data(), buf.size());
      if (n > 0) {
        to_stack_line_.Push({buf.data(), static_cast<std::size_t>(n)});
        continue;
      }
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
    }
  }

  void PumpFromStack() {
    std::vector<std::uint8_t> buf(kMaxPacket);
    for (;;) {
      std::span<std::uint8_t> bufs[1] = {buf};
      std::size_t sizes[1] = {0};
      auto n = device_->Read(bufs, sizes, 0);
      if (!n.ok()) return;
      from_stack_line_.Push({buf.data(), sizes[0]});
    }
  }

  static constexpr std::size_t kMaxPacket = 65536;

  std::string name_;
  int ns_fd_ = -1;
  int tun_fd_ = -1;
  int stop_fd_ = -1;
  std::unique_ptr<wireguard::TunDevice> device_;
  std::shared_ptr<Net> net_;
  DelayLine from_stack_line_, to_stack_line_;
  std::thread to_stack_, from_stack_;
};

}  // namespace velmor::netstack::testing
