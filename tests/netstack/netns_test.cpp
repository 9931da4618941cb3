// TCP between our stack and the Linux kernel's, over a kernel TUN device in a namespace of the
// test's own (see netns_fixture.h). Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "io_fixture.h"
#include "netns_fixture.h"

namespace velmor::netstack {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;
using testing::IoThreads;
using testing::LinkParams;
using testing::NetnsTun;
using namespace std::chrono_literals;

constexpr std::size_t kBulkBytes = 100 * 1000 * 1000;

// A reproducible byte stream and a running digest of what was seen.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : state_(seed) {}
  void Fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (left_ == 0) {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_, word_ = 0;
  int left_ = 0;
};

struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::size_t n = 0;
  void Add(std::span<const std::uint8_t> in) {
    for (auto b : in) h = (h ^ b) * 0x100000001b3ull;
    n += in.size();
  }
  bool operator==(const Digest&) const = default;
};

Digest Expected(std::uint64_t seed, std::size_t bytes) {
  Pattern p(seed);
  Digest d;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t done = 0; done < bytes;) {
    std::size_t n = std::min(buf.size(), bytes - done);
    p.Fill({buf.data(), n});
    d.Add({buf.data(), n});
    done += n;
  }
  return d;
}

// Linux side: sends `bytes` of pattern `seed` then FIN, while digesting what arrives until EOF.
Digest LinuxExchange(int fd, std::uint64_t seed, std::size_t bytes) {
  auto sender = std::async(std::launch::async, [&] {
    Pattern p(seed);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t done = 0; done < bytes;) {
      std::size_t n = std::min(buf.size(), bytes - done);
      p.Fill({buf.data(), n});
      for (std::size_t off = 0; off < n;) {
        ssize_t w = send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
      done += n;
    }
    shutdown(fd, SHUT_WR);
  });
  Digest got;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got.Add({buf.data(), static_cast<std::size_t>(r)});
  }
  sender.get();
  return got;
}

// Our side: the same over a TcpStream.
asio::awaitable<Digest> StackExchange(TcpStream& s, std::uint64_t seed, std::size_t bytes) {
  auto writer = [&]() -> asio::awaitable<void> {
    Pattern p(seed);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t done = 0; done < bytes;) {
      std::size_t n = std::min(buf.size(), bytes - done);
      p.Fill({buf.data(), n});
      co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
      done += n;
    }
    error_code ec;
    s.shutdown(asio::socket_base::shutdown_send, ec);
  };
  auto reader = [&]() -> asio::awaitable<Digest> {
    Digest got;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) break;
      got.Add({buf.data(), n});
    }
    co_return got;
  };
  co_return co_await (writer() && reader());
}

asio::awaitable<std::pair<base::Error, TcpStream>> Dial(Net& net, asio::any_io_executor ex,
                                                        std::uint16_t port,
                                                        const char* addr = NetnsTun::kNsAddr) {
  auto [err, s] = co_await net.DialContextTCPAddrPort(
      ex, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
      asio::ip::make_address(addr), port, use_awaitable);
  co_return std::pair<base::Error, TcpStream>(err, std::move(s));
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::CanUseNamespaces(&why)) GTEST_SKIP() << "skipped: " << why;
    env_.emplace();
  }
  NetnsTun& env() { return *env_; }
  // Replaces the unimpaired link of SetUp with `link`.
  void Impair(LinkParams link) {
    env_.reset();
    env_.emplace(1280, link);
  }

  // Our stack dials a Linux listener; each side sends `bytes` of its own pattern while it reads the
  // other's, and both must get exactly what was sent.
  void DialAndExchange(std::uint64_t linux_seed, std::uint64_t our_seed, std::size_t bytes) {
    std::uint16_t port = 0;
    int lfd = env().LinuxListen(&port);
    ASSERT_GE(lfd, 0);
    auto linux_side = std::async(std::launch::async, [&] {
      int fd = accept(lfd, nullptr, nullptr);
      auto d = LinuxExchange(fd, linux_seed, bytes);
      close(fd);
      return d;
    });
    auto ours = io_.Run([&]() -> asio::awaitable<Digest> {
      auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
      if (err) throw std::runtime_error(err.Message());
      co_return co_await StackExchange(s, our_seed, bytes);
    });
    EXPECT_EQ(ours, Expected(linux_seed, bytes));
    EXPECT_EQ(linux_side.get(), Expected(our_seed, bytes));
    close(lfd);
  }

  IoThreads io_;
  std::optional<NetnsTun> env_;
};

