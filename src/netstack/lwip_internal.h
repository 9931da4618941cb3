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

#include <deque>
#include <memory>
#include <set>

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

struct TcpConn::Impl {
  Stack::Impl* stack = nullptr;
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> rx;       // received and not yet read (bounded by the TCP window)
  std::size_t rx_offset = 0;  // bytes of rx.front() already read
  bool rx_fin = false;
  bool rd_shut = false;
  bool wr_shut = false;
  bool connecting = false;
  int err = 0;  // sticky errno once the connection failed
  Waker read_waker;
  Waker write_waker;
  std::function<void(int)> connect_done;
  IpAddr local_ip, remote_ip;
  std::uint16_t local_port = 0, remote_port = 0;

  void Attach(tcp_pcb* p);
  // Clears lwIP's pointers to this object; the pcb is lwIP's from then on.
  tcp_pcb* Detach();
  void FreeRx();
  // The connection is gone with `e` (0 for a clean end): wakes every waiter.
  void Fail(int e);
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
