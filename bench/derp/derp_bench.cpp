// Datagrams between two relay clients (client -> relay -> client, all in this process, on
// loopback) against an anchor measured in the same run: the same datagrams, framed exactly as
// the client frames them, over one raw TCP connection pair. Reported as ratios.
//
// Both sides run the same pattern, so the ratio is the cost of the relay path alone:
// - sender: one thread, one gather write per datagram (7-byte header and 32-byte key, then the
//   datagram), each datagram stamped with its sequence number;
// - receiver: one thread that takes every datagram in order, checks its stamp and acknowledges
//   it; the sender keeps at most `window` datagrams unacknowledged (at most the client's receive
//   queue, so the relay path never drops) and sleeps, rather than spins, when the window is full.
// What differs is what each side is made of:
// - anchor: blocking send/recv on the raw sockets; the receiver reads into a 128 KiB buffer and
//   parses the frames in place;
// - relayed: Client::Send into the relay's process-local server, which forwards the datagram to
//   the other client's connection; that client's reader hands it to its receive queue, from which
//   the receiving thread pops it (Client::Recv()->Pop()).
// Reported: MB/s of datagram bytes (headers and keys not counted) and datagrams per second over
// the wall-clock time from the first send to the last acknowledgement; CPU time (user + system,
// all threads of the process, relay included) per datagram; and the mean round trip of one
// datagram echoed back by the receiving side (window 1).
// The machine is shared, so the two sides alternate over several trials (each moves its share of
// the datagrams); each side's medians are shown, and the ratios are the medians of the ratios of
// each trial pair (the two halves of a pair run back to back, under much the same load).
//
// usage: derp_bench [datagram bytes = 1400] [datagrams = 200000] [round trips = 20000] [window = 16]
//                   [trials = 5] [both | direct | relay]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "derp/client.h"
#include "relay.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

double CpuSecs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "derp_bench: %s\n", what);
  std::abort();
}

// Flow control between the sender and the receiving thread: how many datagrams arrived.
class Window {
 public:
  explicit Window(int size) : size_(size) {}
  void Arrived(int n) {
    got_.store(n, std::memory_order_release);
    got_.notify_one();
  }
  // Waits until datagram `i` fits into the window.
  void WaitRoom(int i) {
    for (int g = got_.load(std::memory_order_acquire); i - g >= size_; g = got_.load(std::memory_order_acquire)) {
      got_.wait(g, std::memory_order_acquire);
    }
  }

 private:
  const int size_;
  std::atomic<int> got_{0};
};

void Stamp(derp::Bytes& d, int i) { std::memcpy(d.data(), &i, sizeof i); }
void CheckStamp(std::span<const std::uint8_t> d, int i) {
  int seq;
  std::memcpy(&seq, d.data(), sizeof seq);
  if (seq != i) {
    std::fprintf(stderr, "derp_bench: datagram %d arrived as number %d\n", seq, i);
    std::abort();
  }
}

// A connected pair of blocking loopback TCP sockets, Nagle off as on the client's connections.
std::pair<int, int> TcpPair() {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Die("listen");
  }
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect");
  int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// One SEND frame as the client writes it: header and key, then the datagram, in one gather write.
