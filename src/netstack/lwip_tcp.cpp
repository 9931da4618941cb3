// TCP connections and listeners over lwIP's raw API. Every entry point takes the core lock; lwIP's
// callbacks (which already hold it) only update state and fire wakers.
#include "netstack/lwip_internal.h"  // first: it fixes the linkage of the port's lock hooks

#include <cerrno>
#include <cstring>

namespace velmor::netstack::lwip {
namespace {

int MapErr(err_t e, bool connecting) {
  switch (e) {
    case ERR_OK: return 0;
    case ERR_RST: return connecting ? ECONNREFUSED : ECONNRESET;
    case ERR_ABRT: return connecting ? ETIMEDOUT : ECONNABORTED;  // lwIP gives up with ERR_ABRT
    case ERR_CLSD: return 0;
    case ERR_RTE: return EHOSTUNREACH;
    case ERR_MEM:
    case ERR_BUF: return ENOBUFS;
    case ERR_USE: return EADDRINUSE;
    case ERR_TIMEOUT: return ETIMEDOUT;
    case ERR_CONN: return ENOTCONN;
    case ERR_VAL:
    case ERR_ARG: return EINVAL;
    default: return EIO;
  }
}

bool IsUnspecified(const IpAddr& a) {
  for (std::size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

// tcp_recved takes at most 0xFFFF bytes at a time.
void Recved(tcp_pcb* pcb, std::size_t n) {
  while (n > 0) {
    auto part = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
    tcp_recved(pcb, part);
    n -= part;
  }
}

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (p == nullptr) {
    c->rx_fin = true;
    // Both directions have ended: lwIP finishes the connection on its own (TIME_WAIT) and frees
    // the pcb later without telling anyone, so let go of it now.
    if (c->wr_shut) c->Detach();
    Wake(c->read_waker);
    return ERR_OK;
  }
  if (c->rd_shut) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }
  c->rx.push_back(p);
  Wake(c->read_waker);
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  CallbackScope scope;
  if (auto* c = static_cast<TcpConn::Impl*>(arg)) Wake(c->write_waker);
  return ERR_OK;
}

// A safety net for writers: lwIP polls every second, so a writer that found the send queue full
// tries again even if no acknowledgement came to wake it.
err_t OnPoll(void* arg, tcp_pcb* pcb) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c != nullptr && c->write_waker && tcp_sndbuf(pcb) > 0) Wake(c->write_waker);
  return ERR_OK;
}

void OnErr(void* arg, err_t e) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c == nullptr) return;
  c->pcb = nullptr;  // lwIP has freed it
  c->Fail(MapErr(e, c->connecting));
}

err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c == nullptr) return ERR_OK;
  c->connecting = false;
  c->local_ip = FromLwip(pcb->local_ip);
  c->local_port = pcb->local_port;
  if (auto done = std::move(c->connect_done)) {
    c->connect_done = nullptr;
    done(0);
  }
  Wake(c->write_waker);
  return ERR_OK;
}

err_t OnAccept(void* arg, tcp_pcb* newpcb, err_t err) {
  CallbackScope scope;
  auto* a = static_cast<TcpAcceptor::Impl*>(arg);
  if (newpcb == nullptr || err != ERR_OK) return ERR_VAL;
  if (a == nullptr || a->closed || a->ready.size() >= a->backlog) {
    tcp_abort(newpcb);  // like a full backlog: the peer sees a reset
    return ERR_ABRT;
  }
  auto conn = std::make_shared<TcpConn>(a->stack_ref);
  TcpConn::Impl& c = conn->impl();
  c.stack = a->stack;
  a->stack->conns.insert(&c);
  c.Attach(newpcb);
  a->ready.push_back(std::move(conn));
  Wake(a->waker);
  return ERR_OK;
}

}  // namespace

void TcpConn::Impl::Attach(tcp_pcb* p) {
  pcb = p;
  tcp_arg(p, this);
  tcp_recv(p, OnRecv);
  tcp_sent(p, OnSent);
  tcp_err(p, OnErr);
  tcp_poll(p, OnPoll, 2);
  tcp_nagle_disable(p);  // small writes go out at once, as Go's sockets do
  local_ip = FromLwip(p->local_ip);
  local_port = p->local_port;
  remote_ip = FromLwip(p->remote_ip);
  remote_port = p->remote_port;
}

