/*
 * Moves datagrams through one IPv6 UDP socket that also carries IPv4 as mapped addresses. Open
 * binds the socket and returns a receive function that shares ownership of it with the bind. Send
 * borrows a reference under the lock and writes outside it. Close sets the closed flag, wakes a
 * blocked receiver and drops the bind's reference, and the last holder closes the descriptor.
 * Addresses are converted on the way in and out, so callers see plain IPv4 ones.
 */
#include "wireguard/std_net_bind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace velmor::wireguard {
namespace {

const base::Error ErrClosed = base::Error::New("use of closed network connection");

base::Error Errno(std::string_view op) {
  return base::Error::New(fmt::format("{}: {}", op, base::ErrnoText(errno)));
}

sockaddr_in6 ToSockaddr(const AddrPort& ap) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ap.port);
  if (ap.addr.v6) {
    std::memcpy(&sa.sin6_addr, ap.addr.bytes.data(), 16);
  } else {  // IPv4-mapped
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sa.sin6_addr.s6_addr[12], ap.addr.bytes.data(), 4);
  }
  return sa;
}

// Unmapping matters beyond looks: the first 8 bytes of a mapped address are all zero, so
// LimiterKey would put every IPv4 sender into one bucket.
AddrPort FromSockaddr(const sockaddr_in6& sa) {
  AddrPort ap;
  ap.port = ntohs(sa.sin6_port);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(sa.sin6_addr.s6_addr, kMapped, 12) == 0) {
    ap.addr = IpAddr::V4(std::span<const std::uint8_t, 4>(sa.sin6_addr.s6_addr + 12, 4));
  } else {
    ap.addr = IpAddr::V6(std::span<const std::uint8_t, 16>(sa.sin6_addr.s6_addr, 16));
  }
  return ap;
}

}  // namespace

void UdpEndpoint::ClearSrc() {
  std::lock_guard l(mu_);
  src_.reset();
}

std::string UdpEndpoint::SrcToString() const {
  std::lock_guard l(mu_);
  return src_ ? src_->ToString() : std::string();
}

std::optional<IpAddr> UdpEndpoint::SrcIP() const {
  std::lock_guard l(mu_);
  return src_;
}

// The port goes last, low byte first: 51820 is 0xCA6C and appends 0x6C, 0xCA.
std::vector<std::uint8_t> UdpEndpoint::DstToBytes() const {
  auto a = dst_.addr.Span();
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.push_back(static_cast<std::uint8_t>(dst_.port));
  out.push_back(static_cast<std::uint8_t>(dst_.port >> 8));
  return out;
}

// The socket outlives Close while a receive function still holds it, so that a receiver never
// reads from a recycled descriptor.
struct StdNetBind::Socket {
  int fd = -1;
  // Atomic because Close sets it under the bind's lock while the receive function reads it
  // without.
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

StdNetBind::~StdNetBind() { (void)Close(); }

base::Result<OpenedBind> StdNetBind::Open(std::uint16_t port) {
  std::lock_guard l(mu_);
  if (socket_) return base::Error::New("StdNetBind: already open");
  auto sock = std::make_shared<Socket>();
  sock->fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock->fd < 0) return Errno("socket");
  // Turns off IPv6-only mode, so the socket also takes IPv4.
  int off = 0;
  ::setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Large buffers absorb bursts; the forced variants need privileges, so failures are ignored.
  int size = 7 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    ::setsockopt(sock->fd, SOL_SOCKET, opt, &size, sizeof size);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  if (listen_addr_) sa = ToSockaddr(AddrPort{*listen_addr_, port});
  // Needed again for the path without listen_addr_. With port 0 the kernel picks one, and
  // getsockname reads it back for the caller.
  sa.sin6_port = htons(port);
  if (::bind(sock->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Errno("listen udp");
  socklen_t len = sizeof sa;
  ::getsockname(sock->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Stored only once bound, so after a failed Open the bind is still closed and can be tried
  // again.
  socket_ = sock;

  ReceiveFunc receive = [sock](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                               std::span<EndpointPtr> eps) -> base::Result<int> {
    for (;;) {
      if (sock->closed.load()) return ErrClosed;
      sockaddr_in6 from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(sock->fd, bufs[0].data(), bufs[0].size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (sock->closed.load()) return ErrClosed;
        return Errno("read udp");
      }
      // Shutdown can make recvfrom return 0 instead of an error, which must not pass for an empty
      // datagram.
      if (sock->closed.load()) return ErrClosed;
      if (from_len < sizeof(sockaddr_in6) || from.sin6_family != AF_INET6) continue;
      AddrPort src = FromSockaddr(from);
      sizes[0] = static_cast<std::size_t>(n);
      eps[0] = std::make_shared<UdpEndpoint>(src, src.addr);
      return 1;
    }
  };
  return OpenedBind{{std::move(receive)}, ntohs(sa.sin6_port)};
}

base::Error StdNetBind::Close() {
  std::lock_guard l(mu_);
  if (socket_) {
    // Set before the shutdown, so the woken receiver finds it and reports a closed connection
    // rather than a read error.
    socket_->closed.store(true);
    // Wakes a receiver blocked in recvfrom; the descriptor closes with the last reference.
    ::shutdown(socket_->fd, SHUT_RDWR);
    socket_.reset();
  }
  return {};
}

base::Error StdNetBind::SetMark(std::uint32_t) { return {}; }

base::Error StdNetBind::Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard l(mu_);
    // This copy keeps the descriptor from being closed and reused if Close runs during the sends.
    sock = socket_;
  }
  if (!sock) return ErrClosed;
  // A null ep also ends up null here and gets the same error.
  auto* udp = dynamic_cast<UdpEndpoint*>(ep.get());
  if (udp == nullptr) return base::Error::New("StdNetBind: wrong endpoint type");
  sockaddr_in6 sa = ToSockaddr(udp->Dst());
  for (auto b : bufs) {
    // Stops at the first failure; the buffers before it have already gone out.
    if (::sendto(sock->fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return Errno("write udp");
    }
  }
  return {};
}

base::Result<EndpointPtr> StdNetBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return base::Error::New(fmt::format("invalid endpoint {:?}", std::string(text)));
  return EndpointPtr(std::make_shared<UdpEndpoint>(*ap));
}

}  // namespace velmor::wireguard
