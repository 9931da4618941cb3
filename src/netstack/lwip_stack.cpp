// The process-wide lwIP instance and its single point-to-point interface.
#include "netstack/lwip_internal.h"  // first: it fixes the linkage of the port's lock hooks

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/priv/tcp_priv.h>  // tcp_txnow

#include <array>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

namespace velmor::netstack::lwip {
namespace {

// Selective acknowledgements are part of the stack's set-up; in this build they are compiled in,
// so enabling them cannot fail at run time.
static_assert(LWIP_TCP_SACK_OUT && LWIP_WND_SCALE, "lwipopts.h must turn on SACK and window scaling");

thread_local int g_lock_depth = 0;
// The open Stack, if any (guarded by the core lock).
Stack::Impl* g_active = nullptr;

std::once_flag g_started;

void StartTcpipThread() {
  std::promise<void> started;
  tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &started);
  started.get_future().wait();
}

err_t Emit(netif* nif, pbuf* p) {
  CallbackScope scope;
  auto* s = static_cast<Stack::Impl*>(nif->state);
  if (s == nullptr || s->closed || !s->output) return ERR_IF;
  std::array<std::span<const std::uint8_t>, 8> pieces;
  std::size_t n = 0;
  for (pbuf* q = p; q != nullptr && n < pieces.size(); q = q->next) {
    if (q->len > 0) pieces[n++] = {static_cast<const std::uint8_t*>(q->payload), q->len};
    if (q->len == q->tot_len) break;  // the last piece of this packet
  }
  if (n == pieces.size()) {  // a long chain (not made by this build's TCP): flatten it
    std::vector<std::uint8_t> flat(p->tot_len);
    pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
    std::span<const std::uint8_t> one[] = {flat};
    return s->output(one) ? ERR_OK : ERR_MEM;
  }
  // ERR_MEM: TCP keeps the segment queued and marks the connection for tcp_txnow (Kick).
  return s->output({pieces.data(), n}) ? ERR_OK : ERR_MEM;
}

err_t Output4(netif* nif, pbuf* p, const ip4_addr_t*) { return Emit(nif, p); }
err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) { return Emit(nif, p); }

err_t InitNetif(netif* nif) {
  nif->name[0] = 'g';
  nif->name[1] = 'o';
  nif->output = Output4;
  nif->output_ip6 = Output6;
  nif->flags = 0;  // point to point: no ARP, no broadcast, no MLD
  return ERR_OK;
}

}  // namespace

CoreLock::CoreLock() : locked_(g_lock_depth == 0) {
  if (locked_) LOCK_TCPIP_CORE();
  ++g_lock_depth;
}
CoreLock::~CoreLock() {
  --g_lock_depth;
  if (locked_) UNLOCK_TCPIP_CORE();
}
CallbackScope::CallbackScope() { ++g_lock_depth; }
CallbackScope::~CallbackScope() { --g_lock_depth; }

ip_addr_t ToLwip(const IpAddr& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.v6) {
    std::memcpy(ip_2_ip6(&out)->addr, a.bytes.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
  } else {
    std::memcpy(&ip_2_ip4(&out)->addr, a.bytes.data(), 4);
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
  }
  return out;
}

