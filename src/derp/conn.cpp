/*
 * Opens TCP and TLS streams and moves frames over them. dialConn splits the address, resolves it,
 * connects and hands the socket to a Conn, which owns the descriptor from then on. Reads pass
 * through rbuf_; plain writes gather straight from the caller's buffers, while TLS writes are
 * first joined in wbuf_. One reader and one writer may work at the same time, with ssl_mu_ keeping
 * their OpenSSL calls apart, but neither buffer has a lock, so two readers or two writers must not
 * overlap. Close may come from another thread and ends their waits.
 */
#include "derp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace velmor::derp {
namespace {

constexpr std::size_t kReadBuf = 128 * 1024;
// Fill must be able to hold the largest frame once it has moved the remainder to the front. In a
// smaller buffer it would end up reading into zero bytes, and recv answers that with 0, the same
// as end of stream.
static_assert(kReadBuf >= kHeaderLen + kMaxPayload);

// Expects a TCP socket, since every family other than AF_INET is read as IPv6. Gives "?" when the
// kernel has no name for that end, for instance the peer of an unconnected socket.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
            : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)) != 0) {
    return "?";
  }
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

base::Error Errno(int e) { return base::Error::New(base::ErrnoText(e)); }

// Reports the oldest queued OpenSSL error and empties this thread's queue, because leftovers would
// mislead a later SSL_get_error. The queue can be empty, as when the peer just hangs up; the fixed
// text covers that.
std::string SslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for `events` on `fd` until the context ends; false means it ended.
base::Error WaitCtx(int fd, short events, int wake_fd, const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int timeout = -1;
    if (auto d = ctx.Deadline()) {
      // The cast drops the fraction, so one millisecond is added back: with 2.4 ms left, poll gets
      // 3 and does not wake early. A deadline already past gives 0, and the loop goes round until
      // the context itself reports its end.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return Errno(errno);
    // Errors and hang-ups set revents too and count as ready; the caller's next call on the socket
    // then gets the real error. If only the wake descriptor fired, the loop returns to the context
    // check.
    if (n > 0 && p[0].revents != 0) return {};
  }
}

// An eventfd that the context's end makes readable, for poll loops bounded by a context.
struct CtxWake {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Context::Registration reg;
  explicit CtxWake(const base::Context& ctx) {
    reg = ctx.OnDone([f = fd] {
      std::uint64_t one = 1;
      (void)!::write(f, &one, sizeof one);
    });
  }
  ~CtxWake() {
    // The callback goes first: were the descriptor closed before it, a late callback could write
    // to a number already reused for something else.
    reg.Reset();
    ::close(fd);
  }
};

// The OpenSSL handshake loop over a non-blocking socket.
base::Error Handshake(SSL* ssl, int fd, const base::Context& ctx, bool client) {
  CtxWake wake(ctx);
  for (;;) {
    int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // A rejected certificate is looked for first, so that its specific reason is reported
      // instead of the general handshake error.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return base::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
      }
      return base::Errorf("tls: {}", SslErrorText());
    }
    if (auto err = WaitCtx(fd, events, wake.fd, ctx)) return err;
  }
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A name lookup's failure as Go's resolver words it.
base::Error LookupError(const std::string& host, int rc, int sys_errno) {
  std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                    : rc == EAI_SYSTEM                   ? base::ErrnoText(sys_errno)
                                                         : gai_strerror(rc);
  return base::Errorf("dial tcp: lookup {}: {}", host, why);
}

// One lookup's outcome, shared by the dial and the thread that runs it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  addrinfo* res = nullptr;
  ~Lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