tcp_pcb* TcpConn::Impl::Detach() {
  tcp_pcb* p = pcb;
  if (p == nullptr) return nullptr;
  tcp_arg(p, nullptr);
  tcp_recv(p, nullptr);
  tcp_sent(p, nullptr);
  tcp_err(p, nullptr);
  tcp_poll(p, nullptr, 0);
  pcb = nullptr;
  return p;
}

void TcpConn::Impl::FreeRx() {
  for (pbuf* p : rx) pbuf_free(p);
  rx.clear();
  rx_offset = 0;
}

void TcpConn::Impl::Fail(int e) {
  if (e != 0 && err == 0) err = e;
  if (connecting) {
    connecting = false;
    if (auto done = std::move(connect_done)) {
      connect_done = nullptr;
      done(e != 0 ? e : ECONNABORTED);
    }
  }
  Wake(read_waker);
  Wake(write_waker);
}

TcpConn::TcpConn(std::shared_ptr<Stack> stack)
    : stack_(std::move(stack)), impl_(std::make_unique<Impl>()) {}

TcpConn::~TcpConn() {
  CoreLock lock;
  Impl& c = *impl_;
  c.FreeRx();
  if (tcp_pcb* p = c.Detach()) {
    if (c.connecting || tcp_close(p) != ERR_OK) tcp_abort(p);
  }
  if (c.stack != nullptr) c.stack->conns.erase(&c);
}

std::shared_ptr<TcpConn> TcpConn::Connect(const std::shared_ptr<Stack>& stack, const IpAddr& addr,
                                          std::uint16_t port, std::function<void(int)> done,
                                          int* err) {
  CoreLock lock;
  Stack::Impl& s = *stack->impl_;
  if (s.closed) {
    *err = ENETDOWN;
    return nullptr;
  }
  if (!(addr.v6 ? s.route6 : s.route4)) {
    *err = ENETUNREACH;
    return nullptr;
  }
  tcp_pcb* pcb = tcp_new_ip_type(addr.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    *err = ENOBUFS;
    return nullptr;
  }
  auto conn = std::make_shared<TcpConn>(stack);
  Impl& c = *conn->impl_;
  c.stack = &s;
  s.conns.insert(&c);
  c.Attach(pcb);
  c.remote_ip = addr;
  c.remote_port = port;
  c.connecting = true;
  c.connect_done = std::move(done);
  ip_addr_t a = ToLwip(addr);
  if (err_t e = tcp_connect(pcb, &a, port, OnConnected); e != ERR_OK) {
    c.Detach();
    tcp_close(pcb);
    c.connecting = false;
    c.connect_done = nullptr;
    *err = MapErr(e, false);
    return nullptr;
  }
  *err = 0;
  return conn;
}

IoResult TcpConn::TryRead(std::span<std::uint8_t> dst, Waker waker) {
  CoreLock lock;
  Impl& c = *impl_;
  if (c.rd_shut) return {0, 0, true};
  if (dst.empty()) return {};
  if (!c.rx.empty()) {
    std::size_t n = 0;
    while (n < dst.size() && !c.rx.empty()) {
      pbuf* front = c.rx.front();
      std::size_t avail = front->tot_len - c.rx_offset;
      auto take = static_cast<u16_t>(std::min(avail, dst.size() - n));
      pbuf_copy_partial(front, dst.data() + n, take, static_cast<u16_t>(c.rx_offset));
      n += take;
      c.rx_offset += take;
      if (c.rx_offset == front->tot_len) {
        pbuf_free(front);
        c.rx.pop_front();
        c.rx_offset = 0;
      }
    }
    if (c.pcb != nullptr) Recved(c.pcb, n);  // opens the window again
    return {n, 0};
  }
  if (c.rx_fin) return {0, 0, true};
  if (c.err != 0) return {0, c.err};
  if (c.pcb == nullptr) return {0, 0, true};  // ended cleanly
  c.read_waker = std::move(waker);
  return {0, EAGAIN};
}

