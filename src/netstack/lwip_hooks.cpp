// lwIP's hooks: unpredictable initial sequence numbers, random numbers and the release of the core
// lock. Includes lwIP's headers: keep Asio and <netinet/tcp.h> out of this translation unit.
#include "lwip_hooks.h"

#include <lwip/sys.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string_view>

#include "crypto/primitives.h"

namespace {

void RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got <= 0) continue;  // EINTR; the source never runs dry once the system has seeded it
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

const std::array<unsigned char, 32>& Secret() {
  static const std::array<unsigned char, 32> secret = [] {
    std::array<unsigned char, 32> s;
    RandomBytes(s.data(), s.size());
    return s;
  }();
  return secret;
}

void PutAddr(unsigned char* out, const ip_addr_t* a) {
  std::memset(out, 0, 17);
  if (IP_IS_V6(a)) {
    out[0] = 6;
    std::memcpy(out + 1, ip_2_ip6(a)->addr, 16);
  } else {
    out[0] = 4;
    std::memcpy(out + 1, &ip_2_ip4(a)->addr, 4);
  }
}

}  // namespace

extern "C" u32_t velmor_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port,
                                     const ip_addr_t* remote_ip, u16_t remote_port) {
  // F(local address, local port, remote address, remote port, secret): HMAC-SHA-256, truncated.
  unsigned char tuple[2 * 17 + 4];
  PutAddr(tuple, local_ip);
  PutAddr(tuple + 17, remote_ip);
  tuple[34] = static_cast<unsigned char>(local_port >> 8);
  tuple[35] = static_cast<unsigned char>(local_port);
  tuple[36] = static_cast<unsigned char>(remote_port >> 8);
  tuple[37] = static_cast<unsigned char>(remote_port);
  const auto& secret = Secret();
  const auto mac = velmor::crypto::HmacSha256(
      {reinterpret_cast<const char*>(secret.data()), secret.size()},
      {reinterpret_cast<const char*>(tuple), sizeof tuple});
  u32_t f;
  std::memcpy(&f, mac.data(), sizeof f);
  // M: a clock ticking every 4 microseconds, so that a new incarnation of the same connection
  // starts beyond the sequence numbers of the old one.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<u32_t>(us / 4) + f;
}

extern "C" u32_t velmor_lwip_rand(void) {
  u32_t r;
  RandomBytes(&r, sizeof r);
  return r;
}

namespace {
thread_local bool t_tcpip_thread = false;
// When the tcpip thread wakes up for its next timer (sys_now() milliseconds), if it has one.
// Guarded by the core lock.
bool g_timer_wake = false;
u32_t g_timer_wake_at = 0;
}  // namespace

extern "C" void velmor_mark_tcpip_thread(void) {
  t_tcpip_thread = true;
  sys_mark_tcpip_thread();
}

// The tcpip thread lets go of the lock only to wait on its mailbox until its earliest timer is
// due, and it learns of timers armed meanwhile only when a message arrives. Other threads arm
// timers under the lock (TCP's, when a first connection opens after all were gone, from a dial
// or from a packet they inject), so TCP's timer could wait for the next unrelated one (IPv6's,
// a second later): a second without delayed ACKs, round-trip timing or retransmissions. A thread
// that leaves a timer due before the tcpip thread means to wake posts it an empty message.
extern "C" void velmor_unlock_tcpip_core(void) {
  const u32_t sleep = sys_timeouts_sleeptime();
  const bool timer = sleep != SYS_TIMEOUTS_SLEEPTIME_INFINITE;
  if (t_tcpip_thread) {
    g_timer_wake = timer;
    g_timer_wake_at = sys_now() + sleep;
  } else if (timer) {
    const u32_t due = sys_now() + sleep;
    if (!g_timer_wake || static_cast<s32_t>(due - g_timer_wake_at) < 0) {
      g_timer_wake = true;
      g_timer_wake_at = due;
      tcpip_try_callback([](void*) {}, nullptr);  // a full mailbox wakes it anyway
    }
  }
  sys_unlock_tcpip_core();
}
