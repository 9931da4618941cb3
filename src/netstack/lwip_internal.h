// Shared internals of lwip_stack.cpp and lwip_tcp.cpp. Includes lwIP's headers: never include this
// next to Asio or <netinet/tcp.h> (see lwip_core.h).
#pragma once

// Debian's lwipopts.h declares the port's locking hooks without C linkage; declaring them first
// here gives them the C linkage the library exports.
extern "C" {
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
}

#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <span>

#include "netstack/lwip_core.h"

#ifdef _NETINET_TCP_H
#error "glibc's <netinet/tcp.h> redefines lwIP's TCP_MSS: keep it out of lwIP translation units"
#endif

namespace velmor::netstack::lwip {

// Holds lwIP's core lock for a scope. Re-entrant within a thread: lwIP's callbacks run with the
// lock already held (they enter a CallbackScope), so code reached from them does not lock again.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

 private:
  bool locked_;
};

// Marks code that lwIP runs with the core lock held (callbacks, output).
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

ip_addr_t ToLwip(const IpAddr& a);
IpAddr FromLwip(const ip_addr_t& a);

// Fires a waker (if armed) and disarms it.
void Wake(Waker& w);

struct Stack::Impl {
  netif nif{};
  OutputFn output;
  bool added = false;
  bool closed = false;
  bool has_ip4 = false;
  int ip6_count = 0;
  bool route4 = false;
  bool route6 = false;
  std::set<TcpConn::Impl*> conns;
  std::set<TcpAcceptor::Impl*> acceptors;
};

// A ring of bytes up to a limit, grown by half as bytes come, so that a connection holds
// memory for what it buffers and none once Release is called. It holds both the bytes written by
// the application and not yet taken by lwIP's own send queue (which holds at most TCP_SND_BUF),
// and the bytes received and not yet read, copied out of lwIP's packet buffers: each of those is
// a whole injected packet (up to 64 KiB) that may carry a single new byte, so holding them would
// let a peer pin far more memory than the receive buffer counts.
class ByteRing {
 public:
  explicit ByteRing(std::size_t limit) : limit_(limit) {}
  std::size_t size() const { return len_; }
  std::size_t room() const { return limit_ - len_; }
  std::size_t capacity() const { return limit_; }

  // Copies as much of `src` as fits; returns the number of bytes taken.
  std::size_t Append(std::span<const std::uint8_t> src) {
    const std::size_t n = std::min(src.size(), room());
    if (n == 0) return 0;
    Reserve(len_ + n);
    const std::size_t tail = (head_ + len_) % cap_;
    const std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, src.data(), first);
    std::memcpy(buf_.get(), src.data() + first, n - first);
    len_ += n;
    return n;
  }
  // The oldest contiguous run of bytes.
  std::span<const std::uint8_t> Front() const {
    return {buf_.get() + head_, std::min(len_, cap_ - head_)};
  }
  void Consume(std::size_t n) {
    if (n == 0) return;
    head_ = (head_ + n) % cap_;
    len_ -= n;
    if (len_ == 0) head_ = 0;
  }
  // Moves up to dst.size() of the oldest bytes into `dst`; returns how many.
  std::size_t Read(std::span<std::uint8_t> dst) {
    const std::size_t n = std::min(dst.size(), len_);
    const auto run = Front();
    const std::size_t first = std::min(n, run.size());
    std::memcpy(dst.data(), run.data(), first);
    std::memcpy(dst.data() + first, buf_.get(), n - first);
    Consume(n);
    return n;
  }
  void Release() {
    buf_.reset();
    cap_ = head_ = len_ = 0;
  }

 private:
  void Reserve(std::size_t need) {
    if (need <= cap_) return;
    // Growing by half keeps the spare room within half of what is held (doubling could leave
    // megabytes idle under a window this large) at one more copy per byte on average.
    std::size_t cap = std::max<std::size_t>(cap_, 4096);
    while (cap < need) cap += cap / 2;
    cap = std::min(cap, limit_);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    const std::size_t first = std::min(len_, cap_ - head_);
    if (len_ > 0) {
      std::memcpy(grown.get(), buf_.get() + head_, first);
      std::memcpy(grown.get() + first, buf_.get(), len_ - first);
    }
    buf_ = std::move(grown);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t limit_, cap_ = 0, head_ = 0, len_ = 0;
};

struct TcpConn::Impl {
  // Application data buffered on each side beyond lwIP's window and send queue (lwipopts.h).
  // Refilling lwIP's send queue and reopening the receive window then happen inside lwIP's
  // callbacks, on the thread that injected the acknowledgement or the data, without waiting for
  // the application. The receive buffer holds a whole window of unread bytes and 256 KiB more:
  // the window stays fully open until the reader lags by that much.
  static constexpr std::size_t kSendBuffer = 256 * 1024;
  static constexpr std::size_t kReceiveBuffer = TCP_WND + 256 * 1024;

  Stack::Impl* stack = nullptr;
  tcp_pcb* pcb = nullptr;
  ByteRing rx{kReceiveBuffer};  // received and not yet read; let go when read empty
  std::size_t rx_held = 0;      // unread bytes not yet given back to lwIP's window
  ByteRing tx{kSendBuffer};
  bool rx_fin = false;
  bool rd_shut = false;
  bool wr_shut = false;
  bool fin_wanted = false;  // send FIN once `tx` is empty
  bool fin_sent = false;
  bool connecting = false;
  int err = 0;  // sticky errno once the connection failed
  int linger_polls = 0;
  // Set while a closed connection still sends what was written before close: keeps the object
  // alive until the data and the FIN are out (or the connection fails).
  std::shared_ptr<TcpConn> lingering;
  Waker read_waker;
  Waker write_waker;
  std::function<void(int)> connect_done;
  IpAddr local_ip, remote_ip;
  std::uint16_t local_port = 0, remote_port = 0;

  void Attach(tcp_pcb* p);
  // Clears lwIP's pointers to this object; the pcb is lwIP's from then on.
  tcp_pcb* Detach();
  void FreeRx();
  // Gives lwIP's receive window back as far as the receive buffer allows.
  void OpenWindow();
  // Copies `data` into lwIP's send queue as far as it has room; `more` bytes follow it. Returns
  // the bytes taken.
  std::size_t Push(std::span<const std::uint8_t> data, std::size_t more);
  // Moves buffered bytes into lwIP's send queue, then the FIN if one is wanted. Safe inside lwIP's
  // callbacks (never frees the pcb); the caller or lwIP sends the queue with tcp_output.
  void Feed();
  // The connection is gone with `e` (0 for a clean end): wakes every waiter.
  void Fail(int e);
  // Ends a lingering close; the last reference may go with it, so nothing may touch `this` after.
  void StopLingering();
};

struct TcpAcceptor::Impl {
  Stack::Impl* stack = nullptr;
  std::shared_ptr<Stack> stack_ref;
  tcp_pcb* pcb = nullptr;
  std::deque<std::shared_ptr<TcpConn>> ready;
  std::size_t backlog = 0;
  std::uint16_t port = 0;
  IpAddr addr;
  bool closed = false;
  Waker waker;
  // Takes the queue out and closes the pcb; the caller drops the queue after unlocking.
  std::deque<std::shared_ptr<TcpConn>> CloseLocked();
};

}  // namespace velmor::netstack::lwip