IoResult TcpConn::TryWrite(std::span<const std::span<const std::uint8_t>> src, Waker waker) {
  CoreLock lock;
  Impl& c = *impl_;
  if (c.err != 0) return {0, c.err};
  if (c.wr_shut) return {0, EPIPE};
  if (c.pcb == nullptr) return {0, EPIPE};
  if (c.connecting) {
    c.write_waker = std::move(waker);
    return {0, EAGAIN};
  }
  std::size_t total = 0;
  bool full = false;
  for (std::size_t i = 0; i < src.size() && !full; ++i) {
    std::size_t off = 0;
    while (off < src[i].size()) {
      std::size_t room = tcp_sndbuf(c.pcb);
      if (room == 0) {
        full = true;
        break;
      }
      auto chunk = static_cast<u16_t>(std::min({room, src[i].size() - off, std::size_t{0xFFFF}}));
      bool more = off + chunk < src[i].size() || i + 1 < src.size();
      err_t e = tcp_write(c.pcb, src[i].data() + off, chunk,
                          TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
      if (e == ERR_MEM) {  // send queue full: wait for acknowledgements
        full = true;
        break;
      }
      if (e != ERR_OK) {
        if (total > 0) break;
        return {0, MapErr(e, false)};
      }
      off += chunk;
      total += chunk;
    }
  }
  if (total == 0 && full) {
    c.write_waker = std::move(waker);
    return {0, EAGAIN};
  }
  tcp_output(c.pcb);
  return {total, 0};
}

void TcpConn::ClearReadWaker() {
  CoreLock lock;
  impl_->read_waker = nullptr;
}

void TcpConn::ClearWriteWaker() {
  CoreLock lock;
  impl_->write_waker = nullptr;
}

int TcpConn::ShutdownSend() {
  CoreLock lock;
  Impl& c = *impl_;
  if (c.wr_shut) return 0;
  if (c.pcb == nullptr || c.connecting) return c.err != 0 ? c.err : ENOTCONN;
  if (err_t e = tcp_shutdown(c.pcb, 0, 1); e != ERR_OK) return MapErr(e, false);
  c.wr_shut = true;  // after the peer's FIN, lwIP reports the final ACK through OnErr(ERR_CLSD)
  Wake(c.write_waker);
  return 0;
}

void TcpConn::ShutdownReceive() {
  CoreLock lock;
  Impl& c = *impl_;
  if (c.rd_shut) return;
  c.rd_shut = true;
  std::size_t unread = 0;
  for (pbuf* p : c.rx) unread += p->tot_len;
  unread -= c.rx_offset;
  c.FreeRx();
  if (c.pcb != nullptr) Recved(c.pcb, unread);
  Wake(c.read_waker);
}

void TcpConn::Close() {
  CoreLock lock;
  Impl& c = *impl_;
  c.FreeRx();  // unread data left behind makes lwIP answer with RST, as close(2) does
  if (tcp_pcb* p = c.Detach()) {
    if (c.connecting || tcp_close(p) != ERR_OK) tcp_abort(p);
  }
  c.Fail(EBADF);
}

void TcpConn::Reset() {
  CoreLock lock;
  Impl& c = *impl_;
  c.FreeRx();
  if (tcp_pcb* p = c.Detach()) tcp_abort(p);
  c.Fail(EBADF);
}

void TcpConn::Abort(int err) {
  CoreLock lock;
  Impl& c = *impl_;
  if (tcp_pcb* p = c.Detach()) tcp_abort(p);
  c.Fail(err);
}

bool TcpConn::Local(IpAddr* addr, std::uint16_t* port) const {
  CoreLock lock;
  *addr = impl_->local_ip;
  *port = impl_->local_port;
  return impl_->local_port != 0;
}

bool TcpConn::Remote(IpAddr* addr, std::uint16_t* port) const {
  CoreLock lock;
  *addr = impl_->remote_ip;
  *port = impl_->remote_port;
  return impl_->remote_port != 0;
}

std::string TcpConn::Describe() const {
  CoreLock lock;
  const tcp_pcb* p = impl_->pcb;
  if (p == nullptr) return "closed";
  return "mss=" + std::to_string(p->mss) + " snd_buf=" + std::to_string(p->snd_buf) +
         " snd_queuelen_limit(from headers)=" + std::to_string(TCP_SND_QUEUELEN) +
         " rcv_wnd=" + std::to_string(p->rcv_wnd) + " snd_wnd=" + std::to_string(p->snd_wnd) +
         " wnd_scale(rcv/snd)=" + std::to_string(p->rcv_scale) + "/" + std::to_string(p->snd_scale) +
         " nagle=" + (tcp_nagle_disabled(p) ? "off" : "on");
}

TcpAcceptor::TcpAcceptor(std::shared_ptr<Stack> stack)
    : stack_(std::move(stack)), impl_(std::make_unique<Impl>()) {}

TcpAcceptor::~TcpAcceptor() { Close(); }

std::shared_ptr<TcpAcceptor> TcpAcceptor::Listen(const std::shared_ptr<Stack>& stack,
                                                 const IpAddr& addr, std::uint16_t port,
                                                 int backlog, int* err) {
  CoreLock lock;
  Stack::Impl& s = *stack->impl_;
  if (s.closed) {
    *err = ENETDOWN;
    return nullptr;
  }
  bool any = IsUnspecified(addr);
  ip_addr_t a = any ? *IP_ANY_TYPE : ToLwip(addr);
  if (!any) {
    bool local = addr.v6 ? netif_get_ip6_addr_match(&s.nif, ip_2_ip6(&a)) >= 0
                         : s.has_ip4 && ip4_addr_cmp(ip_2_ip4(&a), netif_ip4_addr(&s.nif));
    if (!local) {
      *err = EADDRNOTAVAIL;
      return nullptr;
    }
  }
  tcp_pcb* pcb = tcp_new_ip_type(any ? IPADDR_TYPE_ANY : addr.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    *err = ENOBUFS;
    return nullptr;
  }
  ip_set_option(pcb, SOF_REUSEADDR);
  if (err_t e = tcp_bind(pcb, &a, port); e != ERR_OK) {
    tcp_close(pcb);
    *err = MapErr(e, false);
    return nullptr;
  }
  err_t e = ERR_OK;
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, 255, &e);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    *err = MapErr(e, false);
    return nullptr;
  }
  auto acceptor = std::make_shared<TcpAcceptor>(stack);
  Impl& ai = *acceptor->impl_;
  ai.stack = &s;
  ai.stack_ref = stack;
  ai.pcb = lpcb;
  ai.backlog = static_cast<std::size_t>(backlog > 0 ? backlog : 1);
  ai.port = lpcb->local_port;
  ai.addr = addr;
  tcp_arg(lpcb, &ai);
  tcp_accept(lpcb, OnAccept);
  s.acceptors.insert(&ai);
  *err = 0;
  return acceptor;
}