// The addresses of host:port, bounded by the context. An IP literal needs no lookup. A name is
// looked up on a thread of its own, because getaddrinfo cannot be interrupted: the dial waits for
// it only while the context lasts, and a lookup given up on ends when the resolver answers, freeing
// what it found. That thread is the one left unjoined, and it holds nothing but its own outcome.
base::Result<AddrList> Resolve(const base::Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An empty host, as in ":443", becomes a null node, which getaddrinfo without AI_PASSIVE
  // resolves to the loopback addresses.
  if (host.empty() || IsIPLiteral(host)) {
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return LookupError(host, rc, errno);
    }
    return AddrList(res, freeaddrinfo);
  }
  // Go's resolver: a deadline is "i/o timeout", a cancellation "operation was canceled".
  auto ended = [&] {
    const char* why = ctx.Err().Is(base::ErrDeadlineExceeded) ? "i/o timeout" : "operation was canceled";
    return base::Error::Wrap(fmt::format("dial tcp: lookup {}: {}", host, why), ctx.Err());
  };
  if (ctx.Done()) return ended();
  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value, as the thread may still run after Resolve has returned and
  // its arguments are gone.
  std::thread([lookup, host, port, hints] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    // errno is saved at once, before locking or anything else can overwrite it.
    int e = errno;
    std::lock_guard l(lookup->mu);
    lookup->rc = rc;
    lookup->sys_errno = e;
    lookup->res = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  auto reg = ctx.OnDone([lookup] {
    // Taking the mutex closes a gap: without it the notification could fall between the waiter's
    // check of the context and its sleep, and be lost. The lock below is declared after reg, so it
    // is released before the registration is dropped and a running callback can still get the
    // mutex.
    std::lock_guard l(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock l(lookup->mu);
  lookup->cv.wait(l, [&] { return lookup->done || ctx.Done(); });
  // An answer that arrived wins even if the context has ended meanwhile.
  if (!lookup->done) return ended();
  if (lookup->rc != 0) return LookupError(host, lookup->rc, lookup->sys_errno);
  // Taking the list out of the shared outcome moves ownership to the caller; otherwise ~Lookup
  // would free it a second time.
  return AddrList(std::exchange(lookup->res, nullptr), freeaddrinfo);
}

}  // namespace

// Takes ownership of fd, which should already be connected: both names are recorded now because
// getpeername fails once the connection is gone, and later errors still quote them. TCP_NODELAY
// sends small frames at once instead of holding them back for an acknowledgement.
Conn::Conn(int fd)
    : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), rbuf_(std::make_unique<std::uint8_t[]>(kReadBuf)) {
  SetNonBlocking(fd_);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  local_ = SockName(fd_, false);
  remote_ = SockName(fd_, true);
}

Conn::~Conn() {
  // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it and it is
  // closed just once, below.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
  ::close(wake_fd_);
}

std::shared_ptr<Conn> Conn::FromSocket(int fd) {
  auto c = std::shared_ptr<Conn>(new Conn(fd));
  // Plain TCP reads without a deadline block in recv itself (one system call per wake-up; Close
  // wakes it through shutdown); everything else asks for non-blocking behaviour per call.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return c;
}

base::Result<std::shared_ptr<Conn>> Conn::ClientTLS(int fd, const base::Context& ctx, const TlsConfig& cfg) {
  // From here on fd belongs to the Conn, so every error return below closes it as well.
  auto c = std::shared_ptr<Conn>(new Conn(fd));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return base::Errorf("tls: {}", SslErrorText());
  SSL_CTX_set_min_proto_version(sctx.get(), cfg.MinVersion);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  // With read-ahead OpenSSL may hold bytes that the socket no longer shows as readable. A reader
  // therefore has to try SSL_read_ex before it polls, as ReadSomeTLS does.
  SSL_CTX_set_read_ahead(sctx.get(), 1);
  SSL_CTX_set_mode(sctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Every trusted certificate anchors a chain, an intermediate given alone included.
  X509_STORE_set_flags(SSL_CTX_get_cert_store(sctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  if (cfg.UseSystemRoots) SSL_CTX_set_default_verify_paths(sctx.get());
  if (!cfg.RootCAsPEM.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cfg.RootCAsPEM.data(),
                                                                  static_cast<int>(cfg.RootCAsPEM.size())),
                                                  BIO_free);
    // These certificates add to the system roots when both are configured. The store takes its own
    // reference to each, so the local one is released in the loop.
    X509_STORE* store = SSL_CTX_get_cert_store(sctx.get());
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();  // the loop ends on "no start line"
  }
  // The SSL object keeps its own reference to the context, so sctx may go out of scope on return.
  c->ssl_ = SSL_new(sctx.get());
  SSL_set_fd(c->ssl_, fd);
  if (!cfg.ServerName.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    // A literal address is matched against the certificate's IP entries, and no server name is
    // sent, since that extension carries only DNS names. For a name, a wildcard must stand for a
    // whole label: "*.b.test" covers "a.b.test", while "a*.b.test" is not accepted as a pattern.
    if (IsIPLiteral(cfg.ServerName)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, cfg.ServerName.c_str());
    } else {
      SSL_set_tlsext_host_name(c->ssl_, cfg.ServerName.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, cfg.ServerName.c_str(), 0);
    }
  }
  if (auto err = Handshake(c->ssl_, fd, ctx, true)) return err;
  return c;
}

// Takes over fd even on failure; ssl_ctx stays the caller's, with SSL_new adding a reference for
// this stream.
base::Result<std::shared_ptr<Conn>> Conn::ServerTLS(int fd, const base::Context& ctx, SSL_CTX* ssl_ctx) {
  auto c = std::shared_ptr<Conn>(new Conn(fd));
  c->ssl_ = SSL_new(ssl_ctx);
  SSL_set_fd(c->ssl_, fd);
  if (auto err = Handshake(c->ssl_, fd, ctx, false)) return err;
  return c;
}

std::string Conn::ServerName() const {
  if (ssl_ == nullptr) return "";
  const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

void Conn::Close() {
  // closed_ is set before the shutdown, so a thread woken by it sees the flag and reports
  // ErrClosed rather than end of stream. The descriptors stay open until the destructor, which
  // keeps their numbers from being reused under a thread still in poll or recv.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

base::Error Conn::OpError(const char* op, const base::Error& cause) const {
  return base::Errorf("{} tcp {}->{}: {}", op, local_, remote_, cause);
}

// A deadline is in steady-clock ticks, with 0 for none. The time left is rounded up, so 0.3 ms
// becomes a 1 ms poll and not a busy loop of zero timeouts. Readiness caused by Close's own
// shutdown is not passed on as success; the next round turns it into ErrClosed.
base::Error Conn::Wait(short events, std::int64_t deadline, const char* op) {
  for (;;) {
    if (closed_) return OpError(op, ErrClosed);
    int timeout = -1;
    if (deadline != 0) {
      auto left = TimePoint(TimePoint::duration(deadline)) - std::chrono::steady_clock::now();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (ms <= 0) return OpError(op, ErrIOTimeout);
      timeout = static_cast<int>(ms);
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return OpError(op, Errno(errno));
    if (n > 0 && p[0].revents != 0 && !closed_) return {};
  }
}

// Uses up what rbuf_ holds before reading more. End of stream before the first byte is ErrEOF,
// after it ErrUnexpectedEOF; an empty buf succeeds without touching the socket.
base::Error Conn::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (rpos_ < rlen_) {
      std::size_t n = std::min(rlen_ - rpos_, buf.size() - got);
      std::memcpy(buf.data() + got, rbuf_.get() + rpos_, n);
      rpos_ += n;
      got += n;
      continue;
    }
    rpos_ = rlen_ = 0;
    auto n = ReadSome({rbuf_.get(), kReadBuf});
    if (!n) return got > 0 && n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error();
    rlen_ = *n;
  }
  return {};
}

// Asks FrameExtent again after every Fill, so the needed length may grow as more of the frame
// arrives. The frame's bytes lie in rbuf_ and hold only until the next read, which may move or
// overwrite them. An end of stream between frames is ErrEOF, inside one ErrUnexpectedEOF.
base::Result<FrameView> Conn::NextFrame() {
  for (;;) {
    auto avail = Buffered();
    auto extent = FrameExtent(avail);
    if (!extent) return extent.error();
    if (avail.size() >= *extent) {
      rpos_ += *extent;
      return ViewFrame(avail);
    }
    if (auto err = Fill(*extent)) return !Buffered().empty() && err.Is(ErrEOF) ? ErrUnexpectedEOF : err;
  }
}

// True means NextFrame would return without reading. A malformed start counts too, because
// NextFrame then returns its error at once.
bool Conn::FrameBuffered() const {
  auto avail = Buffered();
  auto extent = FrameExtent(avail);
  return !extent || avail.size() >= *extent;
}

// Makes at least need unread bytes available in one piece. Example: with rpos_ 131000 and rlen_
// 131072, a need of 100 would run past the 131072-byte buffer, so the 72 unread bytes move to the
// front. After that rlen_ < rpos_ + need <= kReadBuf holds in the loop, so there is always room to
// read into. Bytes read before an error stay buffered for the next call.
base::Error Conn::Fill(std::size_t need) {
  if (rpos_ == rlen_) {
    rpos_ = rlen_ = 0;
  } else if (rpos_ + need > kReadBuf) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rlen_ - rpos_);
    rlen_ -= rpos_;
    rpos_ = 0;
  }
  while (rlen_ - rpos_ < need) {
    auto n = ReadSome({rbuf_.get() + rlen_, kReadBuf - rlen_});
    if (!n) return n.error();
    rlen_ += *n;
  }
  return {};
}

