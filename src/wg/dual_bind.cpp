/*
 * Carries the engine's packets over one UDP socket or over relay clients, chosen at each Send by
 * the endpoint's dynamic type. Open binds the socket and hands out two receive functions: the UDP
 * one sorts datagrams into STUN answers, disco messages and engine traffic, the relay one waits on
 * the queues of the current clients. SetDerpClients and Close wake a waiting relay receive by
 * cancelling a context. A STUN discovery gets its answer through a queue that the UDP receive
 * fills, so that receive must be running. Senders and receivers hold mu_ just long enough to copy
 * what they need, and release it before sending, waiting or calling the handler.
 */
#include "wg/dual_bind.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>

#include "base/base64.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "wg/disco.h"
#include "wg/metrics.h"
#include "wg/stun.h"
#include "wg/suppress.h"

namespace velmor::wg {

using namespace std::chrono_literals;

namespace {

constexpr auto kReadPoll = 500ms;  // how often a blocked UDP receive notices Close
// 7 MiB (7340032 bytes), asked for in each direction.
constexpr int kSocketBuffer = 7 << 20;
constexpr auto kOversizeLogEvery = 60s;
constexpr auto kFanoutLogEvery = 30s;
constexpr auto kStunTimeout = 5s;
constexpr auto kStunFirstResend = 250ms;
constexpr auto kStunMaxResend = 1s;
constexpr std::size_t kStunQueueCap = 8;

std::string TypeName(const wireguard::Endpoint* ep) {
  if (ep == nullptr) return "<nil>";
  // Dereferencing gives the dynamic type, not the interface. The demangled text is malloc'ed,
  // hence the free below; freeing null after a failed demangle does nothing.
  const char* raw = typeid(*ep).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : raw;
  std::free(demangled);
  return name;
}

// WireGuard messages start with a type byte 1 to 4 followed by three zero bytes.
bool IsWireGuardHeader(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && d[0] >= 1 && d[0] <= 4 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

// The first 4 bytes as 8 hex digits, enough to tell peers apart in a log line.
std::string KeyPrefixHex(const Key& k) {
  return base::Hex(std::string_view(reinterpret_cast<const char*>(k.data()), 4));
}

// Sets the buffers large enough to absorb bursts. The forced variants need privileges; every
// failure is ignored.
base::Error setSocketBuffers(int fd) {
  // The plain options come first, so that without privileges the capped size they obtained still
  // stands when the forced ones fail.
  for (int opt : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    ::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  }
  return {};
}

// Run on the socket before it is bound, in order, stopping at the first error.
constexpr base::Error (*kSocketHooks[])(int fd) = {setSocketBuffers};

// Wakes one waiter from any number of sources (queues, contexts); a wake before the wait is kept.
class Waker {
 public:
  // The flag is set under the mutex, so a wake that lands between a waiter's check and its sleep
  // is not lost.
  void Wake() {
    std::lock_guard l(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Waits for a wake or `until`; clears the wake.
  void WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, until, [&] { return woken_; });
    woken_ = false;
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The process-wide state of the oversize log line.
struct OversizeLog {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::uint64_t since = 0;
};
// A function-local static, so every DualBind in the process shares one log window and one count.
OversizeLog& oversizeLog() {
  static OversizeLog s;
  return s;
}

}  // namespace

namespace detail {
void ResetOversizeLogForTest() {
  auto& s = oversizeLog();
  std::lock_guard l(s.mu);
  s.last.reset();
  s.since = 0;
}
}  // namespace detail

// The socket stays open while a receive call still uses it, so that a receiver never reads from
// a recycled descriptor.
struct DualBind::udpSocket {
  // Stays -1 when the socket call fails, and the destructor then closes nothing.
  int fd = -1;
  bool v6 = true;  // dual-stack IPv6 socket; false when the host has no IPv6
  ~udpSocket() {
    if (fd >= 0) ::close(fd);
  }

  // Fills `sa` for `dst`; false when the socket's family cannot reach it.
  bool ToSockaddr(const AddrPort& dst, sockaddr_storage& sa, socklen_t& len) const {
    std::memset(&sa, 0, sizeof sa);
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(dst.port);
      if (dst.addr.v6) {
        std::memcpy(&s6->sin6_addr, dst.addr.bytes.data(), 16);
      } else {
        s6->sin6_addr.s6_addr[10] = 0xff;
        s6->sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&s6->sin6_addr.s6_addr[12], dst.addr.bytes.data(), 4);
      }
      len = sizeof(sockaddr_in6);
      return true;
    }
    if (dst.addr.v6) return false;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(dst.port);
    std::memcpy(&s4->sin_addr, dst.addr.bytes.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }

  // The reverse of ToSockaddr: a mapped address comes back as plain IPv4, so a peer has the same
  // address whether the socket is dual-stack or IPv4. Families other than these two, including the
  // zero family of an unfilled address, give nullopt.
  static std::optional<AddrPort> FromSockaddr(const sockaddr_storage& sa) {
    AddrPort ap;
    if (sa.ss_family == AF_INET) {
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(&sa);
      ap.port = ntohs(s4->sin_port);
      ap.addr = wireguard::IpAddr::V4(std::span<const std::uint8_t, 4>(
          reinterpret_cast<const std::uint8_t*>(&s4->sin_addr), 4));
      return ap;
    }
    if (sa.ss_family != AF_INET6) return std::nullopt;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ap.port = ntohs(s6->sin6_port);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(s6->sin6_addr.s6_addr, kMapped, 12) == 0) {
      ap.addr = wireguard::IpAddr::V4(std::span<const std::uint8_t, 4>(s6->sin6_addr.s6_addr + 12, 4));
    } else {
      ap.addr = wireguard::IpAddr::V6(std::span<const std::uint8_t, 16>(s6->sin6_addr.s6_addr, 16));
    }
    return ap;
  }

  // One datagram to `dst`; the error worded like Go's ("sendto: network is unreachable").
  base::Error SendTo(const AddrPort& dst, std::span<const std::uint8_t> b) const {
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!ToSockaddr(dst, sa, len)) {
      return base::Errorf("write udp {}: address family not supported by protocol", dst.ToString());
    }
    for (;;) {
      if (::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&sa), len) >= 0) return {};
      // A signal interrupted the call before anything was sent, so the same datagram is tried
      // again.
      if (errno == EINTR) continue;
      return base::Errorf("write udp {}: sendto: {}", dst.ToString(), base::ErrnoText(errno));
    }
  }
};