TEST_F(NetnsTest, DialOutMovesHundredMegabytesEachWay) { DialAndExchange(1, 2, kBulkBytes); }

TEST_F(NetnsTest, ListenerTakesHundredMegabytesEachWay) {
  auto listener = env().net().ListenTCPAddrPort(io_.executor(), asio::ip::address_v4(), 8080);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  auto linux_side = std::async(std::launch::async, [&] {
    int fd = env().LinuxConnect(8080);
    if (fd < 0) return Digest{};
    auto d = LinuxExchange(fd, 3, kBulkBytes);
    close(fd);
    return d;
  });
  auto ours = io_.Run([&]() -> asio::awaitable<Digest> {
    auto s = co_await listener->async_accept(use_awaitable);
    if (s.remote_endpoint().address() != asio::ip::make_address(NetnsTun::kNsAddr)) {
      throw std::runtime_error("unexpected peer " + s.remote_endpoint().address().to_string());
    }
    co_return co_await StackExchange(s, 4, kBulkBytes);
  });
  EXPECT_EQ(ours, Expected(3, kBulkBytes));
  EXPECT_EQ(linux_side.get(), Expected(4, kBulkBytes));
}

std::string LinuxReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0) return out + "<" + std::strerror(errno) + ">";
    if (r == 0) return out + "<eof>";
    out.append(buf, static_cast<std::size_t>(r));
  }
}

asio::awaitable<std::string> StackReadAll(TcpStream& s) {
  std::string out;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(out), as_tuple(use_awaitable));
  co_return out + (ec == asio::error::eof ? "<eof>" : "<" + ec.message() + ">");
}

TEST_F(NetnsTest, HalfCloseEitherSideFirst) {
  auto listener = env().net().ListenTCPAddrPort(io_.executor(), asio::ip::address_v4(), 8081);
  ASSERT_TRUE(listener.ok());

  // The Linux side ends its sending first; we answer on the half-open connection.
  auto linux_client = std::async(std::launch::async, [&] {
    int fd = env().LinuxConnect(8081);
    send(fd, "ping", 4, 0);
    shutdown(fd, SHUT_WR);
    auto got = LinuxReadAll(fd);
    close(fd);
    return got;
  });
  auto heard = io_.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await listener->async_accept(use_awaitable);
    auto got = co_await StackReadAll(s);
    co_await asio::async_write(s, asio::buffer("pong", 4), use_awaitable);
    s.close();
    co_return got;
  });
  EXPECT_EQ(heard, "ping<eof>");
  EXPECT_EQ(linux_client.get(), "pong<eof>");

  // We end our sending first; the Linux side answers.
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  auto linux_server = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    auto got = LinuxReadAll(fd);
    send(fd, "pong", 4, 0);
    close(fd);
    return got;
  });
  auto answer = io_.Run([&]() -> asio::awaitable<std::string> {
    auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
    if (err) co_return err.Message();
    co_await asio::async_write(s, asio::buffer("ping", 4), use_awaitable);
    error_code ec;
    s.shutdown(asio::socket_base::shutdown_send, ec);
    co_return co_await StackReadAll(s);
  });
  EXPECT_EQ(answer, "pong<eof>");
  EXPECT_EQ(linux_server.get(), "ping<eof>");
  close(lfd);
}

TEST_F(NetnsTest, ResetsTravelBothWays) {
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  ASSERT_GE(lfd, 0);

  // The peer aborts (zero linger): our pending read fails with connection_reset.
  auto peer_abort = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    char c;
    recv(fd, &c, 1, 0);  // wait until we are reading
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  });
  auto read_err = io_.Run([&]() -> asio::awaitable<error_code> {
    auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
    if (err) co_return asio::error::not_connected;
    co_await asio::async_write(s, asio::buffer("x", 1), use_awaitable);
    char buf[16];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    co_return ec;
  });
  peer_abort.get();
  EXPECT_EQ(read_err, asio::error::connection_reset);

  // Our reset() and our close() with unread data both reach the peer as RST.
  for (bool unread_data : {false, true}) {
    auto peer = std::async(std::launch::async, [&] {
      int fd = accept(lfd, nullptr, nullptr);
      if (unread_data) send(fd, "unread", 6, 0);
      char c;
      recv(fd, &c, 1, 0);  // our signal that we are about to end the connection
      auto got = LinuxReadAll(fd);
      close(fd);
      return got;
    });
    io_.Run([&]() -> asio::awaitable<void> {
      auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
      if (err) co_return;
      if (unread_data) {  // wait until the peer's bytes are here, then leave them unread
        asio::steady_timer t(io_.executor(), std::chrono::milliseconds(200));
        co_await t.async_wait(use_awaitable);
      }
      co_await asio::async_write(s, asio::buffer("!", 1), use_awaitable);
      unread_data ? s.close() : s.reset();
    });
    EXPECT_EQ(peer.get(), "<Connection reset by peer>") << "unread_data=" << unread_data;
  }
  close(lfd);
}

