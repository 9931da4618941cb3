/*
 * Relays datagrams between clients that register under a key. One thread accepts connections, and
 * each connection gets a thread that runs serve: handshake, then readLoop until the connection
 * ends, then cleanup. A SEND frame is rewritten to RECV in the reader's buffer, grouped by
 * recipient in a Forwarder and handed to the recipient's Outbox, which writes it at once or leaves
 * it to that client's writer thread. mu_ guards the maps and lists of peers and threads as well as
 * stopped_, and is not held while frames are written or threads joined.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "derp/metrics.h"
#include "derp/pop.h"
#include "outbox.h"

namespace velmor::derp::testbed {

// Shared by the serving thread, the writer, peers_, all_ and batches being forwarded, so it
// outlives its removal from the maps. registered is atomic because a newer connection clears it
// without holding mu_, while DisconnectAll reads it.
struct Relay::Peer {
  std::shared_ptr<Conn> conn;
  Key key{};
  std::atomic<bool> registered{false};
  std::unique_ptr<Outbox> out;
  std::thread writer;
};

namespace {

// The per-datagram series, looked up once.
struct ForwardCounters {
  metrics::Counter& ingressPackets;
  metrics::Counter& ingressBytes;
  metrics::Counter& egressPackets;
  metrics::Counter& egressBytes;
  metrics::Counter& droppedUnknownPeer;
  metrics::Counter& droppedSlowClient;
  metrics::Counter& droppedDisconnected;
};
const ForwardCounters& Forwarding() {
  // A function-local static is initialised once even if several threads arrive together, and later
  // calls skip the label lookups.
  static const ForwardCounters c = [] {
    const Metrics& m = RegisterMetrics();
    return ForwardCounters{m.packetsForwarded.WithLabelValues({"ingress"}),
                           m.bytesForwarded.WithLabelValues({"ingress"}),
                           m.packetsForwarded.WithLabelValues({"egress"}),
                           m.bytesForwarded.WithLabelValues({"egress"}),
                           m.droppedPackets.WithLabelValues({"unknown_peer"}),
                           m.droppedPackets.WithLabelValues({"slow_client"}),
                           m.droppedPackets.WithLabelValues({"client_disconnected"})};
  }();
  return c;
}

// The Outbox calls this for each frame it has written completely. A RECV payload starts with the
// sender's key, so kKeyLen + 100 bytes count as 100. The subtraction cannot wrap, as readLoop
// ignores a SEND shorter than a key.
void CountEgress(std::uint8_t type, std::size_t payload_len) {
  if (type != RECV) return;
  const ForwardCounters& c = Forwarding();
  c.egressPackets.Inc();
  c.egressBytes.Add(double(payload_len - kKeyLen));
}

}  // namespace

// The frames that one read brought in, grouped by the client they go to, so that each client
// gets them in one write. The frames stay in the reader's buffer (rewritten in place).
class Relay::Forwarder {
 public:
  // Searches only the slots in use and appends, so the frames for one client keep their order.
  // wire points into the reader's buffer, so Flush has to run before that buffer is read into
  // again.
  void Add(const std::shared_ptr<Peer>& to, std::span<const std::uint8_t> wire) {
    auto it = std::find_if(batches_.begin(), batches_.begin() + used_, [&](auto& b) { return b.to == to; });
    if (it == batches_.begin() + used_) {
      // Grows only when all slots are taken. With 5 slots and used_ at 2, slot 2 is reused and
      // used_ becomes 3. The iterator is taken again afterwards because emplace_back may move the
      // vector.
      if (used_ == batches_.size()) batches_.emplace_back();
      it = batches_.begin() + used_++;
      it->to = to;
    }
    it->frames.push_back(wire);
  }
  void Flush();

 private:
  struct Batch {
    std::shared_ptr<Peer> to;
    std::vector<std::span<const std::uint8_t>> frames;
  };
  std::vector<Batch> batches_;  // kept between flushes, so steady forwarding does not allocate
  // Slots from here on hold no peer and no frames, only spare capacity.
  std::size_t used_ = 0;
};

namespace {

// Maps errors to a fixed set of label values, so the retry metric cannot grow a series for each
// errno.
std::string ErrnoReason(int e) {
  switch (e) {
    case EMFILE: return "emfile";
    case ENFILE: return "enfile";
    case ENOBUFS: return "enobufs";
    case ENOMEM: return "enomem";
    case ETIMEDOUT: return "etimedout";
    default: return "pending_net_error";
  }
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> LoadServerTLS(const std::string& cert_file, const std::string& key_file) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The certificate is loaded before the key, so that OpenSSL can check that the two belong
  // together.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    // Drops what is left in this thread's error queue, so that a later OpenSSL call is not blamed
    // for it.
    ERR_clear_error();
    return base::Errorf("load TLS certificate {}: {}", cert_file, buf);
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Lets a write that has to be retried pass the same bytes from another address, which OpenSSL
  // otherwise refuses.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

base::Result<std::unique_ptr<Relay>> Relay::Start(const std::string& addr, RelayOptions opts) {
  RegisterMetrics();
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error();
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  // An empty port becomes 0, for which the system picks one; getsockname below finds out which.
  sa.sin6_port = htons(static_cast<std::uint16_t>(std::stoi(hp->second.empty() ? "0" : hp->second)));
  std::string host = hp->first.empty() ? "::" : hp->first;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) host = "::ffff:" + host;
  if (inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return base::Errorf("listen {}: not an IP address", addr);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int zero = 0, one = 1;
  // Has to be off before bind, or the mapped IPv4 addresses would not work.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp {}: {}", addr, base::ErrnoText(e));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::unique_ptr<Relay> r(new Relay(fd, ntohs(sa.sin6_port), std::move(opts)));
  // The thread keeps a plain pointer. That holds because moving the unique_ptr leaves the Relay
  // where it is, and the destructor calls Stop, which joins this thread.
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

Relay::Relay(int listen_fd, std::uint16_t port, RelayOptions opts)
    : listen_fd_(listen_fd), wake_fd_(eventfd(0, EFD_CLOEXEC)), port_(port), opts_(std::move(opts)) {}

Relay::~Relay() {
  Stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string Relay::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

// Counts registered keys; connections still in their handshake are not included.
std::size_t Relay::Clients() const {
  std::lock_guard l(mu_);
  return peers_.size();
}

void Relay::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // After EINTR both revents are still 0 from the initialisation above, so the loop just polls
    // again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Tested before the listening socket, so a stop wins over connections that are waiting.
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
      RegisterMetrics().acceptRetry.WithLabelValues({ErrnoReason(e)}).Inc();
      base::Logf("derp: accept: {}; retrying in {}ms", base::ErrnoText(e), backoff.count());
      // When descriptors run out, the waiting connection keeps the socket readable, and without a
      // pause this loop would spin. The waits are 5, 10, 20 and so on up to 640 ms, then 1000.
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    std::vector<std::thread> returned;
    {
      std::lock_guard l(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      // A thread cannot join itself, so it leaves its number in finished_, and the next accept
      // collects it here. The join follows once mu_ is released.
      for (auto n : finished_) {
        returned.push_back(std::move(serving_.at(n)));
        serving_.erase(n);
      }
      finished_.clear();
      const auto n = next_serving_++;
      // Started with mu_ held: the new thread needs the lock to report its number, so its entry is
      // in serving_ before that number can reach finished_.
      serving_.emplace(n, std::thread([this, fd, n] {
                         serve(fd);
                         std::lock_guard l(mu_);
                         finished_.push_back(n);
                       }));
    }
    for (auto& t : returned) t.join();
  }
}

void Relay::serve(int fd) {
  const Metrics& m = RegisterMetrics();
  auto deadline = std::chrono::steady_clock::now() + opts_.register_timeout;
  std::shared_ptr<Conn> conn;
  if (opts_.tls) {
    auto ctx = base::Context::WithDeadline(base::Context::Background(), deadline);
    auto c = Conn::ServerTLS(fd, ctx, opts_.tls.get());
    ctx.Cancel();
    m.tlsHandshakes.WithLabelValues({c ? "ok" : "error"}).Inc();
    if (!c) return;
    conn = std::move(*c);
  } else {
    conn = Conn::FromSocket(fd);
  }
  auto p = std::make_shared<Peer>();
  p->conn = conn;
  p->out = std::make_unique<Outbox>(conn, opts_.queue_len, CountEgress);
  {
    std::lock_guard l(mu_);
    // Checked under the same lock that adds the peer to all_. Either this thread sees the stop, or
    // DisconnectAll finds the peer.
    if (stopped_) return;
    all_.push_back(p);
  }
  if (handshake(*p)) {
    // Frames other clients deliver between registration and this line are written directly or wait
    // in the queue until the writer starts.
    p->writer = std::thread([p] { p->out->RunWriter(); });
    readLoop(p);
  }
  {
    std::lock_guard l(mu_);
    if (p->registered) {
      auto it = peers_.find(p->key);
      // If a newer connection has taken over the key, the entry belongs to it and has to stay.
      if (it != peers_.end() && it->second == p) peers_.erase(it);
      m.clientsActive.Set(double(peers_.size()));
    }
    std::erase(all_, p);
  }
  // Closing the Outbox lets the writer send what is queued and finish, so the join can return.
  // After a failed handshake there is no writer, and only the connection is closed.
  p->out->Close();
  if (p->writer.joinable()) p->writer.join();
  conn->Close();
}

// Reads REGISTER, asks for proof of possession unless that is off, answers with REGISTER_ACK and
// only then enters the peer in peers_. It returns true only if the peer got there.
bool Relay::handshake(Peer& p) {
  const Metrics& m = RegisterMetrics();
  Conn& c = *p.conn;
  c.SetDeadline(std::chrono::steady_clock::now() + opts_.register_timeout);
  auto reg = DecodeFrame(c);
  if (!reg) {
    if (reg.error().Is(ErrIOTimeout)) m.registerTimeout.Inc();
    return false;
  }
  if (reg->type != REGISTER || reg->payload.size() < kKeyLen) return false;
  std::copy_n(reg->payload.begin(), kKeyLen, p.key.begin());
  // The capability byte is optional: a payload of exactly kKeyLen bytes is a client that cannot
  // prove its key.
  bool capable = reg->payload.size() > kKeyLen && reg->payload[kKeyLen] == kCapabilityPoP;
  if (opts_.pop != PopMode::Off) {
    bool proven = false;
    if (capable) {
      auto secret = NewChallenge();
      if (!secret) return false;
      Bytes ch(secret->challenge.ServerPub.begin(), secret->challenge.ServerPub.end());
      ch.insert(ch.end(), secret->challenge.Nonce.begin(), secret->challenge.Nonce.end());
      if (EncodeFrame(c, REGISTER_CHALLENGE, ch)) return false;
      c.SetDeadline(std::chrono::steady_clock::now() + opts_.proof_timeout);
      auto proof = DecodeFrame(c);
      if (!proof) {
        if (proof.error().Is(ErrIOTimeout)) m.popProofTimeout.Inc();
        // In grace mode a missing proof is tolerated only when it timed out; a lost connection
        // still ends the handshake.
        if (opts_.pop == PopMode::Enforce || !proof.error().Is(ErrIOTimeout)) return false;
      } else if (proof->type == REGISTER_PROOF && proof->payload.size() == kKeyLen) {
        Key tag;
        std::copy_n(proof->payload.begin(), kKeyLen, tag.begin());
        proven = VerifyPoP(*secret, p.key, tag);
        if (!proven) m.popVerifyFail.Inc();
      }
    }
    if (!proven) {
      // Also reached by clients without the capability. Enforce answers with CLOSE, while grace
      // counts them and lets them in.
      if (opts_.pop == PopMode::Enforce) {
        m.popReject.Inc();
        (void)EncodeFrame(c, CLOSE, {});
        return false;
      }
      m.popGraceAccept.Inc();
    }
  }
  c.SetDeadline(std::nullopt);
  // Written directly to the connection while the peer is not yet in peers_, so no forwarded frame
  // can arrive ahead of the acknowledgement.
  if (EncodeFrame(c, REGISTER_ACK, std::span(reinterpret_cast<const std::uint8_t*>(opts_.region.data()),
                                            opts_.region.size()))) {
    return false;
  }
  std::shared_ptr<Peer> replaced;
  {
    std::lock_guard l(mu_);
    auto self = std::find_if(all_.begin(), all_.end(), [&](auto& q) { return q.get() == &p; });
    if (stopped_ || self == all_.end()) return false;
    auto& slot = peers_[p.key];
    // Null if the key is new. Swapping under one lock means a lookup finds either the old
    // connection or the new one, with no gap between.
    replaced = slot;
    slot = *self;
    p.registered = true;
    m.clientsActive.Set(double(peers_.size()));
  }
  if (replaced) {  // a newer connection for the same key wins
    replaced->registered = false;
    // CLOSE has to be delivered before Close, since a closed Outbox refuses frames. The old writer
    // then closes its connection, which ends that client's readLoop.
    replaced->out->Deliver(CLOSE, {});
    replaced->out->Close();
  }
  return true;
}

void Relay::Forwarder::Flush() {
  const ForwardCounters& c = Forwarding();
  for (std::size_t i = 0; i < used_; ++i) {
    Batch& b = batches_[i];
    // Only drops are counted here. Frames sent or queued reach CountEgress once they are written.
    auto r = b.to->out->DeliverFrames(b.frames);
    if (r.full > 0) c.droppedSlowClient.Add(double(r.full));
    if (r.closed > 0) c.droppedDisconnected.Add(double(r.closed));
    b.to.reset();
    // clear keeps the capacity for the next round but removes the spans, whose buffer is about to
    // be reused.
    b.frames.clear();
  }
  used_ = 0;
}

void Relay::readLoop(const std::shared_ptr<Peer>& p) {
  const ForwardCounters& c = Forwarding();
  Forwarder out;
  std::size_t packets = 0, bytes = 0;  // ingress not yet counted
  Key last_dst{};
  // Saves the lock and lookup for runs of frames to one client. It is reset at each flush, so a
  // peer that left or was replaced is not used past the current batch.
  std::shared_ptr<Peer> last_to;  // the peer of last_dst, looked up in this batch
  for (;;) {
    // Everything the last read brought in is parsed; forward it before waiting for more.
    if (!p->conn->FrameBuffered()) {
      out.Flush();
      last_to.reset();
      if (packets > 0) {
        c.ingressPackets.Add(double(packets));
        c.ingressBytes.Add(double(bytes));
        packets = bytes = 0;
      }
    }
    auto f = p->conn->NextFrame();
    if (!f) break;
    switch (f->type) {
      case SEND: {
        if (f->payload.size() < kKeyLen) break;
        // Counted before the recipient is looked up, so datagrams for unknown peers are part of
        // ingress too.
        ++packets;
        bytes += f->payload.size() - kKeyLen;
        auto dst = f->payload.first<kKeyLen>();
        // last_to is null at first, so the initial value of last_dst is not taken for a match.
        if (!last_to || !std::equal(dst.begin(), dst.end(), last_dst.begin())) {
          std::copy(dst.begin(), dst.end(), last_dst.begin());
          std::lock_guard l(mu_);
          auto it = peers_.find(last_dst);
          last_to = it == peers_.end() ? nullptr : it->second;
        }
        if (!last_to) {
          c.droppedUnknownPeer.Inc();
          break;
        }
        // SEND becomes RECV in place: same length, the destination key replaced by the sender's.
        f->wire[4] = RECV;
        // Overwrites the destination in the buffer. last_dst has its own copy, so the next
        // comparison still works.
        std::copy(p->key.begin(), p->key.end(), dst.begin());
        out.Add(last_to, f->wire);
        break;
      }
      case ECHO: {
        // Answered in place with the same nonce, in order with what else goes back to the sender.
        bool busy = p->out->Depth() >= opts_.busy_threshold;
        // Busy describes the queue towards the sender itself, the one this reply has to join.
        f->wire[4] = busy ? ECHO_BUSY : ECHO_REPLY;
        out.Add(p, f->wire);
        break;
      }
      default:  // KEEPALIVE and anything unknown
        break;
    }
  }
  // Frames added before NextFrame failed are still forwarded.
  out.Flush();
  if (packets > 0) {
    c.ingressPackets.Add(double(packets));
    c.ingressBytes.Add(double(bytes));
  }
}

void Relay::DisconnectAll() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard l(mu_);
    // Copied so that delivering and closing happen without mu_, which the serving threads need for
    // their cleanup.
    all = all_;
  }
  for (auto& p : all) {
    p->out->Deliver(CLOSE, {});
    p->out->Close();
    // Without registration there may be no writer to send the CLOSE and shut the connection, so it
    // is closed here, which also ends a handshake waiting for input.
    if (!p->registered) p->conn->Close();
  }
}

void Relay::Stop() {
  {
    std::lock_guard l(mu_);
    // A repeated call returns here, so the destructor may follow an explicit Stop.
    if (stopped_) return;
    stopped_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // With the acceptor gone, serving_ gets no new entries, so the swap below catches every thread
  // that is left.
  if (acceptor_.joinable()) acceptor_.join();
  DisconnectAll();
  // No thread starts any more; those still serving end as their connections close (or their
  // registration deadline passes).
  std::map<std::uint64_t, std::thread> serving;
  {
    std::lock_guard l(mu_);
    serving.swap(serving_);
    finished_.clear();
  }
  // Joined without mu_: each serving thread takes that lock on its way out, and holding it here
  // would block both for good.
  for (auto& [n, t] : serving) t.join();
}

}  // namespace velmor::derp::testbed
