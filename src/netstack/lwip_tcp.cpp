// TCP connections and listeners over lwIP's raw API. Every entry point takes the core lock; lwIP's
// callbacks (which already hold it) only update state and fire wakers.
#include "netstack/lwip_internal.h"  // first: it fixes the linkage of the port's lock hooks

#include <lwip/priv/tcp_priv.h>  // TCP_SEQ_GT, tcp_ack_now, tcp_ticks

#include "lwip_hooks.h"  // LWIP_RAND

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

// How long a closed connection may take to deliver what was written before the close.
constexpr int kLingerSeconds = 60;
// OnPoll runs once a second; lwIP counts poll intervals in ticks of its slow TCP timer.
constexpr u8_t kPollTicks = 1000 / TCP_SLOW_INTERVAL;
static_assert(1000 % TCP_SLOW_INTERVAL == 0 && 1000 / TCP_SLOW_INTERVAL <= 255);


// Binds `pcb` to a random ephemeral port, so that ports say nothing about earlier connections
// (lwIP's own choice counts up from the last one). False when a few tries all met a port in use.
bool BindRandomPort(tcp_pcb* pcb, const ip_addr_t* any) {
  constexpr unsigned kFirst = 49152, kLast = 65535;  // the dynamic range (RFC 6335)
  for (int i = 0; i < 16; ++i) {
    const auto port = static_cast<u16_t>(kFirst + LWIP_RAND() % (kLast - kFirst + 1));
    if (tcp_bind(pcb, any, port) == ERR_OK) return true;
  }
  return false;
}

// tcp_recved takes at most 0xFFFF bytes at a time.
void Recved(tcp_pcb* pcb, std::size_t n) {
  while (n > 0) {
    auto part = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
    tcp_recved(pcb, part);
    n -= part;
  }
}

// lwIP's retransmission timeout is the smoothed round trip plus four deviations, counted in ticks
// of its slow timer, with no lower bound, and the first tick after a send can come at once: on a
// steady path the timeout fell to two ticks (40-80 ms), below a 50 ms round trip, and a sender
// waiting for the acknowledgement of its whole window timed out spuriously in every round trip
// of slow start (cwnd back to one segment each time). Like Linux's 200 ms minimum, the deviation
// term is kept at 160 ms or more: 200 ms less the timer's granularity, so that a lost keystroke
// still comes back within the round trip and 200 ms. lwIP changes it only when it takes a
// round-trip sample, on an acknowledgement of new data, after which OnSent runs.
constexpr s16_t kMinDeviationTicks = 160 / TCP_SLOW_INTERVAL;

void KeepRtoFloor(tcp_pcb* pcb) {
  if (pcb->sv >= kMinDeviationTicks) return;
  pcb->sv = kMinDeviationTicks;
  pcb->rto = static_cast<s16_t>((pcb->sa >> 3) + pcb->sv);
}

// lwIP starts its estimate at a round trip of zero and a deviation term of 3 s, then moves them by
// an eighth and a quarter of each sample's error in whole ticks. Below 8 ticks the deviation term
// can only fall on a sample with no error at all, so on a steady 50 ms path (samples of one and two
// ticks) it stayed at 240-280 ms after 30 round trips. Like RFC 6298, the estimate starts from the
// first measured round trip R instead, the handshake's: a round trip of R, a deviation term of 2R
// (four times R/2). lwIP would otherwise time the handshake only on the passive side, and on the
// active side count from the SYN to the first acknowledged data, however long the connection sat
// idle in between. Called when the handshake completes, before lwIP takes a sample itself.
void SeedRttEstimate(tcp_pcb* pcb) {
  if (pcb->rttest == 0) return;  // nothing timed
  const auto r = static_cast<s16_t>(tcp_ticks - pcb->rttest);
  pcb->rttest = 0;
  pcb->sa = static_cast<s16_t>(r << 3);
  pcb->sv = std::max<s16_t>(static_cast<s16_t>(2 * r), kMinDeviationTicks);
  pcb->rto = static_cast<s16_t>(r + pcb->sv);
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
    Wake(c->read_waker);
    // Both directions have ended: lwIP finishes the connection on its own (TIME_WAIT) and frees
    // the pcb later without telling anyone, so let go of it now.
    if (c->fin_sent) {
      c->Detach();
      c->StopLingering();
    }
    return ERR_OK;
  }
  if (c->rd_shut) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }
  // The window keeps the unread bytes within the receive buffer; should lwIP ever deliver more,
  // it keeps the data and offers it again later.
  if (p->tot_len > c->rx.room()) return ERR_MEM;
  for (const pbuf* q = p; q != nullptr; q = q->next) {
    c->rx.Append({static_cast<const std::uint8_t*>(q->payload), q->len});
  }
  c->rx_held += p->tot_len;
  pbuf_free(p);
  c->OpenWindow();
  Wake(c->read_waker);
  return ERR_OK;
}

