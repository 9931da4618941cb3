// Datagrams through the relay (client -> relay -> client, all on loopback) against the anchor of
// the same datagrams over one direct TCP connection, measured in the same run and reported as
// ratios: throughput with a 16-datagram window, and ping-pong round trips.
//
// usage: derp_bench [datagram bytes = 1280] [datagrams = 200000] [round trips = 20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "derp/client.h"
#include "relay.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;
constexpr int kWindow = 16;

namespace {

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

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
  double mbps, rtt_us;
};

// Anchor: the same frames (header + key + datagram) straight over TCP.
Result Direct(std::size_t size, int count, int rounds) {
  auto [a, b] = TcpPair();
  derp::Key key{};
  derp::Bytes dgram(size, 0x5A);
  std::atomic<int> got{0};
  std::thread rx([&, b = b] {
    for (int i = 0; i < count; ++i) {
      if (!derp::DecodeFrame(*b)) return;
      got.store(i + 1, std::memory_order_release);
    }
  });
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (i - got.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    (void)derp::EncodeSend(*a, key, dgram);
  }
  rx.join();
  double mbps = double(size) * count / Secs(t0) / 1e6;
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
  return {mbps, rtt};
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
  std::atomic<int> got{0};
  std::thread rx([&] {
    for (int i = 0; i < count; ++i) {
      if (!b->Recv()->Pop()) return;
      got.store(i + 1, std::memory_order_release);
    }
  });
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (i - got.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    (void)a->Send(kb.Public().bytes, dgram);
  }
  rx.join();
  double mbps = double(size) * count / Secs(t0) / 1e6;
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
  return {mbps, rtt};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1280;
  int count = argc > 2 ? std::atoi(argv[2]) : 200000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 20000;
  base::LogCapture quiet;
  Result direct = Direct(size, count, rounds);
  Result relayed = Relayed(size, count, rounds);
  std::printf("datagram %zu bytes, %d datagrams (window %d), %d round trips\n", size, count, kWindow, rounds);
  std::printf("direct TCP (anchor): %8.1f MB/s  rtt %7.1f us\n", direct.mbps, direct.rtt_us);
  std::printf("through relay:       %8.1f MB/s  rtt %7.1f us\n", relayed.mbps, relayed.rtt_us);
  std::printf("ratio relay/direct:  throughput %.2f  rtt %.2f\n", relayed.mbps / direct.mbps,
              relayed.rtt_us / direct.rtt_us);
  return 0;
}