// close() right after a large write: what the stack still buffers goes out before the FIN, as
// with a kernel socket. The Linux side starts reading late, so the buffers are full at the close.
TEST_F(NetnsTest, CloseDeliversWhatWasWrittenBeforeIt) {
  constexpr std::size_t kBytes = 4 * 1000 * 1000;
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  ASSERT_GE(lfd, 0);
  auto linux_side = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Digest got;
    std::vector<std::uint8_t> buf(64 * 1024);
    ssize_t r;
    while ((r = recv(fd, buf.data(), buf.size(), 0)) > 0) got.Add({buf.data(), static_cast<std::size_t>(r)});
    close(fd);
    return std::pair(got, r == 0 ? std::string("eof") : std::string(std::strerror(errno)));
  });
  io_.Run([&]() -> asio::awaitable<void> {
    auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
    if (err) throw std::runtime_error(err.Message());
    Pattern p(5);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t done = 0; done < kBytes; done += buf.size()) {
      std::size_t n = std::min(buf.size(), kBytes - done);
      p.Fill({buf.data(), n});
      co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
    }
    s.close();
  });
  auto [got, end] = linux_side.get();
  EXPECT_EQ(got, Expected(5, kBytes));
  EXPECT_EQ(end, "eof");
  close(lfd);
}

TEST_F(NetnsTest, ManyConcurrentConnectionsBothWays) {
  constexpr int kConns = 64;
  constexpr std::size_t kBytes = 256 * 1024;
  // Linux echo server for our dials.
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  std::vector<std::thread> echoers;
  std::thread acceptor([&] {
    for (int i = 0; i < kConns; ++i) {
      int fd = accept(lfd, nullptr, nullptr);
      echoers.emplace_back([fd] {
        char buf[16384];
        for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) send(fd, buf, static_cast<std::size_t>(r), 0);
        close(fd);
      });
    }
  });
  // Our echo server for Linux clients.
  auto listener = env().net().ListenTCPAddrPort(io_.executor(), asio::ip::address_v4(), 8082);
  ASSERT_TRUE(listener.ok());
  std::atomic<int> linux_ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      int fd = env().LinuxConnect(8082);
      if (fd < 0) return;
      std::vector<std::uint8_t> out(kBytes), in;
      Pattern(100 + i).Fill(out);
      auto sender = std::async(std::launch::async, [&] {
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
      });
      std::uint8_t buf[16384];
      for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) in.insert(in.end(), buf, buf + r);
      sender.get();
      if (in == out) ++linux_ok;
      close(fd);
    });
  }

  auto echo_one = [](TcpStream s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
    }
    error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
  };
  auto serve = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kConns; ++i) {
      auto s = co_await listener->async_accept(use_awaitable);
      asio::co_spawn(io_.executor(), echo_one(std::move(s)), asio::detached);
    }
  };
  auto served = asio::co_spawn(io_.executor(), serve(), asio::use_future);

  std::atomic<int> ours_ok{0};
  auto one = [&](int i) -> asio::awaitable<void> {
    auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
    if (err) co_return;
    std::vector<std::uint8_t> out(kBytes), in;
    Pattern(i).Fill(out);
    auto w = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(out), use_awaitable);
      error_code ec;
      s.shutdown(asio::socket_base::shutdown_send, ec);
    };
    auto r = [&]() -> asio::awaitable<void> {
      co_await asio::async_read(s, asio::dynamic_buffer(in), as_tuple(use_awaitable));
    };
    co_await (w() && r());
    if (in == out) ++ours_ok;
  };
  std::vector<std::future<void>> dials;
  for (int i = 0; i < kConns; ++i) {
    dials.push_back(asio::co_spawn(io_.executor(), one(i), asio::use_future));
  }
  for (auto& f : dials) f.get();
  served.get();
  for (auto& c : clients) c.join();
  acceptor.join();
  for (auto& e : echoers) e.join();
  close(lfd);
  EXPECT_EQ(ours_ok.load(), kConns);
  EXPECT_EQ(linux_ok.load(), kConns);
}