base::Result<std::size_t> Conn::ReadSome(std::span<std::uint8_t> buf) {
  return ssl_ ? ReadSomeTLS(buf) : ReadSomePlain(buf);
}

base::Result<std::size_t> Conn::ReadSomePlain(std::span<std::uint8_t> buf) {
  for (;;) {
    if (closed_) return OpError("read", ErrClosed);
    // Loaded anew each round; a change made while this thread is already waiting counts only from
    // the next round.
    std::int64_t deadline = read_deadline_;
    if (deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= deadline) {
      return OpError("read", ErrIOTimeout);
    }
    // Without a deadline the socket's own blocking receive waits; with one, poll bounds the wait.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), deadline == 0 ? 0 : MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returns 0 both when the peer has finished and after our own shutdown; closed_ tells
    // them apart.
    if (n == 0) return closed_ ? OpError("read", ErrClosed) : ErrEOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = Wait(POLLIN, deadline, "read")) return err;
    } else if (errno != EINTR) {
      return OpError("read", closed_ ? ErrClosed : Errno(errno));
    }
  }
}

base::Result<std::size_t> Conn::ReadSomeTLS(std::span<std::uint8_t> buf) {
  for (;;) {
    if (closed_) return OpError("read", ErrClosed);
    std::int64_t deadline = read_deadline_;
    std::size_t n = 0;
    int r, e;
    {
      // The lock covers only the OpenSSL call and its SSL_get_error, which must follow on the same
      // thread and object. It is free during Wait, so an idle reader does not hold up the writer.
      // The deadline is checked only in Wait, so bytes that are ready are delivered even after it
      // has passed.
      std::lock_guard l(ssl_mu_);
      r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_NONE) ERR_clear_error();
    }
    if (e == SSL_ERROR_NONE) return n;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read")) return err;
    } else if (closed_) {
      return OpError("read", ErrClosed);
    } else if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
      return ErrEOF;
    } else {
      return OpError("read", base::Error::New("tls: read failed"));
    }
  }
}

