/*
 * Checks the disco and STUN codecs on their own, then STUN discovery through a live bind on
 * loopback. Discovery sends its requests on the bind's UDP socket and gets answers only while
 * something runs that socket's receive function, so most discovery tests start a reader thread
 * first. Servers range from a scripted one, which ignores requests or answers with a foreign id,
 * to a silent socket and a real coturn process. Several timings depend on the resend schedule of
 * 0, 250 and 750 ms.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "udp_peer.h"
#include "wg/disco.h"
#include "wg/dual_bind.h"
#include "wg/stun.h"

// POSIX leaves this declaration to the program; it hands our environment to the spawned server.
extern char** environ;

namespace velmor::wg {
namespace {

using namespace std::chrono_literals;
using testing::UdpPeer;

TEST(Disco, DecodeChecksLengthThenMagic) {
  // Eight different bytes, so a swapped byte order cannot go unnoticed: the id is big-endian in
  // bytes 5 to 12.
  disco::Message m{disco::kTypePing, 0x0102030405060708ull, {}};
  for (int i = 0; i < 32; ++i) m.Key[i] = static_cast<std::uint8_t>(i + 100);
  auto wire = disco::Encode(m);
  EXPECT_EQ(wire[5], 0x01);
  EXPECT_EQ(wire[12], 0x08);

  std::vector<std::uint8_t> long_one(wire.begin(), wire.end());
  long_one.resize(60, 0xEE);  // trailing bytes are ignored
  auto got = disco::Decode(long_one);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Type, disco::kTypePing);
  EXPECT_EQ(got->TxID, 0x0102030405060708ull);
  EXPECT_EQ(got->Key, m.Key);

  // One byte less than the full 45: magic, type, id and the 32-byte key.
  EXPECT_TRUE(disco::Decode(std::span(wire).first(44)).error().Is(disco::ErrTooShort));
  std::vector<std::uint8_t> short_bad(10, 0);  // too short wins over bad magic
  EXPECT_TRUE(disco::Decode(short_bad).error().Is(disco::ErrTooShort));
  auto bad = wire;
  bad[3] = 0x01;
  EXPECT_EQ(disco::Decode(bad).error().Message(), "disco: bad magic");
}

TEST(Stun, CodecReadsXorMappedAddressAndRejectsMalformedMessages) {
  const stun::TxID tx = *stun::NewTxID();
  auto req = stun::BindingRequest(tx);
  // A header with no attributes, which is also the smallest size LooksLikeSTUN accepts.
  ASSERT_EQ(req.size(), 20u);
  EXPECT_EQ(req[0], 0x00);
  EXPECT_EQ(req[1], 0x01);
  EXPECT_TRUE(stun::LooksLikeSTUN(req));
  EXPECT_FALSE(stun::LooksLikeSTUN(std::span(req).first(19)));

  // Both families are needed: an IPv4 address is XORed with the cookie alone, an IPv6 address also
  // with the transaction id.
  for (const char* text : {"203.0.113.5:41641", "[2001:db8::7]:3478"}) {
    const auto mapped = *wireguard::AddrPort::Parse(text);
    auto answer = stun::BindingSuccess(tx, mapped);
    auto msg = stun::Parse(answer);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    EXPECT_EQ(msg->tx, tx);
    auto got = stun::XorMappedAddress(*msg);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ToString(), text);
  }

  auto no_attr = stun::Parse(req);
  ASSERT_TRUE(no_attr.ok());
  EXPECT_EQ(stun::XorMappedAddress(*no_attr).error().Message(), "attribute not found");

  auto good = stun::BindingSuccess(tx, *wireguard::AddrPort::Parse("1.2.3.4:5"));
  auto truncated = good;
  truncated.resize(truncated.size() - 4);
  // Byte 3 is the low byte of the length field. Lowering it with the size lets the message pass
  // the overall length check, so only the attribute's own length can expose the cut.
  truncated[3] -= 4;  // length still consistent, attribute cut short
  EXPECT_FALSE(stun::Parse(truncated).ok());
  auto wrong_len = good;
  // The header now claims four bytes more than there are.
  wrong_len[3] += 4;
  EXPECT_FALSE(stun::Parse(wrong_len).ok());
  auto high_bits = good;
  // The top two bits of a STUN message are zero; they tell it apart from other protocols on the
  // same port.
  high_bits[0] |= 0x80;
  EXPECT_FALSE(stun::Parse(high_bits).ok());
  auto bad_family = good;
  // Skips the 20-byte header, the 4-byte attribute header and one reserved byte to reach the
  // address family. Parse does not look inside attributes, so this message parses and fails only
  // when the address is read.
  bad_family[20 + 4 + 1] = 7;
  EXPECT_FALSE(stun::XorMappedAddress(*stun::Parse(bad_family)).ok());
}

// An open bind with a running UDP reader. Without the reader nobody would take STUN answers off
// the socket and every discovery would time out. `delivered` counts what got past the diversion;
// it is atomic because the reader writes it while tests read it.
struct OpenBind {
  std::shared_ptr<DualBind> bind = std::make_shared<DualBind>();
  wireguard::OpenedBind opened;
  std::thread udp_reader;
  std::atomic<int> delivered{0};

  OpenBind() {
    auto o = bind->Open(0);
    EXPECT_TRUE(o.ok());
    opened = *o;
    // The engine's UDP receive loop; STUN answers are diverted inside it.
    udp_reader = std::thread([this] {
      std::vector<std::uint8_t> buf(2000);
      std::span<std::uint8_t> bufs[1] = {buf};
      std::size_t sizes[1];
      wireguard::EndpointPtr eps[1];
      while (opened.receivers[0](bufs, sizes, eps).ok()) ++delivered;
    });
  }
  ~OpenBind() {
    (void)bind->Close();
    // Close, just above, makes the receive fail and so ends the loop. Joining first would wait
    // forever, and destroying a thread still joinable would terminate the program.
    udp_reader.join();
  }
};

// Answers Binding requests from the bind's socket: drop the first `ignore`, then answer with a
// wrong transaction id first and the right one after it.
void FakeStunServer(UdpPeer& server, int ignore, std::vector<std::chrono::steady_clock::time_point>* arrivals,
                    std::chrono::milliseconds run_for) {
  // The time limit lets the test join this thread even when too few requests arrive.
  const auto until = std::chrono::steady_clock::now() + run_for;
  while (std::chrono::steady_clock::now() < until) {
    auto d = server.Recv(50ms);
    if (!d) continue;
    // Noted before the ignore check, so ignored requests are in the list as well.
    if (arrivals) arrivals->push_back(std::chrono::steady_clock::now());
    // With ignore = 2 the first two requests see 2 and 1 and are skipped; the third sees 0 and is
    // answered.
    if (ignore-- > 0) continue;
    auto msg = stun::Parse(d->data);
    if (!msg.ok()) continue;
    stun::TxID other = msg->tx;
    // One flipped bit makes a well-formed answer to a request nobody sent. It goes out first with
    // its own address, so accepting it would change the discovered endpoint.
    other[0] ^= 1;
    server.SendTo(d->from_port, stun::BindingSuccess(other, *wireguard::AddrPort::Parse("198.51.100.1:1")));
    server.SendTo(d->from_port, stun::BindingSuccess(msg->tx, *wireguard::AddrPort::Parse("198.51.100.2:2")));
    return;
  }
}

TEST(StunDiscovery, ResendsUntilAnsweredAndIgnoresForeignTransactions) {
  OpenBind b;
  UdpPeer server;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // std::thread copies its arguments, so the server socket has to be passed through std::ref.
  std::thread srv(FakeStunServer, std::ref(server), 2, &arrivals, 3000ms);
  const auto started = std::chrono::steady_clock::now();
  auto got = b.bind->DiscoverSTUNEndpoint(base::Context::Background(), "127.0.0.1:" + std::to_string(server.Port()));
  // The server thread fills `arrivals` without a lock; the vector may be read only after this
  // join.
  srv.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "198.51.100.2:2");
  ASSERT_EQ(arrivals.size(), 3u);
  // Resends after 250 ms and then 500 ms more. Counted from the start: an arrival is noted late
  // when the server's thread runs late, never early, so gaps between arrivals could shrink.
  EXPECT_GE(arrivals[1] - started, 250ms);
  // 250 ms + 500 ms: the wait doubles after each request.
  EXPECT_GE(arrivals[2] - started, 750ms);
  EXPECT_EQ(b.delivered.load(), 0) << "STUN answers never reach the engine";
}

TEST(StunDiscovery, TimesOutAtTheTokenDeadlineAndEndsOnCloseOrCancel) {
  UdpPeer silent;
  const std::string server = "127.0.0.1:" + std::to_string(silent.Port());
  {
    OpenBind b;
    // 1.2 s ends between the third request at 0.75 s and the fourth at 1.75 s, leaving a margin on
    // both sides for a slow machine.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 1200ms);
    auto got = b.bind->DiscoverSTUNEndpoint(ctx, server);
    EXPECT_EQ(got.error().Message(), "wg.DualBind: STUN discovery timed out");
    // Nothing has read this socket so far, so the requests are still queued and can be counted
    // afterwards without a server thread.
    int requests = 0;
    while (silent.Recv(0ms)) ++requests;
    EXPECT_EQ(requests, 3) << "sent at 0, 250 and 750 ms; the next would be at 1.75 s";
  }
  {
    OpenBind b;
    auto fut = std::async(std::launch::async, [&] {
      return b.bind->DiscoverSTUNEndpoint(base::Context::Background(), server).error();
    });
    // Lets the discovery send and begin waiting, so that Close interrupts it midway.
    std::this_thread::sleep_for(100ms);
    (void)b.bind->Close();
    EXPECT_TRUE(fut.get().Is(ErrClosed));
  }
  {
    OpenBind b;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto fut = std::async(std::launch::async, [&] { return b.bind->DiscoverSTUNEndpoint(ctx, server).error(); });
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
    // Cancelling gives the context's own error, distinct from the timeout text and from ErrClosed
    // above.
    EXPECT_TRUE(fut.get().Is(base::ErrCanceled));
  }
  DualBind never_opened;
  EXPECT_EQ(never_opened.DiscoverSTUNEndpoint(base::Context::Background(), server).error().Message(),
            "wg.DualBind: UDP socket not open");
  OpenBind b;
  EXPECT_EQ(b.bind->DiscoverSTUNEndpoint(base::Context::Background(), "no-port").error().Message(),
            "resolve \"no-port\": address no-port: missing port in address");
}

TEST(StunDiscovery, ConcurrentDiscoveriesRunOneAfterTheOther) {
  OpenBind b;
  UdpPeer server;
  // A plain bool written by the server thread, so it is read only after srv.join().
  bool second_waited = false;
  std::thread srv([&] {
    for (int i = 0; i < 2; ++i) {
      auto d = server.Recv(2000ms);
      if (!d) return;
      if (i == 0) {
        // 150 ms is under the 250 ms of the first resend, so anything that arrives in this pause
        // has to come from the other discovery.
        std::this_thread::sleep_for(150ms);  // before the first resend
        second_waited = !server.Recv(0ms).has_value();
      }
      auto msg = stun::Parse(d->data);
      // Answering the first request is what frees the second discovery to send its own, which the
      // next turn of the loop receives.
      server.SendTo(d->from_port, stun::BindingSuccess(msg->tx, *wireguard::AddrPort::Parse("198.51.100.3:3")));
    }
  });
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  auto discover = [&] { return b.bind->DiscoverSTUNEndpoint(base::Context::Background(), addr); };
  auto first = std::async(std::launch::async, discover);
  auto second = std::async(std::launch::async, discover);
  auto r1 = first.get(), r2 = second.get();
  srv.join();
  EXPECT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_TRUE(second_waited) << "the second request was sent while the first discovery was still waiting";
}

// A real RFC 5389 server: coturn in STUN-only mode on loopback, started and stopped by PID.
class Coturn {
 public:
  // The process id in the directory name keeps test runs going on at the same time from sharing
  // files.
  explicit Coturn(std::uint16_t port) : dir_(std::filesystem::temp_directory_path() / ("wgdata-coturn-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string port_arg = "--listening-port=" + std::to_string(port);
    const std::string db = "--userdb=" + (dir_ / "turndb").string();
    const std::string pid = "--pidfile=" + (dir_ / "turn.pid").string();
    const std::string log = "--log-file=" + (dir_ / "turn.log").string();
    std::vector<std::string> args = {"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1", port_arg,
                                     "--no-cli", "--no-tls", "--no-dtls", "--simple-log", log, pid, db,
                                     "--no-software-attribute"};
    // These pointers lead into the strings of `args`, which must not change until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number and may leave the pid unset on failure. The -1 marks
    // that nothing was started, and the destructor must never pass it to kill, where it would
    // address every process we may signal.
    if (posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waiting for the process reaps it and makes sure it has stopped using the directory before that
  // is removed.
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The error_code overload does not throw on a filesystem error, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // True once the process was spawned; it may not be listening yet, so the test still has to poll
  // it.
  bool Started() const { return pid_ > 0; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST(StunDiscovery, LearnsTheMappedEndpointFromARealStunServer) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  std::uint16_t port;
  { UdpPeer probe; port = probe.Port(); }  // a port that was free a moment ago
  Coturn coturn(port);
  ASSERT_TRUE(coturn.Started());

  // Wait until the server answers at all.
  UdpPeer client;
  bool up = false;
  // Up to 300 tries of 100 ms each, about 30 s at most.
  for (int i = 0; i < 300 && !up; ++i) {  // coturn takes a few seconds to start on a busy machine
    client.SendTo(port, stun::BindingRequest(*stun::NewTxID()));
    up = client.Recv(100ms).has_value();
  }
  ASSERT_TRUE(up) << "coturn did not answer";

  // Opened only once the server is up. The probe requests came from `client`, so their late
  // answers go there and cannot disturb this bind.
  OpenBind b;
  auto got = b.bind->DiscoverSTUNEndpoint(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Loopback has no address translation, so the server sees the bind's own port. This also proves
  // that the request left through the WireGuard socket and not a separate one.
  EXPECT_EQ(*got, "127.0.0.1:" + std::to_string(b.opened.port));
  EXPECT_EQ(b.delivered.load(), 0);
}

}  // namespace
}  // namespace velmor::wg