std::deque<std::shared_ptr<TcpConn>> TcpAcceptor::Impl::CloseLocked() {
  closed = true;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_close(pcb);
    pcb = nullptr;
  }
  if (stack != nullptr) stack->acceptors.erase(this);
  Wake(waker);
  return std::move(ready);
}

std::shared_ptr<TcpConn> TcpAcceptor::TryAccept(Waker waker, int* err) {
  CoreLock lock;
  Impl& a = *impl_;
  if (!a.ready.empty()) {
    auto conn = std::move(a.ready.front());
    a.ready.pop_front();
    *err = 0;
    return conn;
  }
  if (a.closed) {
    *err = EBADF;
    return nullptr;
  }
  a.waker = std::move(waker);
  *err = EAGAIN;
  return nullptr;
}

void TcpAcceptor::ClearWaker() {
  CoreLock lock;
  impl_->waker = nullptr;
}

std::uint16_t TcpAcceptor::port() const {
  CoreLock lock;
  return impl_->port;
}

IpAddr TcpAcceptor::address() const {
  CoreLock lock;
  return impl_->addr;
}

void TcpAcceptor::Close() {
  std::deque<std::shared_ptr<TcpConn>> orphans;
  CoreLock lock;
  orphans = impl_->CloseLocked();
  // (destroyed after the lock: `orphans` is declared first, so it outlives `lock`)
}

}  // namespace velmor::netstack::lwip
