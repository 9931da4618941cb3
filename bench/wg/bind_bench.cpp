// Cost of DualBind's UDP receive path (diversion checks, endpoint per datagram) relative to a bare
// socket: both sockets get the same burst of 1400-byte datagrams queued over loopback, then each
// is drained and timed. Prints ns per datagram for both and the ratio (bind / bare).
//
//   wg_bind_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wg/dual_bind.h"

namespace {

// Each drain makes exactly this many blocking receives, so the whole burst, 1000 * 1400 = 1.4 MB
// of payload, has to be queued before it starts. One lost datagram would leave the last receive
// waiting.
constexpr int kBurst = 1000;
constexpr std::size_t kSize = 1400;

int BareSocket(std::uint16_t& port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With V6ONLY off the IPv6 socket also takes the IPv4 loopback datagrams that Blast sends. The
  // buffer request is 7 << 20 = 7340032 bytes, well above one burst.
  int off = 0, buf = 7 << 20;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The kernel limits SO_RCVBUF to its configured maximum. The FORCE form passes that limit but
  // needs privilege; when it is refused, the first setting stands.
  for (int opt : {SO_RCVBUF, SO_RCVBUFFORCE}) ::setsockopt(fd, SOL_SOCKET, opt, &buf, sizeof buf);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The address was bound with port 0, so the port the kernel picked has to be read back.
  port = ntohs(sa.sin6_port);
  return fd;
}

void Blast(int sender, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<std::uint8_t> d(kSize, 0);
  d[0] = 4;  // a transport message type, as the engine would see
  for (int i = 0; i < kBurst; ++i) ::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

template <class F>
double TimeDrain(F receive_one) {
  // The burst is already queued, so the clock covers receiving and not sending.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) receive_one();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBurst;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  std::uint16_t bare_port = 0;
  int bare = BareSocket(bare_port);
  auto bind = std::make_shared<velmor::wg::DualBind>();
  auto opened = bind->Open(0);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }

  std::vector<std::uint8_t> buf(65535);
  // Arrays of one make each receiver call handle a single datagram, like one recvfrom.
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1];
  velmor::wireguard::EndpointPtr eps[1];
  std::vector<double> bare_ns, bind_ns;
  for (int r = 0; r < rounds; ++r) {
    // The sockets take turns within a round, so a slow spell on the machine tends to touch both.
    Blast(sender, bare_port);
    bare_ns.push_back(TimeDrain([&] {
      sockaddr_storage from;
      socklen_t len = sizeof from;
      (void)::recvfrom(bare, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    }));
    Blast(sender, opened->port);
    bind_ns.push_back(TimeDrain([&] { (void)opened->receivers[0](bufs, sizes, eps); }));
  }
  // Sorting puts the median in the middle; for 20 rounds it is index 10, the upper of the two
  // middle values.
  std::sort(bare_ns.begin(), bare_ns.end());
  std::sort(bind_ns.begin(), bind_ns.end());
  const double bare_med = bare_ns[bare_ns.size() / 2], bind_med = bind_ns[bind_ns.size() / 2];
  std::printf("bare socket:   %.0f ns/datagram (median of %d rounds of %d)\n", bare_med, rounds, kBurst);
  std::printf("DualBind UDP:  %.0f ns/datagram\n", bind_med);
  std::printf("ratio bind/bare: %.2f\n", bind_med / bare_med);
  (void)bind->Close();
  ::close(bare);
  ::close(sender);
  return 0;
}