// The form that parseEndpoint reads back into a relay endpoint.
std::string derpEndpoint::DstToString() const {
  return "derp:" + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pubKey.data()), pubKey.size()));
}

base::Error regionErrors::Make(std::vector<base::Error> errs) {
  // The joined text is built before errs is moved into the typed error; after the move the list
  // can no longer be read.
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return base::Error::Typed(regionErrors{std::move(errs)}, std::move(text));
}

base::Error noBind::SendDiscoUDP(const AddrPort&, std::span<const std::uint8_t>) { return ErrNoDataPlane; }
base::Result<std::string> noBind::DiscoverSTUNEndpoint(const base::Context&, std::string_view) {
  return ErrNoDataPlane;
}

// The "derp:" prefix decides the kind: with it, the rest must decode to exactly 32 key bytes and
// is not retried as an address. Other text must parse as an address and port.
base::Result<wireguard::EndpointPtr> parseEndpoint(std::string_view text) {
  if (text.size() >= 5 && text.substr(0, 5) == "derp:") {
    auto raw = base::Base64Decode(text.substr(5));
    if (!raw.ok()) return base::Errorf("wg: derp endpoint bad base64: {}", raw.error());
    if (raw->size() != 32) return base::Errorf("wg: derp endpoint pubkey must be 32 bytes, got {}", raw->size());
    Key k{};
    std::memcpy(k.data(), raw->data(), 32);
    return wireguard::EndpointPtr(std::make_shared<derpEndpoint>(k));
  }
  if (auto ap = AddrPort::Parse(text)) return wireguard::EndpointPtr(std::make_shared<udpEndpoint>(*ap));
  // Say what is wrong the way Go's address parser does.
  base::Error cause;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    cause = base::Error::New("not an ip:port");
  } else {
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!wireguard::IpAddr::Parse(host)) {
      cause = base::Errorf("ParseAddr({}): unable to parse IP", base::Quote(host));
    } else {
      cause = base::Errorf("invalid port {} parsing {}", base::Quote(text.substr(colon + 1)), base::Quote(text));
    }
  }
  return base::Errorf("wg: bad UDP endpoint {}: {}", base::Quote(text), cause);
}