base::Error Conn::Write(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::array<std::span<const std::uint8_t>, 2> bufs{a, b};
  return WriteAll(bufs);
}

namespace {
constexpr std::size_t kMaxIov = 1024;  // the kernel's UIO_MAXIOV

// The non-empty buffers of one write as iovecs, on the stack for the usual one or two buffers,
// with the written prefix dropped as the write progresses.
class IovList {
 public:
  explicit IovList(std::span<const std::span<const std::uint8_t>> bufs) {
    if (bufs.size() > small_.size()) {
      big_.resize(bufs.size());
      data_ = big_.data();
    }
    for (auto b : bufs) {
      // Leaving out empty buffers keeps every length above zero, so Consume stops exactly where
      // the written bytes end. A write with nothing in it is Done at once and makes no system
      // call. The const_cast only suits iovec's type; sendmsg does not write to the memory.
      if (!b.empty()) data_[n_++] = {const_cast<std::uint8_t*>(b.data()), b.size()};
    }
  }
  bool Done() const { return first_ == n_; }
  // One non-blocking gather write of what is left.
  ssize_t Send(int fd) {
    msghdr msg{};
    msg.msg_iov = data_ + first_;
    // sendmsg refuses a longer list, so 1500 buffers go out as 1024 and then 476, provided the
    // first call takes all its bytes.
    msg.msg_iovlen = std::min(n_ - first_, kMaxIov);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Example: buffers of 5 and 100 bytes and n = 60. The first is dropped, leaving 55, and the
  // second then starts 55 bytes further on with 45 left.
  void Consume(std::size_t n) {
    while (first_ < n_ && n >= data_[first_].iov_len) {
      n -= data_[first_].iov_len;
      ++first_;
    }
    if (first_ < n_) {
      data_[first_].iov_base = static_cast<std::uint8_t*>(data_[first_].iov_base) + n;
      data_[first_].iov_len -= n;
    }
  }

 private:
  std::array<iovec, 4> small_{};
  std::vector<iovec> big_;
  // Points into this very object while small_ is in use, so a copy would still refer to the
  // original's array.
  iovec* data_ = small_.data();
  std::size_t n_ = 0, first_ = 0;
};
}  // namespace

// Sends what the socket takes now and returns that count, which can be 0 or end in the middle of a
// buffer. The caller must send the rest before any other frame, or the peer loses the frame
// boundaries. TLS is refused because an unfinished SSL write has to be repeated with the same data
// and yields no usable count.
base::Result<std::size_t> Conn::TryWrite(std::span<const std::span<const std::uint8_t>> bufs) {
  if (ssl_ != nullptr) return OpError("write", base::Error::New("non-blocking write on a TLS stream"));
  IovList iov(bufs);
  std::size_t total = 0;
  while (!iov.Done()) {
    if (closed_) return OpError("write", ErrClosed);
    ssize_t n = iov.Send(fd_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return OpError("write", closed_ ? ErrClosed : Errno(errno));
    }
    total += static_cast<std::size_t>(n);
    iov.Consume(static_cast<std::size_t>(n));
  }
  return total;
}

// The deadline is read once and bounds the whole write, however many waits it takes. After a
// failure, written gives the bytes already sent on a plain stream; on TLS it stays 0 until
// everything is out, so there 0 does not prove that nothing was sent.
base::Error Conn::WriteAll(std::span<const std::span<const std::uint8_t>> bufs, std::size_t* written) {
  std::int64_t deadline = write_deadline_;
  std::size_t scratch = 0;
  std::size_t& total = written ? *written : scratch;
  total = 0;
  if (ssl_ == nullptr) {
    IovList iov(bufs);
    while (!iov.Done()) {
      if (closed_) return OpError("write", ErrClosed);
      ssize_t n = iov.Send(fd_);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto err = Wait(POLLOUT, deadline, "write")) return err;
          continue;
        }
        if (errno == EINTR) continue;
        return OpError("write", closed_ ? ErrClosed : Errno(errno));
      }
      total += static_cast<std::size_t>(n);
      iov.Consume(static_cast<std::size_t>(n));
    }
    return {};
  }
  // TLS: one write for everything, so a frame never straddles two write calls.
  wbuf_.clear();
  for (auto b : bufs) wbuf_.insert(wbuf_.end(), b.begin(), b.end());
  // wbuf_ stays untouched between rounds, since OpenSSL requires a retry to pass the same bytes.
  // Partial writes are not enabled here, so success means the whole buffer was taken.
  for (;;) {
    if (closed_) return OpError("write", ErrClosed);
    std::size_t n = 0;
    int r, e;
    {
      std::lock_guard l(ssl_mu_);
      r = SSL_write_ex(ssl_, wbuf_.data(), wbuf_.size(), &n);
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_NONE) ERR_clear_error();
    }
    if (e == SSL_ERROR_NONE) {
      total = wbuf_.size();
      return {};
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write")) return err;
      continue;
    }
    return OpError("write", closed_ ? ErrClosed : base::Error::New("tls: write failed"));
  }
}