TEST_F(NetnsTest, DialFailures) {
  // No route for the address inside the namespace: nothing answers, the deadline ends the dial.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto unroutable = io_.Run([&]() -> asio::awaitable<base::Error> {
    auto [err, s] = co_await env().net().DialContextTCPAddrPort(
        io_.executor(), ctx, asio::ip::make_address("10.99.0.1"), 7690, use_awaitable);
    co_return err;
  });
  EXPECT_TRUE(unroutable.Is(base::ErrDeadlineExceeded)) << unroutable.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A closed port: the kernel's RST refuses the connection.
  auto refused = io_.Run([&]() -> asio::awaitable<base::Error> {
    auto [err, s] = co_await Dial(env().net(), io_.executor(), 1);
    co_return err;
  });
  EXPECT_EQ(refused.Message(), "connect tcp 10.77.0.1:1: connection refused");
}


// The parts of an IPv4 TCP segment that the tests below look at.
struct Segment {
  bool syn = false;
  std::uint32_t window = 0;  // the header's field, unscaled
  std::uint32_t seq = 0;
  std::uint16_t src_port = 0;
  std::size_t payload = 0;
  bool sack_permitted = false;
  int window_scale = -1;  // -1: no window scale option
};

std::optional<Segment> ParseTcp4(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const std::size_t ihl = (p[0] & 0x0F) * 4u, total = (p[2] << 8) | p[3];
  if (total > p.size() || total < ihl + 20) return std::nullopt;
  const std::uint8_t* t = p.data() + ihl;
  const std::size_t doff = (t[12] >> 4) * 4u;
  if (doff < 20 || ihl + doff > total) return std::nullopt;
  Segment s;
  s.syn = (t[13] & 0x02) != 0;
  s.seq = static_cast<std::uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
  s.src_port = static_cast<std::uint16_t>(t[0] << 8 | t[1]);
  s.window = static_cast<std::uint32_t>(t[14] << 8 | t[15]);
  s.payload = total - ihl - doff;
  for (std::size_t i = 20; i < doff;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff || t[i + 1] < 2) break;
    if (kind == 4) s.sack_permitted = true;
    if (kind == 3 && t[i + 1] == 3) s.window_scale = t[i + 2];
    i += t[i + 1];
  }
  return s;
}

// Watches the segments our stack sends (passing them all on).
class SentSegments {
 public:
  explicit SentSegments(testing::DelayLine& line) : line_(line) {
    line.SetFilter([this](std::span<const std::uint8_t> p) {
      if (auto s = ParseTcp4(p)) {
        std::lock_guard l(mu_);
        all_.push_back(*s);
      }
      return false;
    });
  }
  ~SentSegments() { line_.SetFilter(nullptr); }
  std::vector<Segment> Syns() {
    std::lock_guard l(mu_);
    std::vector<Segment> out;
    for (const auto& s : all_) {
      if (s.syn) out.push_back(s);
    }
    return out;
  }
  // The largest window field of the segments after the handshake from `port`.
  std::uint32_t LargestWindow(std::uint16_t port) {
    std::lock_guard l(mu_);
    std::uint32_t w = 0;
    for (const auto& s : all_) {
      if (!s.syn && s.src_port == port) w = std::max(w, s.window);
    }
    return w;
  }

 private:
  testing::DelayLine& line_;
  std::mutex mu_;
  std::vector<Segment> all_;
};

tcp_info LinuxTcpInfo(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info;
}

// A window that keeps 50 MB/s flowing over a 200 ms round trip.
constexpr std::uint32_t kLongFatWindow = 50'000'000 / 5;