// Wakes a waiting writer once half of the send buffer is free: fewer, larger writes.
void WakeWriter(TcpConn::Impl& c) {
  if (c.write_waker && c.tx.room() >= c.tx.capacity() / 2) Wake(c.write_waker);
}

err_t OnSent(void* arg, tcp_pcb* pcb, u16_t) {
  CallbackScope scope;
  KeepRtoFloor(pcb);
  if (auto* c = static_cast<TcpConn::Impl*>(arg)) {
    c->Feed();  // lwIP sends it when its input processing ends
    WakeWriter(*c);
  }
  return ERR_OK;
}

std::uint32_t SeqNo(const tcp_seg* s) { return lwip_ntohl(s->tcphdr->seqno); }

// lwIP (2.1) can leave its unsent queue out of order: a fast retransmit puts the lost segment back
// at the head of the unsent queue; when the peer's window is closed it is not resent, and a later
// retransmission timeout puts every unacknowledged segment in front of it. lwIP only ever sends the
// head of the queue, and with the oldest bytes behind it the connection stalls for good. Puts the
// queue back in sequence order (stable; the newest segment stays last).
void SortUnsent(tcp_pcb* pcb) {
  bool sorted = true;
  for (tcp_seg* s = pcb->unsent; s != nullptr && s->next != nullptr; s = s->next) {
    if (TCP_SEQ_GT(SeqNo(s), SeqNo(s->next))) sorted = false;
  }
  if (sorted) return;
  // The queue can hold thousands of segments with a large send buffer: sort, then relink.
  std::vector<tcp_seg*> segs;
  for (tcp_seg* s = pcb->unsent; s != nullptr; s = s->next) segs.push_back(s);
  tcp_seg* const last = segs.back();
  std::stable_sort(segs.begin(), segs.end(), [](const tcp_seg* a, const tcp_seg* b) {
    return TCP_SEQ_LT(SeqNo(a), SeqNo(b));
  });
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) segs[i]->next = segs[i + 1];
  segs.back()->next = nullptr;
  pcb->unsent = segs.front();
  if (segs.back() != last) pcb->unsent_oversize = 0;  // the spare room belonged to the old last one
}

// A retransmission timeout makes lwIP (2.1) move every unacknowledged segment back to the unsent
// queue but leaves snd_nxt where it was. While the peer's window stays closed nothing is resent,
// and every pure ACK carries that old snd_nxt: a peer that dropped those bytes (its receive buffer
// was full) sees the ACK beyond its window and discards it, acknowledgement number included, as
// Linux does. Then neither side learns anything and the connection stalls for good. Going back to
// the first unacknowledged byte, as the timeout should have, and acknowledging at once lets the
// peer see our acknowledgements again.
void ResyncAfterTimeout(tcp_pcb* pcb) {
  if (pcb->unacked == nullptr && pcb->unsent != nullptr && TCP_SEQ_GT(pcb->snd_nxt, pcb->lastack)) {
    pcb->snd_nxt = pcb->lastack;
    tcp_ack_now(pcb);
  }
}

// Once a second: a safety net for a send queue that found no room (lwIP ran out of memory), and
// the end of a lingering close. Runs from lwIP's timer, outside its input processing.
err_t OnPoll(void* arg, tcp_pcb* pcb) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c == nullptr) return ERR_OK;
  SortUnsent(pcb);
  ResyncAfterTimeout(pcb);
  c->Feed();
  if (!c->lingering) {
    WakeWriter(*c);
    return ERR_OK;
  }
  if (c->fin_sent && pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) {
    // All out, FIN included: lwIP finishes the close alone. In these states tcp_close only marks
    // the receiving side closed (so FIN_WAIT_2 times out); it frees nothing.
    c->Detach();
    tcp_close(pcb);
    c->StopLingering();
    return ERR_OK;
  }
  if (++c->linger_polls > kLingerSeconds) {  // polled once a second
    c->Detach();
    tcp_abort(pcb);
    c->StopLingering();
    return ERR_ABRT;
  }
  return ERR_OK;
}

