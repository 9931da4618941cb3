// A plain loopback UDP socket playing the other side of the bind in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wireguard/ip.h"

namespace velmor::wg::testing {

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The port was left at zero for bind, so the kernel picks a free one; getsockname is what
    // reveals it.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  wireguard::AddrPort Addr() const { return {*wireguard::IpAddr::Parse("127.0.0.1"), port_}; }

  void SendTo(std::uint16_t port, std::span<const std::uint8_t> data) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  struct Datagram {
    std::vector<std::uint8_t> data;
    std::uint16_t from_port = 0;
  };
  // Gives nullopt on timeout or error. An empty datagram still yields a value, with empty data. A
  // negative timeout makes poll wait without limit.
  std::optional<Datagram> Recv(std::chrono::milliseconds timeout) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    // Larger than the biggest UDP payload, so nothing is cut off; the buffer then shrinks to the
    // received length.
    d.data.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<std::size_t>(n));
    d.from_port = ntohs(from.sin_port);
    return d;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmor::wg::testing