TEST_F(NetnsTest, HandshakesOfferSackAndAWindowForLongFatPaths) {
  SentSegments sent(env().from_stack());
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  ASSERT_GE(lfd, 0);
  auto listener = env().net().ListenTCPAddrPort(io_.executor(), asio::ip::address_v4(), 8083);
  ASSERT_TRUE(listener.ok());

  // Each way round, the Linux end reads one byte from us and reports what it agreed with our
  // stack; the segments after the handshake carry our scaled window.
  auto linux_accepts = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    char c;
    recv(fd, &c, 1, 0);
    auto info = LinuxTcpInfo(fd);
    close(fd);
    return info;
  });
  io_.Run([&]() -> asio::awaitable<void> {
    auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
    if (err) throw std::runtime_error(err.Message());
    co_await asio::async_write(s, asio::buffer("x", 1), use_awaitable);
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));  // until closed
  });
  auto linux_connects = std::async(std::launch::async, [&] {
    int fd = env().LinuxConnect(8083);
    char c;
    recv(fd, &c, 1, 0);
    auto info = LinuxTcpInfo(fd);
    close(fd);
    return info;
  });
  io_.Run([&]() -> asio::awaitable<void> {
    auto s = co_await listener->async_accept(use_awaitable);
    co_await asio::async_write(s, asio::buffer("x", 1), use_awaitable);
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));
  });

  auto syns = sent.Syns();  // our SYN, then our SYN-ACK
  ASSERT_EQ(syns.size(), 2u);
  int k = 0;
  for (const tcp_info& info : {linux_accepts.get(), linux_connects.get()}) {
    SCOPED_TRACE(k == 0 ? "we dial" : "Linux dials");
    EXPECT_TRUE(syns[k].sack_permitted);
    ASSERT_GE(syns[k].window_scale, 0);
    EXPECT_NE(info.tcpi_options & TCPI_OPT_SACK, 0);
    EXPECT_NE(info.tcpi_options & TCPI_OPT_WSCALE, 0);
    EXPECT_EQ(info.tcpi_snd_wscale, syns[k].window_scale);
    EXPECT_GE(std::uint64_t{sent.LargestWindow(syns[k].src_port)} << syns[k].window_scale,
              kLongFatWindow);
    ++k;
  }
  close(lfd);
}

TEST_F(NetnsTest, TransferUnderTwoPercentLossEachWayArrivesIntact) {
  constexpr std::size_t kBytes = 3'000'000;
  Impair({.a_to_b = {5ms, 0.02}, .b_to_a = {5ms, 0.02}, .seed = 17});
  DialAndExchange(21, 22, kBytes);
  EXPECT_GT(env().from_stack().dropped(), 0u);
  EXPECT_GT(env().to_stack().dropped(), 0u);
}