void OnErr(void* arg, err_t e) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c == nullptr) return;
  c->pcb = nullptr;  // lwIP has freed it
  c->Fail(MapErr(e, c->connecting));
  c->StopLingering();
}

err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
  CallbackScope scope;
  auto* c = static_cast<TcpConn::Impl*>(arg);
  if (c == nullptr) return ERR_OK;
  c->connecting = false;
  SeedRttEstimate(pcb);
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
  SeedRttEstimate(newpcb);
  a->ready.push_back(std::move(conn));
  Wake(a->waker);
  return ERR_OK;
}

}  // namespace

void TcpConn::Impl::Attach(tcp_pcb* p) {
  pcb = p;
  KeepRtoFloor(p);
  tcp_arg(p, this);
  tcp_recv(p, OnRecv);
  tcp_sent(p, OnSent);
  tcp_err(p, OnErr);
  tcp_poll(p, OnPoll, kPollTicks);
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
  rx.Release();
  if (pcb != nullptr) Recved(pcb, rx_held);
  rx_held = 0;
}

void TcpConn::Impl::OpenWindow() {
  // The window stays fully open while the unread bytes fit into the receive buffer beside it;
  // beyond that it shrinks by what waits to be read, as a socket's receive buffer fills.
  constexpr std::size_t kFree = kReceiveBuffer > TCP_WND ? kReceiveBuffer - TCP_WND : 0;
  std::size_t keep = rx.size() > kFree ? rx.size() - kFree : 0;
  if (rx_held <= keep) return;
  if (pcb != nullptr) Recved(pcb, rx_held - keep);
  rx_held = keep;
}

// lwIP appends to its queue of unsent segments by walking it to the end on every write (2.1 keeps
// no tail pointer), so a queue holding the whole 10 MiB send buffer (thousands of segments) made
// each write cost a walk over all of them. lwIP is given only what it may send at the next chance
// and 64 KiB more: after an acknowledgement (OnSent runs before lwIP sends) that is whatever the
// congestion and peer windows newly allow, so the window is never starved; otherwise the queue
// stays a few dozen segments long. The adapter's own buffer holds the rest.
namespace {
std::size_t LwipSendRoom(const tcp_pcb* pcb) {
  constexpr std::size_t kAhead = 64 * 1024;
  const std::size_t free = pcb->snd_buf;  // (tcp_sndbuf() stops at 64 KiB)
  const std::size_t queued = TCP_SND_BUF - free;
  const std::size_t inFlight = std::min<std::size_t>(queued, static_cast<u32_t>(pcb->snd_nxt - pcb->lastack));
  const std::size_t unsent = queued - inFlight;
  const std::size_t window = std::min<std::size_t>(pcb->cwnd, pcb->snd_wnd);
  const std::size_t limit = (window > inFlight ? window - inFlight : 0) + kAhead;
  return unsent >= limit ? 0 : std::min(free, limit - unsent);
}
}  // namespace

std::size_t TcpConn::Impl::Push(std::span<const std::uint8_t> data, std::size_t more) {
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::size_t left = data.size() - taken;
    std::size_t room = LwipSendRoom(pcb);
    // No runt segments while more is waiting: wait for room for at least a full one.
    if (room == 0 || (room < pcb->mss && room < left + more)) break;
    auto chunk = static_cast<u16_t>(std::min({room, left, std::size_t{0xFFFF}}));
    bool after = chunk < left || more > 0;
    err_t e = tcp_write(pcb, data.data() + taken, chunk,
                        TCP_WRITE_FLAG_COPY | (after ? TCP_WRITE_FLAG_MORE : 0));
    if (e != ERR_OK) break;  // ERR_MEM: lwIP's queue is full; the next acknowledgement retries
    taken += chunk;
  }
  return taken;
}

void TcpConn::Impl::Feed() {
  if (pcb == nullptr || connecting) return;
  while (tx.size() > 0) {
    auto run = tx.Front();
    std::size_t n = Push(run, tx.size() - run.size());
    tx.Consume(n);
    if (n < run.size()) return;
  }
  if (fin_wanted && !fin_sent && tcp_shutdown(pcb, 0, 1) == ERR_OK) fin_sent = true;
}