DualBind::DualBind(const base::Clock& clock)
    : clock_(clock),
      done_(base::Context::WithCancel(base::Context::Background())),
      clientsCh_(base::Context::WithCancel(base::Context::Background())),
      stunRespCh_(std::make_shared<derp::Queue<std::vector<std::uint8_t>>>(kStunQueueCap)) {}

DualBind::~DualBind() { (void)Close(); }

// The returned reference keeps the descriptor open during a send, even when Close drops the bind's
// own reference meanwhile.
std::shared_ptr<DualBind::udpSocket> DualBind::socket() const {
  std::lock_guard l(mu_);
  return udpConn_;
}

std::uint16_t DualBind::Port() const {
  std::lock_guard l(mu_);
  return udpConn_ ? port_ : 0;
}

// Opens and binds the socket, then publishes it. Fields change only after the bind has succeeded,
// so a failed Open leaves the state as it was, and the local reference closes the descriptor on
// each early return. Can be called again after Close; relay clients and disco handler carry over.
base::Result<wireguard::OpenedBind> DualBind::Open(std::uint16_t port) {
  std::lock_guard l(mu_);
  if (udpConn_) return base::Error::New("wg.DualBind: already open");

  auto sock = std::make_shared<udpSocket>();
  sock->fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // IPv4 is tried only when the host lacks IPv6 support. Another failure, such as running out of
  // descriptors, is reported as it is.
  if (sock->fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    sock->v6 = false;
    sock->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (sock->fd < 0) {
    return base::Errorf("wg.DualBind open udp: {}", base::Errorf("socket: {}", base::ErrnoText(errno)));
  }
  // Turning V6ONLY off lets this one socket carry IPv4 as well. It has to happen before the bind.
  if (sock->v6) {
    int off = 0;
    ::setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  for (auto hook : kSocketHooks) {
    if (auto err = hook(sock->fd)) return base::Errorf("wg.DualBind open udp: {}", err);
  }
  sockaddr_storage sa{};
  socklen_t len = 0;
  sock->ToSockaddr(AddrPort{wireguard::IpAddr{.v6 = sock->v6}, port}, sa, len);
  if (sock->v6) reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr = in6addr_any;  // not the mapped 0.0.0.0
  if (::bind(sock->fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return base::Errorf("wg.DualBind open udp: {}",
                        base::Errorf("listen udp :{}: bind: {}", port, base::ErrnoText(errno)));
  }
  // With port 0 the kernel picks the port, so the real one is read back for Port() and for the
  // engine.
  len = sizeof sa;
  ::getsockname(sock->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const auto local = udpSocket::FromSockaddr(sa);

  udpConn_ = sock;
  closed_ = false;
  // Close cancelled the previous context for good, so receivers of this opening need a new one.
  done_ = base::Context::WithCancel(base::Context::Background());
  auto old_clients = clientsCh_;
  clientsCh_ = base::Context::WithCancel(base::Context::Background());
  // Wakes a relay receive still waiting with the old context, which then takes a new look at the
  // bind's state.
  old_clients.Cancel();
  port_ = local ? local->port : port;

  // Both functions own a reference to the bind, so the destructor cannot run while the engine
  // holds them; the engine has to call Close itself. shared_from_this throws when no shared_ptr
  // owns the bind.
  auto self = shared_from_this();
  wireguard::OpenedBind opened;
  opened.receivers.push_back([self](auto bufs, auto sizes, auto eps) { return self->receiveUDP(bufs, sizes, eps); });
  opened.receivers.push_back([self](auto bufs, auto sizes, auto eps) { return self->receiveDERP(bufs, sizes, eps); });
  opened.port = port_;
  return opened;
}

// A second call does nothing. Cancelling under mu_ works because the callbacks registered in this
// code lock just their own Waker, never mu_.
base::Error DualBind::Close() {
  std::lock_guard l(mu_);
  if (closed_) return {};
  closed_ = true;
  done_.Cancel();
  if (udpConn_) {
    // Wakes a receiver waiting on the socket; the descriptor closes with the last reference.
    ::shutdown(udpConn_->fd, SHUT_RDWR);
    udpConn_.reset();
  }
  return {};
}

// Returns 1 after filling slot 0 with a datagram for the engine, or an error. STUN and disco
// datagrams are consumed inside the loop, so one call may read many datagrams before it returns.
base::Result<int> DualBind::receiveUDP(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                       std::span<wireguard::EndpointPtr> eps) {
  for (;;) {
    std::shared_ptr<udpSocket> sock;
    {
      // Checked before each read, so Close is noticed after the current poll at the latest. The
      // copied reference keeps the descriptor valid until the next round.
      std::lock_guard l(mu_);
      if (closed_ || !udpConn_) return ErrClosed;
      sock = udpConn_;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock->fd, bufs[0].data(), bufs[0].size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errorf("read udp: recvfrom: {}", base::ErrnoText(errno));
      // Nothing waiting: wait at most the poll interval, then look at the closed state again.
      pollfd pfd{sock->fd, POLLIN, 0};
      // A timeout, a signal and a readable socket all lead back to the top, where the closed state
      // is checked before the next read.
      if (::poll(&pfd, 1, static_cast<int>(kReadPoll.count())) < 0 && errno != EINTR) {
        return base::Errorf("read udp: poll: {}", base::ErrnoText(errno));
      }
      continue;
    }
    const auto src = udpSocket::FromSockaddr(from);
    if (!src) continue;  // a shut-down socket reports an empty read without a sender
    const std::span<const std::uint8_t> datagram(bufs[0].data(), static_cast<std::size_t>(n));

    // A WireGuard header never starts a STUN answer; checking it keeps a session whose receiver
    // index happens to equal the STUN cookie from being diverted.
    if (stun::LooksLikeSTUN(datagram) && !IsWireGuardHeader(datagram)) {
      (void)stunRespCh_->TryPush(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
      // A failed push is ignored so that receiving goes on; a waiting discovery sends its request
      // again anyway.
      continue;
    }
    if (disco::HasMagic(datagram)) {
      DiscoHandler handler;
      {
        std::lock_guard l(mu_);
        // Copied so that the handler runs without mu_. It may then call SendDiscoUDP or
        // SetDiscoHandler, which lock mu_ and would otherwise deadlock.
        handler = discoHandler_;
      }
      // Disco datagrams without a handler, or too short to decode, are dropped here and do not
      // reach the engine.
      if (!handler) continue;
      auto msg = disco::Decode(datagram);
      if (!msg.ok()) continue;
      handler(msg->Key, std::vector<std::uint8_t>(datagram.begin(), datagram.end()), *src);
      continue;
    }
    sizes[0] = static_cast<std::size_t>(n);
    eps[0] = std::make_shared<udpEndpoint>(*src, src->addr);
    return 1;
  }
}

// The outer loop takes a snapshot of the clients and sets up watches; the inner loop scans the
// queues and sleeps. One message fills slot 0 and ends the call. With no usable queue it waits
// until the clients change or the bind closes.
base::Result<int> DualBind::receiveDERP(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                        std::span<wireguard::EndpointPtr> eps) {
  using MessageQueue = derp::Queue<derp::Message>;
  // Queues that have ended are left out of later snapshots within this call. Holding the
  // shared_ptr keeps a new queue from reusing the address of one listed here.
  std::set<std::shared_ptr<MessageQueue>> exhausted;
  std::size_t rotate = 0;  // start each scan at a different queue so that no region starves

  for (;;) {
    DerpClientMap clients;
    base::Context done = base::Context::Background(), clients_changed = done;
    {
      // The map and its change context are copied under one lock, so a later change is sure to
      // cancel the very context watched below.
      std::lock_guard l(mu_);
      if (closed_) return ErrClosed;
      if (derpClients_) clients = *derpClients_;
      done = done_;
      clients_changed = clientsCh_;
    }
    std::vector<std::shared_ptr<MessageQueue>> queues;
    for (const auto& [region, client] : clients) {
      if (!client) continue;
      auto q = client->Recv();
      if (q && !exhausted.contains(q)) queues.push_back(std::move(q));
    }

    // The watches are in place before the first scan. A message that arrives between the scan and
    // Wait has already set the waker, so Wait returns at once. They are dropped and rebuilt with
    // each new snapshot.
    auto waker = std::make_shared<Waker>();
    auto on_done = done.OnDone([waker] { waker->Wake(); });
    auto on_change = clients_changed.OnDone([waker] { waker->Wake(); });
    std::vector<MessageQueue::Watcher> watchers;
    for (const auto& q : queues) watchers.push_back(MessageQueue::Watch(q, [waker] { waker->Wake(); }));

    bool restart = false;
    while (!restart) {
      if (done.Done()) return ErrClosed;
      if (clients_changed.Done()) {
        exhausted.clear();
        break;
      }
      ++rotate;
      for (std::size_t i = 0; i < queues.size() && !restart; ++i) {
        const auto& q = queues[(rotate + i) % queues.size()];
        auto msg = q->TryPop();
        if (!msg) {
          // An empty queue may still get messages; an exhausted one is set aside, and the restart
          // rebuilds the watches without it.
          if (q->Exhausted()) {
            exhausted.insert(q);
            restart = true;
          }
          continue;
        }
        // A frame that does not fit is counted and dropped instead of returned as an error, so one
        // bad frame does not end the relay receive.
        if (msg->Payload.size() > bufs[0].size()) {
          RegisterMetrics().derpRecvDropped.WithLabelValues({"oversize"}).Inc();
          logOversizeDrop(msg->SrcKey, msg->Payload.size(), bufs[0].size());
          restart = true;
          continue;
        }
        std::copy(msg->Payload.begin(), msg->Payload.end(), bufs[0].begin());
        sizes[0] = msg->Payload.size();
        eps[0] = std::make_shared<derpEndpoint>(msg->SrcKey);
        return 1;
      }
      if (!restart) waker->Wait();
    }
  }
}

// Logs at most one line per 60 seconds and counts the drops between. A drop at 0 s logs +0, drops
// at 10 s and 20 s are counted, and one at 61 s logs +2. The line is written after the lock is
// released.
void DualBind::logOversizeDrop(const Key& src, std::size_t size, std::size_t buffer) {
  auto& s = oversizeLog();
  const auto now = clock_.SteadyNow();
  std::uint64_t since = 0;
  {
    std::lock_guard l(s.mu);
    if (s.last && now - *s.last < kOversizeLogEvery) {
      ++s.since;
      return;
    }
    since = s.since;
    s.since = 0;
    s.last = now;
  }
  base::Logf(
      "wg: dropped oversize relayed frame from peer {}: {} bytes exceeds the {}-byte receive buffer (+{} more since "
      "the last line; this peer's MTU or path is wrong — see vpn_agent_derp_recv_dropped_total{{reason={}}})",
      KeyPrefixHex(src), size, buffer, since, base::Quote("oversize"));
}

// A null endpoint matches neither cast and ends in the error, with "<nil>" as its type.
base::Error DualBind::Send(std::span<const std::span<const std::uint8_t>> bufs, const wireguard::EndpointPtr& ep) {
  if (auto* d = dynamic_cast<const derpEndpoint*>(ep.get())) return sendDerp(bufs, d->pubKey);
  if (auto* u = dynamic_cast<const udpEndpoint*>(ep.get())) return sendUDP(bufs, u->Dst());
  return base::Errorf("wg.DualBind: unknown endpoint type {}", TypeName(ep.get()));
}

base::Error DualBind::sendUDP(std::span<const std::span<const std::uint8_t>> bufs, const AddrPort& dst) {
  auto sock = socket();
  if (!sock) return base::Error::New("wg.DualBind: UDP socket not open");
  for (auto b : bufs) {
    // Stops at the first failure; datagrams before it have already gone out.
    if (auto err = sock->SendTo(dst, b)) return base::Errorf("udp write: {}", err);
  }
  return {};
}

// Sends through several regions when the selector can name them, else through one. Fan-out
// succeeds if a single region took the whole batch. If none of the named regions has a client,
// nothing was tried and the one-region path below takes over.
base::Error DualBind::sendDerp(std::span<const std::span<const std::uint8_t>> bufs, const Key& dst) {
  DerpClientMap snapshot;
  std::shared_ptr<RelaySelector> router;
  {
    // The snapshot keeps the clients alive while they send, even if SetDerpClients replaces the
    // set meanwhile.
    std::lock_guard l(mu_);
    if (derpClients_) snapshot = *derpClients_;
    router = router_;
  }

  // Fan-out: every listed region that has a client carries the whole batch.
  const auto* multi = dynamic_cast<const multiRegionSelector*>(router.get());
  if (multi != nullptr && !snapshot.empty()) {
    const std::vector<std::string> regions = multi->RelayRegionsForSend(dst);
    int tried = 0, complete = 0;
    std::size_t most_sent = 0;
    std::vector<std::string> failed;
    std::vector<base::Error> errs;
    for (const auto& region : regions) {
      auto it = snapshot.find(region);
      if (it == snapshot.end() || !it->second) continue;
      ++tried;
      std::size_t sent = 0;
      base::Error err;
      for (auto b : bufs) {
        // After an error the region gets no further packets of this batch; the other regions still
        // get all of them.
        if ((err = it->second->Send(dst, b))) break;
        ++sent;
      }
      // The best region decides how many packets count as lost. With 4 packets, one region failing
      // after 1 and another after 3, the count is 4 - 3 = 1.
      most_sent = std::max(most_sent, sent);
      if (err) {
        errs.push_back(base::Errorf("{}: {}", region, err));
        failed.push_back(region);
      } else {
        ++complete;
      }
    }
    if (complete > 0) return {};
    if (tried > 0) return fanoutFailure(dst, bufs.size() - most_sent, tried, failed, std::move(errs));
  }

  // One region: the selector's choice when it has a client, else any client.
  std::shared_ptr<DerpClient> client;
  if (router) {
    auto it = snapshot.find(router->RelayForSend(dst));
    if (it != snapshot.end()) client = it->second;
  }
  // Also reached when the selector names a region that is missing or has a null client. The pick
  // is the first client in hash map order, so it must not be relied on to be a certain region.
  if (!client) {
    for (const auto& [region, c] : snapshot) {
      if (c) {
        client = c;
        break;
      }
    }
  }
  if (!client) return base::Error::New("wg.DualBind: no derp client available; cannot send to derp endpoint");
  for (auto b : bufs) {
    if (auto err = client->Send(dst, b)) return base::Errorf("derp send: {}", err);
  }
  return {};
}

// Counts the loss, then logs and returns an error at most once per 30 seconds for each set of
// failed regions. Inside that window the caller gets no error and the packets are added to the
// next note.
base::Error DualBind::fanoutFailure(const Key& dst, std::size_t dropped, int tried,
                                    const std::vector<std::string>& failed, std::vector<base::Error> errs) {
  RegisterMetrics().derpSendDropped.WithLabelValues({"all_regions_failed"}).Add(static_cast<double>(dropped));

  // Sorted so that the same regions share one window in whatever order they failed: "b" then "a"
  // gives the key "a,b", as does "a" then "b".
  std::vector<std::string> names = failed;
  if (names.size() >= 2) std::sort(names.begin(), names.end());
  std::string key;
  for (const auto& n : names) key += (key.empty() ? "" : ",") + n;

  const auto now = clock_.SteadyNow();
  std::string note;
  {
    std::lock_guard l(fanoutMu_);
    auto& w = fanoutWindows_[key];
    if (w.last && now - *w.last < kFanoutLogEvery) {
      w.skipped += dropped;
      return {};
    }
    // The note must be made before the next two lines reset the count and the time it reports.
    note = SuppressionNote(w.last.has_value(), w.skipped, w.last ? now - *w.last : std::chrono::nanoseconds(0));
    w.skipped = 0;
    w.last = now;
  }
  const base::Error region_errs = regionErrors::Make(std::move(errs));
  base::Logf(
      "wg: dropped {} relayed packet(s) for peer {}: all {} relay region(s) refused [{}] ({}; see "
      "vpn_agent_derp_send_dropped_total{{reason={}}}): {}",
      dropped, KeyPrefixHex(dst), tried, key, note, base::Quote("all_regions_failed"), region_errs);
  return base::Errorf("derp send: {} packet(s) dropped, all {} relay region(s) refused ({}): {}", dropped, tried, note,
                      region_errs);
}

// Swaps map, selector and change context in one locked step, so a receiver sees either the old set
// with the context about to be cancelled or the new set with a live one.
void DualBind::SetDerpClients(DerpClientMap clients, std::shared_ptr<RelaySelector> selector) {
  base::Context old = base::Context::Background();
  {
    std::lock_guard l(mu_);
    derpClients_ = std::move(clients);
    router_ = std::move(selector);
    old = clientsCh_;
    clientsCh_ = base::Context::WithCancel(base::Context::Background());
  }
  old.Cancel();  // wakes a relay receive waiting on the old set
}

std::optional<DerpClientMap> DualBind::DerpClients() const {
  std::lock_guard l(mu_);
  return derpClients_;
}

void DualBind::SetDiscoHandler(DiscoHandler handler) {
  std::lock_guard l(mu_);
  discoHandler_ = std::move(handler);
}

base::Error DualBind::SendDiscoUDP(const AddrPort& dst, std::span<const std::uint8_t> datagram) {
  auto sock = socket();
  if (!sock) return base::Error::New("wg.DualBind: socket not open");
  return sock->SendTo(dst, datagram);
}

namespace {

// Resolves "host:port" to one UDP address (Go's net.ResolveUDPAddr).
base::Result<AddrPort> ResolveUDP(std::string_view text) {
  std::string host, port;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address {}: missing port in address", text);
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A literal address is taken as it is, without a name lookup.
  if (auto ap = AddrPort::Parse(text)) return *ap;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  std::optional<AddrPort> found;
  // Takes the first result that is IPv4 or IPv6, in the resolver's order.
  for (addrinfo* ai = res; ai != nullptr && !found; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    found = DualBind::udpSocket::FromSockaddr(ss);
  }
  ::freeaddrinfo(res);
  if (!found) return base::Errorf("lookup {}: no suitable address found", host);
  return *found;
}

}  // namespace

// Sends a binding request from the bind's own socket, so the address reported is the one peers
// would see, and waits for the UDP receive to queue the answer. The same transaction id is used
// for every resend, so an answer to any copy counts.
base::Result<std::string> DualBind::DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) {
  std::lock_guard stun_lock(stunMu_);
  std::shared_ptr<udpSocket> sock;
  base::Context done = base::Context::Background();
  {
    // Taken together, so the socket and the close signal belong to the same opening.
    std::lock_guard l(mu_);
    sock = udpConn_;
    done = done_;
  }
  if (!sock) return base::Error::New("wg.DualBind: UDP socket not open");
  auto dst = ResolveUDP(server);
  if (!dst.ok()) return base::Errorf("resolve {}: {}", base::Quote(server), dst.error());
  auto tx = stun::NewTxID();
  if (!tx.ok()) return base::Errorf("build STUN request: {}", tx.error());
  const auto request = stun::BindingRequest(*tx);

  // Empties leftovers of earlier discoveries, which would take up room in the small queue. Doing
  // this after the send could throw away the real answer.
  while (stunRespCh_->TryPop()) {
  }
  if (auto err = sock->SendTo(*dst, request)) return base::Errorf("send STUN request: {}", err);

  const auto start = std::chrono::steady_clock::now();
  // A deadline in ctx replaces the 5 seconds, whether shorter or longer.
  const auto deadline = ctx.Deadline().value_or(start + kStunTimeout);
  auto resend_every = std::chrono::steady_clock::duration(kStunFirstResend);
  auto next_resend = start + resend_every;

  // An answer may arrive before the watch exists; the first pass of the loop looks in the queue
  // before it sleeps, so it is still found.
  auto waker = std::make_shared<Waker>();
  auto on_done = done.OnDone([waker] { waker->Wake(); });
  auto on_cancel = ctx.OnDone([waker] { waker->Wake(); });
  auto watcher = derp::Queue<std::vector<std::uint8_t>>::Watch(stunRespCh_, [waker] { waker->Wake(); });

  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Error::New("wg.DualBind: STUN discovery timed out");
    if (auto answer = stunRespCh_->TryPop()) {
      auto msg = stun::Parse(*answer);
      // An unreadable or foreign answer is skipped without sleeping, so the next queued one is
      // looked at right away.
      if (!msg.ok() || msg->tx != *tx) continue;
      auto mapped = stun::XorMappedAddress(*msg);
      if (!mapped.ok()) return base::Errorf("XOR-MAPPED-ADDRESS: {}", mapped.error());
      // IPv6 in brackets, so that the text reads back as an address and port.
      return mapped->ToString();
    }
    if (done.Done()) return ErrClosed;
    if (ctx.Done()) return ctx.Err();
    // The gap doubles up to one second: resends fall at about 0.25, 0.75, 1.75, 2.75, 3.75 and
    // 4.75 seconds, before the default deadline at 5.
    if (now >= next_resend) {
      if (auto err = sock->SendTo(*dst, request)) return base::Errorf("resend STUN request: {}", err);
      resend_every = std::min<std::chrono::steady_clock::duration>(resend_every * 2, kStunMaxResend);
      next_resend = now + resend_every;
      continue;
    }
    // Sleeps until the nearer of the two times unless an answer, Close or a cancelled ctx wakes it
    // sooner.
    waker->WaitUntil(std::min(deadline, next_resend));
  }
}

}  // namespace velmor::wg