// A keystroke whose only segment is lost has no later segments to trigger a fast retransmit: the
// retransmission timer alone brings it back. The check counts the ticks of lwIP's timer between
// the loss and the retransmission rather than wall-clock time, so a slow machine cannot fail it.
TEST_F(NetnsTest, LostKeystrokeReturnsOnTheRetransmissionTimerWithinRttPlus200ms) {
  Impair({.a_to_b = {25ms, 0}, .b_to_a = {25ms, 0}});
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  ASSERT_GE(lfd, 0);
  auto echo = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    char buf[64];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) send(fd, buf, static_cast<std::size_t>(r), 0);
    close(fd);
  });

  std::mutex mu;
  bool armed = false;
  std::optional<std::uint32_t> lost_seq, lost_at, resent_at;
  env().from_stack().SetFilter([&](std::span<const std::uint8_t> p) {
    auto s = ParseTcp4(p);
    if (!s || s->payload == 0) return false;
    std::lock_guard l(mu);
    if (armed && !lost_seq) {
      lost_seq = s->seq;
      lost_at = lwip::TcpTimerTicks();
      return true;
    }
    if (lost_seq && s->seq == *lost_seq && !resent_at) resent_at = lwip::TcpTimerTicks();
    return false;
  });

  lwip::TcpInfo before;
  std::uint32_t ticks_over_round_trips = 0;
  std::vector<std::chrono::steady_clock::duration> rtts;
  auto got = io_.Run([&]() -> asio::awaitable<std::string> {
    const std::uint32_t ticks_at_dial = lwip::TcpTimerTicks();
    auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
    if (err) throw std::runtime_error(err.Message());
    char c;
    for (int i = 0; i < 30; ++i) {  // round trips, for the stack's estimate of the round-trip time
      const auto sent = std::chrono::steady_clock::now();
      co_await asio::async_write(s, asio::buffer("k", 1), use_awaitable);
      co_await asio::async_read(s, asio::buffer(&c, 1), use_awaitable);
      rtts.push_back(std::chrono::steady_clock::now() - sent);
    }
    before = s.info();
    ticks_over_round_trips = lwip::TcpTimerTicks() - ticks_at_dial;
    {
      std::lock_guard l(mu);
      armed = true;
    }
    co_await asio::async_write(s, asio::buffer("!", 1), use_awaitable);
    co_await asio::async_read(s, asio::buffer(&c, 1), use_awaitable);
    s.close();
    co_return std::string(1, c);
  });
  echo.get();
  close(lfd);
  env().from_stack().SetFilter(nullptr);

  EXPECT_EQ(got, "!");
  // The timer ran from the first connection on (in a process of its own, as CTest runs each test,
  // it is the first): the link's delay makes the 30 round trips last at least 1.5 s, 37 ticks,
  // and the timer catches up on ticks it was late for. It once waited for an unrelated timer, up
  // to a second, before its first tick (17 ticks).
  const std::uint32_t tick = lwip::TcpTimerIntervalMs();
  EXPECT_GE(ticks_over_round_trips, 30 * 50 / tick * 2 / 3);
  std::lock_guard l(mu);
  ASSERT_TRUE(lost_seq && resent_at);
  const std::uint32_t waited = (*resent_at - *lost_at) * tick;
  // Resent when the timeout in force ran out (one tick of slack for where in a tick it started).
  EXPECT_LE(waited, before.rto_ms + tick) << "rto " << before.rto_ms << " ms";
  // That timeout is the measured round trip plus a deviation term, which on a steady path is the
  // stack's floor, no more than 200 ms. Round trips that varied (this machine's load delaying the
  // echo) rightly widen it (RFC 6298), so the bound is checked when the round trips the test timed
  // stayed within half a tick of each other. The last 15 are what the estimate still remembers
  // (each sample moves the deviation term by a quarter).
  EXPECT_GT(before.srtt_ms, 0u);
  const auto [fastest, slowest] = std::minmax_element(rtts.end() - 15, rtts.end());
  if (*slowest - *fastest <= std::chrono::milliseconds(tick / 2)) {
    EXPECT_LE(before.rtt_deviation_ms, 200u) << "srtt " << before.srtt_ms << " ms";
  } else {
    std::cout << "round trips varied by "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*slowest - *fastest).count()
              << " ms: the 200 ms bound is not checked on this run\n";
  }
}

TEST_F(NetnsTest, ConnectionsInARowGetUnrelatedSequenceNumbersAndPorts) {
  SentSegments sent(env().from_stack());
  std::uint16_t port = 0;
  int lfd = env().LinuxListen(&port);
  ASSERT_GE(lfd, 0);
  constexpr int kConns = 4;
  auto linux_side = std::async(std::launch::async, [&] {
    for (int i = 0; i < kConns; ++i) close(accept(lfd, nullptr, nullptr));
  });
  io_.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kConns; ++i) {
      auto [err, s] = co_await Dial(env().net(), io_.executor(), port);
      if (err) throw std::runtime_error(err.Message());
      s.close();
    }
  });
  linux_side.get();
  close(lfd);

  auto syns = sent.Syns();
  ASSERT_EQ(syns.size(), std::size_t{kConns});
  // A counter or a clock moves little between connections made one after the other; numbers
  // drawn at random land within 2^24 of each other for all three pairs with odds of 2^-21.
  auto close_by = [](std::uint32_t a, std::uint32_t b, std::uint32_t within) {
    return static_cast<std::uint32_t>(a - b) < within || static_cast<std::uint32_t>(b - a) < within;
  };
  int seq_close = 0, port_close = 0;
  for (int i = 1; i < kConns; ++i) {
    seq_close += close_by(syns[i].seq, syns[i - 1].seq, 1u << 24);
    port_close += close_by(syns[i].src_port, syns[i - 1].src_port, 64);
  }
  EXPECT_LT(seq_close, kConns - 1);
  // Ports come from 16,384: all three pairs within 64 of each other happen with odds of 2^-21.
  EXPECT_LT(port_close, kConns - 1);
}

}  // namespace
}  // namespace velmor::netstack