void TcpConn::Impl::Fail(int e) {
  if (e != 0 && err == 0) err = e;
  tx.Release();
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

void TcpConn::Impl::StopLingering() {
  if (!lingering) return;
  Detach();
  auto last = std::move(lingering);  // may destroy this object when it goes
}

TcpConn::TcpConn(std::shared_ptr<Stack> stack)
    : stack_(std::move(stack)), impl_(std::make_unique<Impl>()) {}

TcpConn::~TcpConn() {
  CoreLock lock;
  Impl& c = *impl_;
  bool unread = c.rx.size() > 0;
  c.FreeRx();
  if (tcp_pcb* p = c.Detach()) {
    if (c.connecting || unread || tcp_close(p) != ERR_OK) tcp_abort(p);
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
  BindRandomPort(pcb, addr.v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY);  // else lwIP picks the next port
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
  if (c.rx.size() > 0) {
    const std::size_t n = c.rx.Read(dst);
    if (c.rx.size() == 0) c.rx.Release();  // an idle connection holds no receive buffer
    c.OpenWindow();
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
  c.Feed();  // older bytes first
  std::size_t remaining = 0;
  for (auto part : src) remaining += part.size();
  std::size_t total = 0;
  bool direct = c.tx.size() == 0;  // straight into lwIP's queue while it has room
  for (auto part : src) {
    remaining -= part.size();
    std::size_t n = direct ? c.Push(part, remaining) : 0;
    if (n < part.size()) {
      direct = false;  // the ring takes the rest, in order
      n += c.tx.Append(part.subspan(n));
    }
    total += n;
    if (n < part.size()) break;
  }
  if (total == 0) {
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
  c.wr_shut = true;
  c.fin_wanted = true;  // after the buffered bytes
  c.Feed();
  tcp_output(c.pcb);
  Wake(c.write_waker);
  return 0;
}

void TcpConn::ShutdownReceive() {
  CoreLock lock;
  Impl& c = *impl_;
  if (c.rd_shut) return;
  c.rd_shut = true;
  c.FreeRx();
  Wake(c.read_waker);
}

void TcpConn::Close() {
  CoreLock lock;
  Impl& c = *impl_;
  bool unread = c.rx.size() > 0;
  c.rd_shut = c.wr_shut = true;
  c.FreeRx();
  if (c.pcb != nullptr && !c.connecting && !unread && c.err == 0) {
    c.Feed();
    if (c.tx.size() > 0) {
      // Bytes written before the close still go out, then the FIN; the connection lives on
      // without its owner until then (see OnPoll for the limit).
      c.fin_wanted = true;
      c.lingering = shared_from_this();
      tcp_output(c.pcb);
      Wake(c.read_waker);
      Wake(c.write_waker);
      return;
    }
  }
  // Unread data left behind ends the connection with RST, as close(2) does.
  if (tcp_pcb* p = c.Detach()) {
    if (c.connecting || unread || tcp_close(p) != ERR_OK) tcp_abort(p);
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
         " nagle=" + (tcp_nagle_disabled(p) ? "off" : "on") +
         " buffers(send/receive, ours beside lwIP's)=" + std::to_string(Impl::kSendBuffer) + "/" +
         std::to_string(Impl::kReceiveBuffer);
}

TcpInfo TcpConn::Info() const {
  CoreLock lock;
  TcpInfo info;
  const tcp_pcb* p = impl_->pcb;
  if (p == nullptr) return info;
  info.mss = p->mss;
  info.srtt_ms = static_cast<std::uint32_t>(p->sa >> 3) * TCP_SLOW_INTERVAL;
  info.rto_ms = static_cast<std::uint32_t>(p->rto) * TCP_SLOW_INTERVAL;
  info.rtt_deviation_ms = static_cast<std::uint32_t>(p->sv) * TCP_SLOW_INTERVAL;
  info.rcv_scale = p->rcv_scale;
  info.snd_scale = p->snd_scale;
#if LWIP_TCP_SACK_OUT
  info.sack = (p->flags & TF_SACK) != 0;
#endif
  info.rcv_wnd = p->rcv_wnd;
  info.snd_wnd = p->snd_wnd;
  info.snd_buf = p->snd_buf;
  info.cwnd = p->cwnd;
  info.ssthresh = p->ssthresh;
  return info;
}

std::uint32_t TcpTimerTicks() {
  CoreLock lock;
  return tcp_ticks;
}

int TcpTimerIntervalMs() { return TCP_SLOW_INTERVAL; }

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
