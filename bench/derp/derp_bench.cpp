// Datagrams through the relay (client -> relay -> client, all on loopback) against the anchor of
// the same datagrams over one direct TCP connection, measured in the same run and reported as
// ratios: throughput with a window of datagrams in flight, and ping-pong round trips. The window
// is at most the client's receive queue (32), so nothing is ever dropped. The sender sleeps while
// the window is full rather than spinning, so it leaves the two cores to the path it measures.
// Every datagram carries its sequence number; the receiver checks the order.
//
// usage: derp_bench [datagram bytes = 1280] [datagrams = 200000] [round trips = 20000] [window = 16]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "base/log.h"
#include "derp/client.h"
#include "relay.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;
int window = 16;

namespace {

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// CPU seconds (user and system) that the whole process has used: on a shared machine the CPU cost
// of a datagram is steadier than its wall-clock rate.
double CpuSecs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Flow control between the sender and the receiving thread: how many datagrams arrived.
class Window {
 public:
  void Arrived(int n) {
    got_.store(n, std::memory_order_release);
    got_.notify_one();
  }
  // Waits until datagram `i` fits into the window.
  void WaitRoom(int i) {
    for (int g = got_.load(std::memory_order_acquire); i - g >= window; g = got_.load(std::memory_order_acquire)) {
      got_.wait(g, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int> got_{0};
};

void Stamp(derp::Bytes& d, int i) { std::memcpy(d.data(), &i, sizeof i); }
void CheckStamp(std::span<const std::uint8_t> d, int i) {
  int seq;
  std::memcpy(&seq, d.data(), sizeof seq);
  if (seq != i) {
    std::fprintf(stderr, "datagram %d arrived as number %d\n", seq, i);
    std::abort();
  }
}

// A connected pair of loopback TCP sockets with no relay in between.
std::pair<std::shared_ptr<derp::Conn>, std::shared_ptr<derp::Conn>> TcpPair() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(l, 1);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int s = accept(l, nullptr, nullptr);
  close(l);
  return {derp::Conn::FromSocket(c), derp::Conn::FromSocket(s)};
}

struct Result {
  double mbps, cpu_us, rtt_us;  // cpu_us: CPU time per datagram in the throughput run
};

// Anchor: the same frames (header + key + datagram) straight over TCP.
Result Direct(std::size_t size, int count, int rounds) {
  auto [a, b] = TcpPair();
  derp::Key key{};
  derp::Bytes dgram(size, 0x5A);
  Window win;
  std::thread rx([&, b = b] {
    for (int i = 0; i < count; ++i) {
      auto f = derp::DecodeFrame(*b);
      if (!f) return;
      CheckStamp(std::span(f->payload).subspan(derp::kKeyLen), i);
      win.Arrived(i + 1);
    }
  });
  auto t0 = Clock::now();
  double cpu0 = CpuSecs();
  for (int i = 0; i < count; ++i) {
    win.WaitRoom(i);
    Stamp(dgram, i);
    (void)derp::EncodeSend(*a, key, dgram);
  }
  rx.join();
  double mbps = double(size) * count / Secs(t0) / 1e6;
  double cpu_us = (CpuSecs() - cpu0) / count * 1e6;
  std::thread echo([&, a = a, b = b] {
    for (int i = 0; i < rounds; ++i) {
      auto f = derp::DecodeFrame(*b);
      if (!f) return;
      (void)derp::EncodeFrame(*b, derp::SEND, f->payload);
    }
  });
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)derp::EncodeSend(*a, key, dgram);
    (void)derp::DecodeFrame(*a);
  }
  double rtt = Secs(t0) / rounds * 1e6;
  echo.join();
  return {mbps, cpu_us, rtt};
}

Result Relayed(std::size_t size, int count, int rounds) {
  auto relay = derp::testbed::Relay::Start("127.0.0.1:0", {});
  if (!relay) std::abort();
  auto ka = *crypto::GenerateKey(), kb = *crypto::GenerateKey();
  auto ctx = base::Context::Background();
  auto a = *derp::Client::DialWithPoP(ctx, (*relay)->Addr(), nullptr, false, "", ka.Public(), ka);
  auto b = *derp::Client::DialWithPoP(ctx, (*relay)->Addr(), nullptr, false, "", kb.Public(), kb);
  while ((*relay)->Clients() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  derp::Bytes dgram(size, 0x5A);
  Window win;
  std::thread rx([&] {
    for (int i = 0; i < count; ++i) {
      auto m = b->Recv()->Pop();
      if (!m) return;
      CheckStamp(m->Payload, i);
      win.Arrived(i + 1);
    }
  });
  auto t0 = Clock::now();
  double cpu0 = CpuSecs();
  for (int i = 0; i < count; ++i) {
    win.WaitRoom(i);
    Stamp(dgram, i);
    (void)a->Send(kb.Public().bytes, dgram);
  }
  rx.join();
  double mbps = double(size) * count / Secs(t0) / 1e6;
  double cpu_us = (CpuSecs() - cpu0) / count * 1e6;
  std::thread echo([&] {
    for (int i = 0; i < rounds; ++i) {
      auto m = b->Recv()->Pop();
      if (!m) return;
      (void)b->Send(m->SrcKey, m->Payload);
    }
  });
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)a->Send(kb.Public().bytes, dgram);
    (void)a->Recv()->Pop();
  }
  double rtt = Secs(t0) / rounds * 1e6;
  echo.join();
  a->Close();
  b->Close();
  return {mbps, cpu_us, rtt};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1280;
  int count = argc > 2 ? std::atoi(argv[2]) : 200000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 20000;
  window = argc > 4 ? std::atoi(argv[4]) : 16;
  if (size < sizeof(int) || window < 1 || window > int(derp::kRecvQueueCap)) {
    std::fprintf(stderr, "derp_bench: datagram of at least %zu bytes, window 1..%zu\n", sizeof(int),
                 derp::kRecvQueueCap);
    return 2;
  }
  base::LogCapture quiet;
  Result direct = Direct(size, count, rounds);
  Result relayed = Relayed(size, count, rounds);
  std::printf("datagram %zu bytes, %d datagrams (window %d), %d round trips\n", size, count, window, rounds);
  std::printf("direct TCP (anchor): %8.1f MB/s  cpu %6.2f us/datagram  rtt %7.1f us\n", direct.mbps, direct.cpu_us,
              direct.rtt_us);
  std::printf("through relay:       %8.1f MB/s  cpu %6.2f us/datagram  rtt %7.1f us\n", relayed.mbps,
              relayed.cpu_us, relayed.rtt_us);
  std::printf("ratio relay/direct:  throughput %.2f  cpu %.2f  rtt %.2f\n", relayed.mbps / direct.mbps,
              relayed.cpu_us / direct.cpu_us, relayed.rtt_us / direct.rtt_us);
  return 0;
}