IpAddr FromLwip(const ip_addr_t& a) {
  IpAddr out;
  if (IP_IS_V6_VAL(a)) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(out.bytes.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return out;
}

std::string IpAddr::String() const {
  char buf[48];
  ip_addr_t a = ToLwip(*this);
  return ipaddr_ntoa_r(&a, buf, sizeof buf) != nullptr ? std::string(buf) : std::string("?");
}

void Wake(Waker& w) {
  if (!w) return;
  Waker fire = std::move(w);
  w = nullptr;
  fire();
}

Stack::Stack(int mtu) : mtu_(mtu), impl_(std::make_unique<Impl>()) {}

std::shared_ptr<Stack> Stack::Create(int mtu, OutputFn output, std::string* error) {
  if (mtu < 68 || mtu > 65535) {  // 68: the smallest IPv4 MTU; 65535: lwIP's 16-bit lengths
    *error = "MTU " + std::to_string(mtu) + " out of range";
    return nullptr;
  }
  std::call_once(g_started, [] {
    StartTcpipThread();
    // lwIP marks a segment untimed by a send time of 0, so segments sent before TCP's timer first
    // ticks (the first connections of a process) took no round-trip sample.
    CoreLock lock;
    if (tcp_ticks == 0) tcp_ticks = 1;
  });
  std::shared_ptr<Stack> stack(new Stack(mtu));
  Impl& s = *stack->impl_;
  s.output = std::move(output);
  CoreLock lock;
  if (g_active != nullptr) {
    *error = "a network stack is already open in this process";
    return nullptr;
  }
  if (netif_add(&s.nif, nullptr, nullptr, nullptr, &s, InitNetif, ip_input) == nullptr) {
    *error = "cannot add network interface";
    return nullptr;
  }
  s.added = true;
  s.nif.mtu = static_cast<u16_t>(mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  s.nif.mtu6 = static_cast<u16_t>(mtu);
#endif
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
  s.nif.rs_count = 0;
#endif
#if LWIP_IPV6_AUTOCONFIG
  netif_set_ip6_autoconfig_enabled(&s.nif, 0);
#endif
  netif_set_link_up(&s.nif);
  netif_set_up(&s.nif);
  g_active = &s;
  return stack;
}

Stack::~Stack() {
  if (g_lock_depth == 0) {
    Close();
    return;
  }
  // Dropped from inside lwIP (the last reference was a connection ended by a callback): waiting
  // for the tcpip thread here would deadlock, so the interface's memory goes after the loopback
  // deliveries already queued for it, on that thread.
  Close();
  Impl* impl = impl_.release();
  auto free_impl = [](void* p) {
    auto* s = static_cast<Impl*>(p);
    if (s->nif.loop_first != nullptr) pbuf_free(s->nif.loop_first);
    delete s;
  };
  if (tcpip_try_callback(free_impl, impl) != ERR_OK) {
    // Mailbox full: keep the few hundred bytes rather than free them under a pending delivery.
  }
}

std::string Stack::AddAddress(const IpAddr& addr) {
  CoreLock lock;
  Impl& s = *impl_;
  if (s.closed) return "stack closed";
  ip_addr_t a = ToLwip(addr);
  if (!addr.v6) {
    if (s.has_ip4) return "only one IPv4 address per interface";
    ip4_addr_t mask;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    netif_set_addr(&s.nif, ip_2_ip4(&a), &mask, nullptr);
    s.has_ip4 = true;
    return {};
  }
  if (netif_get_ip6_addr_match(&s.nif, ip_2_ip6(&a)) >= 0) return "duplicate address";
  s8_t idx = -1;
  if (netif_add_ip6_address(&s.nif, ip_2_ip6(&a), &idx) != ERR_OK || idx < 0) {
    return "no room for another IPv6 address";
  }
  // Statically configured: usable at once, without duplicate address detection.
  netif_ip6_addr_set_state(&s.nif, idx, IP6_ADDR_PREFERRED);
  ++s.ip6_count;
  return {};
}

void Stack::AddDefaultRoute(bool v6) {
  CoreLock lock;
  (v6 ? impl_->route6 : impl_->route4) = true;
  // lwIP routes whatever matches no on-link prefix to the default interface; the per-family
  // flags above decide which families may leave through it.
  netif_set_default(&impl_->nif);
}

bool Stack::HasRoute(bool v6) const {
  CoreLock lock;
  return !impl_->closed && (v6 ? impl_->route6 : impl_->route4);
}

void Stack::Inject(std::span<const std::span<const std::uint8_t>> packets) {
  // Allocation is plain malloc in this build (MEM_LIBC_MALLOC), so it stays outside the lock.
  // PBUF_RAM, never PBUF_POOL: the packaged library's pool buffers are smaller than it thinks.
  pbuf* ready[64];
  std::size_t i = 0;
  while (i < packets.size()) {
    std::size_t n = 0;
    for (; i < packets.size() && n < std::size(ready); ++i) {
      auto pkt = packets[i];
      if (pkt.empty() || pkt.size() > 0xFFFF) continue;
      pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
      if (p == nullptr) continue;  // out of memory: the packet is dropped, as a NIC would
      std::memcpy(p->payload, pkt.data(), pkt.size());
      ready[n++] = p;
    }
    CoreLock lock;
    for (std::size_t k = 0; k < n; ++k) {
      if (impl_->closed) {
        pbuf_free(ready[k]);
      } else {
        ip_input(ready[k], &impl_->nif);  // takes the pbuf
      }
    }
  }
}

void Stack::Kick() {
  CoreLock lock;
  if (!impl_->closed) tcp_txnow();
}

bool Stack::closed() const {
  CoreLock lock;
  return impl_->closed;
}

void Stack::Close() {
  std::deque<std::shared_ptr<TcpConn>> orphans;
  bool remove;
  {
    CoreLock lock;
    Impl& s = *impl_;
    if (s.closed) return;
    s.closed = true;
    for (auto* a : std::set<TcpAcceptor::Impl*>(s.acceptors)) {
      auto q = a->CloseLocked();
      for (auto& c : q) orphans.push_back(std::move(c));
    }
    for (auto* c : std::set<TcpConn::Impl*>(s.conns)) {
      if (tcp_pcb* pcb = c->Detach(); pcb != nullptr) tcp_abort(pcb);
      c->Fail(ECONNABORTED);
      if (c->lingering) orphans.push_back(std::move(c->lingering));
    }
    remove = s.added;
    if (remove) {
      netif_set_down(&s.nif);
      netif_remove(&s.nif);
      s.added = false;
    }
    if (g_active == &s) g_active = nullptr;
  }
  if (remove && g_lock_depth == 0) {
    // Loopback deliveries queued for this interface run on the tcpip thread; let them drain
    // before the interface's memory can go away. Through the mailbox, behind them:
    // tcpip_callback_wait would run at once under the core lock, which drains nothing.
    std::promise<void> drained;
    if (tcpip_callback([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &drained) == ERR_OK) {
      drained.get_future().wait();
    }
    CoreLock lock;
    if (impl_->nif.loop_first != nullptr) pbuf_free(impl_->nif.loop_first);
    impl_->nif.loop_first = impl_->nif.loop_last = nullptr;
  }
  // `orphans` (accepted but never taken connections, closed ones that were still sending) go
  // here, outside the lock.
}

}  // namespace velmor::netstack::lwip