// "[::1]:443" gives "::1" and "443". "::1:443" is refused, because without brackets the last colon
// leaves a host that still contains colons. Host and port may each come back empty, as for ":443"
// or "a:".
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  auto missing = [&](std::string_view why) { return base::Errorf("address {}: {}", addr, why); };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string::npos) return missing("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return missing("missing port in address");
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return missing("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return missing("too many colons in address");
    port = addr.substr(colon + 1);
  }
  return std::pair{host, port};
}

// A ServerName set by the caller wins; otherwise the dialled host is the name the certificate must
// match. A null cfg means the defaults.
TlsConfig effectiveTlsConfig(const std::string& addr, const TlsConfig* cfg) {
  TlsConfig out = cfg ? *cfg : TlsConfig{};
  if (out.MinVersion == 0) out.MinVersion = TLS1_2_VERSION;
  if (out.ServerName.empty()) {
    if (auto hp = SplitHostPort(addr)) out.ServerName = hp->first;
  }
  return out;
}

base::Result<std::shared_ptr<Conn>> dialConn(const base::Context& ctx, const std::string& addr, bool use_tls,
                                             const TlsConfig* cfg) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Errorf("dial tcp {}: {}", addr, hp.error());
  auto addrs = Resolve(ctx, hp->first, hp->second);
  if (!addrs) return addrs.error();
  CtxWake wake(ctx);
  base::Error last = base::Error::New("no addresses");
  // Addresses are tried in the resolver's order under the one context, whose end stops the whole
  // dial. Otherwise last keeps the most recent failure for the final error.
  for (addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errno(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto err = WaitCtx(fd, POLLOUT, wake.fd, ctx)) {
        ::close(fd);
        return base::Errorf("dial tcp {}: {}", addr, err);
      }
      // Writable only means the connect attempt is over; SO_ERROR says how it went. Its value is
      // put into errno so that the branch below handles immediate and delayed failures alike.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = base::Errorf("connect: {}", base::ErrnoText(errno));
      ::close(fd);
      continue;
    }
    // The first address that connects settles the dial: a failed TLS handshake is returned and no
    // further address is tried.
    if (!use_tls) return Conn::FromSocket(fd);
    auto c = Conn::ClientTLS(fd, ctx, effectiveTlsConfig(addr, cfg));
    return c;
  }
  return base::Errorf("dial tcp {}: {}", addr, last);
}

}  // namespace velmor::derp
