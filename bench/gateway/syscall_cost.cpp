// syscall_cost: what the system calls an event loop makes while it waits cost on this machine,
// each timed in a loop of two million: a read that finds nothing (EAGAIN), re-arming a socket in
// epoll, and an epoll_wait that returns at once. On virtual machines these cost far more than on
// bare metal, which is what makes reads that fail before a wait worth avoiding.
//
//   syscall_cost
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

template <class F>
double NanosEach(F f) {
  constexpr int kRounds = 2'000'000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; i++) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

}  // namespace

int main() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 1;
  char buf[4096];
  const double recv_ns = NanosEach([&] { (void)!recv(pair[0], buf, sizeof buf, 0); });

  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, pair[0], &ev) != 0) return 1;
  const double mod_ns = NanosEach([&] { epoll_ctl(ep, EPOLL_CTL_MOD, pair[0], &ev); });
  epoll_event out[8];
  const double wait_ns = NanosEach([&] { epoll_wait(ep, out, 8, 0); });

  std::printf("recv finding nothing (EAGAIN): %.0f ns\nepoll_ctl(MOD): %.0f ns\nepoll_wait(timeout 0): %.0f ns\n",
              recv_ns, mod_ns, wait_ns);
  close(ep);
  close(pair[0]);
  close(pair[1]);
}