void SendFrame(int fd, const derp::Key& key, std::span<const std::uint8_t> dgram) {
  std::size_t len = derp::kKeyLen + dgram.size();
  std::array<std::uint8_t, derp::kHeaderLen + derp::kKeyLen> head{derp::kMagic[0], derp::kMagic[1], derp::kMagic[2],
                                                                  derp::kMagic[3], derp::SEND,
                                                                  static_cast<std::uint8_t>(len >> 8),
                                                                  static_cast<std::uint8_t>(len & 0xFF)};
  std::copy(key.begin(), key.end(), head.begin() + derp::kHeaderLen);
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(dgram.data()), dgram.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  std::size_t left = head.size() + dgram.size();
  while (left > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) Die("send");
    left -= std::size_t(n);
    for (std::size_t k = std::size_t(n); k > 0 && msg.msg_iovlen > 0;) {
      std::size_t step = std::min(k, msg.msg_iov->iov_len);
      msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + step;
      msg.msg_iov->iov_len -= step;
      k -= step;
      if (msg.msg_iov->iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
}

// Reads frames from a raw socket into one large buffer and hands out their payloads in place.
class RawFrames {
 public:
  explicit RawFrames(int fd) : fd_(fd), buf_(std::make_unique<std::uint8_t[]>(kBuf)) {}
  std::span<const std::uint8_t> Next() {
    for (;;) {
      std::span<const std::uint8_t> avail(buf_.get() + pos_, len_ - pos_);
      if (avail.size() >= derp::kHeaderLen) {
        std::size_t n = derp::kHeaderLen + ((std::size_t{avail[5]} << 8) | avail[6]);
        if (avail.size() >= n) {
          pos_ += n;
          return avail.subspan(derp::kHeaderLen, n - derp::kHeaderLen);
        }
      }
      std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      ssize_t n = recv(fd_, buf_.get() + len_, kBuf - len_, 0);
      if (n <= 0) Die("recv");
      len_ += std::size_t(n);
    }
  }

 private:
  static constexpr std::size_t kBuf = 128 * 1024;
  int fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

struct Result {
  double mbps = 0, dps = 0, cpu_us = 0, rtt_us = 0;
};

// The anchor.
Result Direct(std::size_t size, int count, int rounds, int window) {
  auto [a, b] = TcpPair();
  derp::Key key{};
  derp::Bytes dgram(size, 0x5A);
  Window win(window);
  Result r;
  std::thread rx([&, b = b] {
    RawFrames in(b);
    for (int i = 0; i < count; ++i) {
      CheckStamp(in.Next().subspan(derp::kKeyLen), i);
      win.Arrived(i + 1);
    }
    for (int i = 0; i < rounds; ++i) {
      auto p = in.Next();
      SendFrame(b, key, p.subspan(derp::kKeyLen));
    }
  });
  auto t0 = Clock::now();
  double cpu0 = CpuSecs();
  for (int i = 0; i < count; ++i) {
    win.WaitRoom(i);
    Stamp(dgram, i);
    SendFrame(a, key, dgram);
  }
  win.WaitRoom(count + window - 1);  // all acknowledged
  double secs = Secs(t0);
  r.cpu_us = (CpuSecs() - cpu0) / count * 1e6;
  r.dps = count / secs;
  r.mbps = double(size) * count / secs / 1e6;
  RawFrames back(a);
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    SendFrame(a, key, dgram);
    (void)back.Next();
  }
  r.rtt_us = Secs(t0) / rounds * 1e6;
  rx.join();
  close(a);
  close(b);
  return r;
}

Result Relayed(std::size_t size, int count, int rounds, int window) {
  auto relay = derp::testbed::Relay::Start("127.0.0.1:0", {});
  if (!relay) Die("relay");
  auto ka = *crypto::GenerateKey(), kb = *crypto::GenerateKey();
  const derp::Key to_b = kb.Public().bytes;  // Public() is a scalar multiplication: not per datagram
  auto ctx = base::Context::Background();
  auto da = derp::Client::DialWithPoP(ctx, (*relay)->Addr(), nullptr, false, "", ka.Public(), ka);
  auto db = derp::Client::DialWithPoP(ctx, (*relay)->Addr(), nullptr, false, "", kb.Public(), kb);
  if (!da || !db) Die("dial");
  auto a = *da, b = *db;
  while ((*relay)->Clients() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  derp::Bytes dgram(size, 0x5A);
  Window win(window);
  Result r;
  std::thread rx([&] {
    for (int i = 0; i < count; ++i) {
      auto m = b->Recv()->Pop();
      if (!m) Die("receiver closed");
      CheckStamp(m->Payload, i);
      win.Arrived(i + 1);
    }
    for (int i = 0; i < rounds; ++i) {
      auto m = b->Recv()->Pop();
      if (!m) Die("receiver closed");
      if (b->Send(m->SrcKey, m->Payload)) Die("echo send");
    }
  });
  auto t0 = Clock::now();
  double cpu0 = CpuSecs();
  for (int i = 0; i < count; ++i) {
    win.WaitRoom(i);
    Stamp(dgram, i);
    if (a->Send(to_b, dgram)) Die("send");
  }
  win.WaitRoom(count + window - 1);
  double secs = Secs(t0);
  r.cpu_us = (CpuSecs() - cpu0) / count * 1e6;
  r.dps = count / secs;
  r.mbps = double(size) * count / secs / 1e6;
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (a->Send(to_b, dgram)) Die("send");
    if (!a->Recv()->Pop()) Die("sender closed");
  }
  r.rtt_us = Secs(t0) / rounds * 1e6;
  rx.join();
  a->Close();
  b->Close();
  return r;
}

void Print(const char* name, const Result& r) {
  std::printf("%-20s %8.1f MB/s %9.0f datagrams/s  cpu %6.2f us/datagram  rtt %7.1f us\n", name, r.mbps, r.dps,
              r.cpu_us, r.rtt_us);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Result Median(const std::vector<Result>& rs) {
  auto of = [&](double Result::*field) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.*field);
    return Median(v);
  };
  return {of(&Result::mbps), of(&Result::dps), of(&Result::cpu_us), of(&Result::rtt_us)};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1400;
  int count = argc > 2 ? std::atoi(argv[2]) : 200000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 20000;
  int window = argc > 4 ? std::atoi(argv[4]) : 16;
  int trials = argc > 5 ? std::atoi(argv[5]) : 5;
  std::string which = argc > 6 ? argv[6] : "both";
  if (size < sizeof(int) || size > derp::kMaxSendDatagram || window < 1 || window > int(derp::kRecvQueueCap) ||
      trials < 1 || count < trials || rounds < trials || (which != "both" && which != "direct" && which != "relay")) {
    std::fprintf(stderr, "derp_bench: datagram of %zu..%zu bytes, window 1..%zu, trials >= 1, both|direct|relay\n",
                 sizeof(int), derp::kMaxSendDatagram, derp::kRecvQueueCap);
    return 2;
  }
  base::LogCapture quiet;
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("datagram %zu bytes, %d datagrams (window %d), %d round trips, %d trials; load average %.2f\n", size,
              count, window, rounds, trials, load[0]);
  std::vector<Result> direct, relayed;
  std::vector<double> mbps_ratio, cpu_ratio, rtt_ratio;
  std::string ratios;
  for (int t = 0; t < trials; ++t) {
    if (which != "relay") direct.push_back(Direct(size, count / trials, rounds / trials, window));
    if (which != "direct") relayed.push_back(Relayed(size, count / trials, rounds / trials, window));
    if (which == "both") {
      const Result &d = direct.back(), &r = relayed.back();
      mbps_ratio.push_back(r.mbps / d.mbps);
      cpu_ratio.push_back(r.cpu_us / d.cpu_us);
      rtt_ratio.push_back(r.rtt_us / d.rtt_us);
      ratios += fmt::format(" {:.2f}", mbps_ratio.back());
    }
  }
  Result d = which != "relay" ? Median(direct) : Result{}, r = which != "direct" ? Median(relayed) : Result{};
  if (which != "relay") Print("direct TCP (anchor)", d);
  if (which != "direct") Print("through relay", r);
  if (which == "both") {
    std::printf("throughput ratio per trial:%s\n", ratios.c_str());
    std::printf("ratio relay/direct (median of trial pairs):  throughput %.2f  cpu %.2f  rtt %.2f\n",
                Median(mbps_ratio), Median(cpu_ratio), Median(rtt_ratio));
  }
  return 0;
}
