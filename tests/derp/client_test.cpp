#include "derp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "derp/metrics.h"
#include "derp/register.h"
#include "helpers.h"
#include "relay.h"

namespace velmor::derp {
namespace {

using testing::Eventually;
using testing::ScriptedRelay;
using testbed::Relay;
using testbed::RelayOptions;

struct Keys {
  crypto::PrivateKey priv = *crypto::GenerateKey();
  crypto::PublicKey pub = priv.Public();
};

std::shared_ptr<Client> MustDial(const std::string& addr, const Keys& k, std::vector<DialOption> opts = {},
                                 const std::string& region = "", const TlsConfig* tls = nullptr) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto c = Client::DialWithPoP(ctx, addr, tls, tls != nullptr, region, k.pub, k.priv, std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

RelayOptions Opts(std::string region, std::shared_ptr<SSL_CTX> tls = nullptr) {
  RelayOptions o;
  o.region = std::move(region);
  o.tls = std::move(tls);
  return o;
}

Bytes Disco(std::uint8_t tag) { return Bytes{0xFF, 0x00, 0xFF, 0x00, tag}; }

TEST(Client, RelaysDatagramsBothWays) {
  auto relay = Relay::Start("127.0.0.1:0", Opts("fra"));
  ASSERT_TRUE(relay);
  Keys a, b;
  auto ca = MustDial((*relay)->Addr(), a, {}, "fra");
  auto cb = MustDial((*relay)->Addr(), b, {}, "fra");
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE(Eventually([&] { return (*relay)->Clients() == 2; }));

  ASSERT_FALSE(ca->Send(b.pub.bytes, Bytes{1, 2, 3}));
  auto m = cb->Recv()->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SrcKey, a.pub.bytes);  // the relay names the sender
  EXPECT_EQ(m->Payload, (Bytes{1, 2, 3}));

  Bytes big(kMaxSendDatagram, 0x5A);
  ASSERT_FALSE(cb->Send(a.pub.bytes, big));
  auto back = ca->Recv()->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SrcKey, b.pub.bytes);
  EXPECT_EQ(back->Payload, big);

  // An oversized datagram is refused without costing the connection.
  EXPECT_EQ(ca->Send(b.pub.bytes, Bytes(kMaxSendDatagram + 1)).Message(), "derp: payload too large for SEND (65504)");
  EXPECT_TRUE(ca->Connected());
  EXPECT_FALSE(ca->Ping());
}

TEST(Client, DiscoRoutingAndQueueLimits) {
  auto relay = Relay::Start("127.0.0.1:0", {});
  ASSERT_TRUE(relay);
  Keys a, b;
  auto ca = MustDial((*relay)->Addr(), a);
  auto cb = MustDial((*relay)->Addr(), b);
  ASSERT_TRUE(Eventually([&] { return (*relay)->Clients() == 2; }));

  // Without disco enabled a disco datagram is dropped and never reaches the data queue.
  EXPECT_EQ(cb->DiscoRecv(), nullptr);
  ASSERT_FALSE(ca->Send(b.pub.bytes, Disco(1)));
  ASSERT_FALSE(ca->Send(b.pub.bytes, Bytes{9}));
  auto m = cb->Recv()->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, Bytes{9});

  cb->EnableDisco();
  auto disco = cb->DiscoRecv();
  cb->EnableDisco();  // idempotent
  EXPECT_EQ(cb->DiscoRecv(), disco);

  // 40 data datagrams, then a disco marker: once the marker is in, all 40 were routed.
  for (std::uint8_t i = 0; i < 40; ++i) ASSERT_FALSE(ca->Send(b.pub.bytes, Bytes{i}));
  ASSERT_FALSE(ca->Send(b.pub.bytes, Disco(0xEE)));
  auto marker = disco->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Src, a.pub.bytes);
  EXPECT_EQ(marker->Payload, Disco(0xEE));
  EXPECT_EQ(cb->Recv()->Size(), kRecvQueueCap);
  for (std::uint8_t i = 0; i < kRecvQueueCap; ++i) EXPECT_EQ(cb->Recv()->TryPop()->Payload, Bytes{i});

  // 70 disco datagrams, then a data marker: 64 wait, the rest were dropped.
  for (std::uint8_t i = 0; i < 70; ++i) ASSERT_FALSE(ca->Send(b.pub.bytes, Disco(i)));
  ASSERT_FALSE(ca->Send(b.pub.bytes, Bytes{0xAA}));
  ASSERT_TRUE(cb->Recv()->PopFor(std::chrono::seconds(5)));
  EXPECT_EQ(disco->Size(), kDiscoQueueCap);
  EXPECT_EQ(disco->TryPop()->Payload, Disco(0));
}

TEST(Client, CloseEndsEverything) {
  auto relay = Relay::Start("127.0.0.1:0", {});
  ASSERT_TRUE(relay);
  Keys a;
  auto c = MustDial((*relay)->Addr(), a);
  ASSERT_TRUE(c);
  auto recv = c->Recv();
  EXPECT_FALSE(c->Done().Done());
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(c->Done().Done());
  EXPECT_FALSE(c->Connected());
  EXPECT_TRUE(c->Send(a.pub.bytes, Bytes{1}).Is(ErrNotConnected));
  EXPECT_TRUE(c->Send(a.pub.bytes, Bytes(kMaxSendDatagram + 1)).Is(ErrNotConnected));  // before the size check
  EXPECT_EQ(c->Ping().Message(), "derp: client not connected");
  EXPECT_TRUE(Eventually([&] { return recv->Exhausted(); }));
  EXPECT_TRUE(Eventually([&] { return (*relay)->Clients() == 0; }));
}

TEST(Client, RelayCloseRedialsAtOnce) {
  base::LogCapture logs;
  auto relay = Relay::Start("127.0.0.1:0", {});
  ASSERT_TRUE(relay);
  Keys a, b;
  auto ca = MustDial((*relay)->Addr(), a);
  ASSERT_TRUE(ca);
  EXPECT_TRUE(logs.Contains("derp: connected to " + (*relay)->Addr()));
  (*relay)->DisconnectAll();
  ASSERT_TRUE(Eventually([&] { return logs.Contains("derp: reconnected to " + (*relay)->Addr()); }));
  EXPECT_FALSE(logs.Contains("redial"));
  // The new connection carries traffic.
  auto cb = MustDial((*relay)->Addr(), b);
  ASSERT_TRUE(Eventually([&] { return ca->Connected() && (*relay)->Clients() == 2; }));
  ASSERT_FALSE(cb->Send(a.pub.bytes, Bytes{7}));
  auto m = ca->Recv()->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, Bytes{7});
}

// Two holders of one key (a copied state directory, an old instance still running): the relay
// keeps the newer registration and drops the other, which redials and is preferred in turn.
// After the first immediate redial, connections that keep ending young back off.
TEST(Client, ConnectionsThatKeepEndingAtOnceBackOff) {
  base::LogCapture logs;
  auto relay = Relay::Start("127.0.0.1:0", {});
  ASSERT_TRUE(relay);
  Keys k;
  auto first = MustDial((*relay)->Addr(), k);
  ASSERT_TRUE(first);
  auto second = MustDial((*relay)->Addr(), k);
  ASSERT_TRUE(second);
  std::this_thread::sleep_for(2s);
  int reconnects = 0;
  for (const auto& l : logs.Lines()) reconnects += l.find("derp: reconnected to ") != std::string::npos;
  EXPECT_GE(reconnects, 1);
  EXPECT_LE(reconnects, 12) << "a redial loop";  // back-off from 0.5 s: a few each in 2 s
  EXPECT_TRUE(logs.Contains("derp: connection to " + (*relay)->Addr() + " ended at once again (retry in 500ms)"));
}

TEST(Client, RedialBackoffAndRegionAlarms) {
  base::LogCapture logs;
  auto timers = std::make_shared<FakeTimers>();
  auto relay = Relay::Start("127.0.0.1:0", Opts("a"));
  ASSERT_TRUE(relay);
  std::string addr = (*relay)->Addr();
  std::uint16_t port = (*relay)->Port();
  Keys k;
  auto c = MustDial(addr, k, {WithTimers(timers)}, "a");
  ASSERT_TRUE(c);
  std::atomic<int> mismatches{0}, resolved{0};
  c->SetRegionMismatchAlarm([&](const base::Error& e) { mismatches += e.Is(ErrRegionMismatch); },
                            [&] { ++resolved; });

  auto count_delay = [&](const std::string& d) {
    int n = 0;
    for (auto& l : logs.Lines()) n += l.find("(retry in " + d + ")") != std::string::npos;
    return n;
  };
  relay->reset();  // the relay goes away: redials fail with a doubling delay
  for (auto d : {500ms, 1000ms, 2000ms}) {
    ASSERT_TRUE(Eventually([&] { return timers->SleepersFor(d) == 1; })) << d.count();
    timers->Advance(d);
  }
  ASSERT_TRUE(Eventually([&] { return timers->SleepersFor(4s) == 1; }));
  EXPECT_EQ(count_delay("500ms"), 1);
  EXPECT_EQ(count_delay("1s"), 1);
  EXPECT_EQ(count_delay("2s"), 1);
  EXPECT_EQ(count_delay("4s"), 1);
  EXPECT_TRUE(logs.Contains("derp: redial " + addr + " failed: derp dial: dial tcp " + addr));

  // It comes back reporting another region: the alarm runs and the back-off goes on.
  relay = Relay::Start("127.0.0.1:" + std::to_string(port), Opts("b"));
  ASSERT_TRUE(relay);
  timers->Advance(4s);
  ASSERT_TRUE(Eventually([&] { return mismatches == 1 && timers->SleepersFor(8s) == 1; }));
  EXPECT_TRUE(logs.Contains("expecting region \"a\" but relay reports \"b\" (retry in 8s)"));
  EXPECT_EQ(resolved, 0);

  // The right region again: the resolved alarm runs and the delay starts over.
  relay->reset();
  relay = Relay::Start("127.0.0.1:" + std::to_string(port), Opts("a"));
  ASSERT_TRUE(relay);
  timers->Advance(8s);
  ASSERT_TRUE(Eventually([&] { return resolved == 1 && c->Connected(); }));
  EXPECT_EQ(mismatches, 1);
  relay->reset();
  ASSERT_TRUE(Eventually([&] { return count_delay("500ms") == 2; }));
  EXPECT_EQ(count_delay("1s"), 1);
}

TEST(Client, CloseInterruptsASlowRedial) {
  // The first connection registers and is then closed by the relay; the redial meets silence.
  ScriptedRelay relay([](Conn& c, int index) {
    if (!DecodeFrame(c)) return;
    if (index == 0) {
      (void)EncodeFrame(c, REGISTER_ACK, {});
      c.Close();
      return;
    }
    while (DecodeFrame(c)) {
    }
  });
  Keys k;
  auto c = MustDial(relay.Addr(), k);
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return relay.accepted == 2; }));
  std::atomic<bool> gone{false};
  std::thread closer([&] {
    c.reset();  // Close and join, while the redial waits for an answer that never comes
    gone = true;
  });
  EXPECT_TRUE(Eventually([&] { return gone.load(); }));  // well before the 20 s redial bound
  closer.join();
}

// A relay that acknowledges at once, then never writes unless told to: answers to ECHO follow
// `mode` (0 none, 1 reply, 2 busy, 3 a RECV frame instead).
struct SilentRelay {
  std::atomic<int> mode{0};
  std::atomic<int> echoes{0};
  ScriptedRelay relay{[this](Conn& c, int) {
    if (!DecodeFrame(c)) return;
    (void)EncodeFrame(c, REGISTER_ACK, {});
    while (auto f = DecodeFrame(c)) {
      if (f->type != ECHO) continue;
      int m = mode;
      if (m == 1) (void)EncodeFrame(c, ECHO_REPLY, f->payload);
      if (m == 2) (void)EncodeFrame(c, ECHO_BUSY, f->payload);
      if (m == 3) (void)EncodeFrame(c, RECV, Bytes(40, 1));
      ++echoes;
    }
  }};
};

TEST(Client, SilenceMakesTheConnectionDead) {
  SilentRelay silent;
  auto timers = std::make_shared<FakeTimers>();
  Keys k;
  Tuning t;
  t.EchoInterval = std::chrono::hours(1);
  auto c = MustDial(silent.relay.Addr(), k, {WithTimers(timers), WithTuning(t)});
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return timers->SleepersFor(5s) == 1; }));
  timers->Advance(15s);
  EXPECT_TRUE(c->Connected());  // exactly 15 s of silence is still alive
  timers->Advance(1s);
  EXPECT_FALSE(c->Connected());  // reported before the keepalive task drops the stream
  timers->Advance(4s);           // the next keepalive tick
  ASSERT_TRUE(Eventually([&] { return silent.relay.accepted == 2; }));  // dropped and redialled
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
}

TEST(Client, SilenceIgnoredWithoutDeadAfter) {
  SilentRelay silent;
  auto timers = std::make_shared<FakeTimers>();
  Keys k;
  Tuning t;
  t.DeadAfter = 0s;
  t.EchoInterval = std::chrono::hours(1);
  auto c = MustDial(silent.relay.Addr(), k, {WithTimers(timers), WithTuning(t)});
  ASSERT_TRUE(c);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(Eventually([&] { return timers->SleepersFor(5s) == 1; }));
    timers->Advance(5s);
  }
  ASSERT_TRUE(Eventually([&] { return timers->SleepersFor(5s) == 1; }));
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(silent.relay.accepted, 1);
}

// Drives one echo cycle: interval, probe, answer wait, check.
void EchoCycle(FakeTimers& timers, SilentRelay& relay, const std::function<bool()>& answered = {}) {
  ASSERT_TRUE(Eventually([&] { return timers.SleepersFor(10s) == 1; }));
  int before = relay.echoes;
  timers.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return relay.echoes == before + 1 && timers.SleepersFor(2s) == 1; }));
  if (answered) {
    ASSERT_TRUE(Eventually(answered));
  }
  timers.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return timers.SleepersFor(10s) == 1; }));
}

TEST(Client, EchoStallDetection) {
  SilentRelay relay;
  auto timers = std::make_shared<FakeTimers>();
  Keys k;
  Tuning t;
  t.DeadAfter = 0s;
  auto c = MustDial(relay.relay.Addr(), k, {WithTimers(timers), WithTuning(t)});
  ASSERT_TRUE(c);
  c->SetLivenessTuning(std::chrono::hours(1), 0s);

  // A relay that never answers: never "stalled", whatever the window.
  EchoCycle(*timers, relay);
  EchoCycle(*timers, relay);
  EchoCycle(*timers, relay);
  EXPECT_FALSE(c->DataPathStalled(0s));

  relay.mode = 1;  // one reply...
  EchoCycle(*timers, relay, [&] { return c->EverReplied(); });
  relay.mode = 0;  // ...then silence, except one cycle with data arriving in time
  EchoCycle(*timers, relay);
  EchoCycle(*timers, relay);
  relay.mode = 3;
  EchoCycle(*timers, relay, [&] { return c->Recv()->Size() == 1; });
  relay.mode = 0;
  EXPECT_FALSE(c->DataPathStalled(1s));  // two unanswered probes only
  EchoCycle(*timers, relay);
  // 96 s after connecting, three unanswered probes in a row, the last reply at 46 s.
  EXPECT_TRUE(c->DataPathStalled(49s));
  EXPECT_FALSE(c->DataPathStalled(50s));
  EXPECT_FALSE(c->RelayCongested(1h));
}

TEST(Client, BusyAnswers) {
  SilentRelay relay;
  relay.mode = 2;
  auto timers = std::make_shared<FakeTimers>();
  Keys k;
  Tuning t;
  t.DeadAfter = 0s;
  auto c = MustDial(relay.relay.Addr(), k, {WithTimers(timers), WithTuning(t)});
  ASSERT_TRUE(c);
  c->SetLivenessTuning(std::chrono::hours(1), 0s);
  EchoCycle(*timers, relay, [&] { return c->RelayCongested(1s); });
  EXPECT_FALSE(c->EverReplied());
  EXPECT_TRUE(c->RelayCongested(3s));   // the busy answer came 2 s ago
  EXPECT_FALSE(c->RelayCongested(2s));
  EXPECT_FALSE(c->DataPathStalled(0s));  // a busy answer is an answer
}

// Senders on several threads share one stream (a sender that finds a write in progress has its
// frame written along with it): every datagram arrives once, whole, and in each sender's order.
TEST(Client, ConcurrentSendersKeepFramesIntactAndOrdered) {
  RelayOptions opts;
  opts.queue_len = std::size_t{1} << 20;  // nothing may be dropped on the way to the reader below
  auto relay = Relay::Start("127.0.0.1:0", opts);
  ASSERT_TRUE(relay);
  Keys a, b;
  auto ca = MustDial((*relay)->Addr(), a);
  ASSERT_TRUE(ca);
  // The receiver is a bare registered stream, read frame by frame.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto rx = dialConn(ctx, (*relay)->Addr(), false, nullptr);
  ASSERT_TRUE(rx) << rx.error().Message();
  ASSERT_FALSE(registerOn(**rx, **rx, b.pub.bytes, b.priv, "", (*relay)->Addr()));
  ASSERT_TRUE(Eventually([&] { return (*relay)->Clients() == 2; }));

  constexpr std::uint32_t kSenders = 4, kEach = 1500;
  // Datagram i of sender t: its sender and number, then bytes that depend on both; 8 to ~3000 bytes.
  auto datagram = [](std::uint32_t t, std::uint32_t i) {
    Bytes d(8 + (i * 977 + t * 131) % 3000);
    for (std::size_t j = 8; j < d.size(); ++j) d[j] = std::uint8_t(t * 17 + i * 3 + j);
    std::memcpy(d.data(), &t, 4);
    std::memcpy(d.data() + 4, &i, 4);
    return d;
  };
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        if (auto err = ca->Send(b.pub.bytes, datagram(t, i))) {
          ADD_FAILURE() << err.Message();
          return;
        }
      }
    });
  }
  std::vector<std::uint32_t> next(kSenders, 0);
  for (std::uint32_t n = 0; n < kSenders * kEach; ++n) {
    (*rx)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto f = (*rx)->NextFrame();
    ASSERT_TRUE(f) << f.error().Message() << " after " << n << " datagrams";
    ASSERT_EQ(f->type, RECV);
    ASSERT_GE(f->payload.size(), kKeyLen + 8);
    ASSERT_TRUE(std::equal(a.pub.bytes.begin(), a.pub.bytes.end(), f->payload.begin()));
    auto d = f->payload.subspan(kKeyLen);
    std::uint32_t t, i;
    std::memcpy(&t, d.data(), 4);
    std::memcpy(&i, d.data() + 4, 4);
    ASSERT_LT(t, kSenders);
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ASSERT_TRUE(std::ranges::equal(d, datagram(t, i))) << t << "/" << i;
    ++next[t];
  }
  for (auto& s : senders) s.join();
}

// TLS end to end with a certificate made by the openssl command line for "localhost".
TEST(Client, TlsToRelay) {
  auto dir = std::filesystem::temp_directory_path() / ("derp-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                    "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                    (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command line unavailable";
  auto tls = testbed::LoadServerTLS((dir / "cert.pem").string(), (dir / "key.pem").string());
  ASSERT_TRUE(tls) << tls.error().Message();
  auto relay = Relay::Start("127.0.0.1:0", Opts("t", *tls));
  ASSERT_TRUE(relay);
  std::string addr = "localhost:" + std::to_string((*relay)->Port());

  TlsConfig trust;
  std::ifstream in(dir / "cert.pem");
  trust.RootCAsPEM.assign(std::istreambuf_iterator<char>(in), {});
  trust.UseSystemRoots = false;
  Keys a, b;
  auto ca = MustDial(addr, a, {}, "t", &trust);
  auto cb = MustDial(addr, b, {}, "t", &trust);
  ASSERT_TRUE(ca && cb);
  EXPECT_TRUE(ca->UsesTLS());
  ASSERT_TRUE(Eventually([&] { return (*relay)->Clients() == 2; }));
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(ca->Send(b.pub.bytes, Bytes(1000, std::uint8_t(i))));
  for (int i = 0; i < 30; ++i) {
    auto m = cb->Recv()->PopFor(std::chrono::seconds(5));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Payload, Bytes(1000, std::uint8_t(i)));
  }

  // Without the trust root the handshake fails; a wrong name fails too.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  TlsConfig none;
  none.UseSystemRoots = false;
  auto bad = Client::DialWithPoP(ctx, addr, &none, true, "", a.pub, a.priv);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("derp dial: tls: failed to verify certificate", 0), 0u)
      << bad.error().Message();
  TlsConfig wrong_name = trust;
  wrong_name.ServerName = "other.example";
  bad = Client::DialWithPoP(ctx, addr, &wrong_name, true, "", a.pub, a.priv);
  ASSERT_FALSE(bad);
  std::filesystem::remove_all(dir);
}

// Every trusted certificate anchors a chain: a relay whose certificate an intermediate CA issued
// is trusted through that intermediate given alone.
TEST(Client, TlsTrustsAnIntermediateAlone) {
  auto dir = std::filesystem::temp_directory_path() / ("derp-chain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
  std::ofstream(dir / "leaf.ext") << "subjectAltName=DNS:localhost\n";
  const std::string newKey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  std::string cmd = "cd " + dir.string() + " && " + newKey + "-x509 -days 1 -subj /CN=root -keyout root.key -out root.pem && " +
                    newKey + "-subj /CN=intermediate -keyout inter.key -out inter.csr && " +
                    "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 1 "
                    "-extfile ca.ext -out inter.pem && " +
                    newKey + "-subj /CN=localhost -keyout leaf.key -out leaf.csr && " +
                    "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 1 "
                    "-extfile leaf.ext -out leaf.pem) >/dev/null 2>&1";
  cmd = "(" + cmd;
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command line unavailable";
  auto tls = testbed::LoadServerTLS((dir / "leaf.pem").string(), (dir / "leaf.key").string());
  ASSERT_TRUE(tls) << tls.error().Message();
  auto relay = Relay::Start("127.0.0.1:0", Opts("t", *tls));
  ASSERT_TRUE(relay);

  TlsConfig trust;
  std::ifstream in(dir / "inter.pem");
  trust.RootCAsPEM.assign(std::istreambuf_iterator<char>(in), {});
  trust.UseSystemRoots = false;
  Keys a;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto c = Client::DialWithPoP(ctx, "localhost:" + std::to_string((*relay)->Port()), &trust, true, "t", a.pub, a.priv);
  EXPECT_TRUE(c) << c.error().Message();
  std::filesystem::remove_all(dir);
}

// A resolver that never answers holds a dial only as long as the dial's context lasts. The test
// runs itself again in a mount and network namespace of its own, where the resolver is a UDP
// socket on loopback that reads nothing.
TEST(Dial, NameLookupEndsWithTheContext) {
  const char* done_file = std::getenv("VELMOR_SILENT_RESOLVER_DONE");
  if (done_file != nullptr) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto deadline = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto c = dialConn(deadline, "relay.test:443", false, nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "dial tcp: lookup relay.test: i/o timeout");
    EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded));
    auto cancel = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel.Cancel();
    });
    c = dialConn(cancel, "relay.test:443", false, nullptr);
    canceller.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "dial tcp: lookup relay.test: operation was canceled");
    ::close(udp);
    if (!::testing::Test::HasFailure()) std::ofstream(done_file) << "ok\n";
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  auto dir = std::filesystem::temp_directory_path() / ("derp-resolver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string cmd = "unshare --mount --net sh -c 'mount --bind " + (dir / "resolv.conf").string() +
                    " /etc/resolv.conf && ip link set lo up && VELMOR_SILENT_RESOLVER_DONE=" + (dir / "done").string() +
                    " exec " + exe + " --gtest_filter=Dial.NameLookupEndsWithTheContext' >" + (dir / "out").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(dir / "out");
  std::string text((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(rc, 0) << text;
  EXPECT_TRUE(std::filesystem::exists(dir / "done")) << text;
  std::filesystem::remove_all(dir);
}

TEST(Metrics, SeriesExistFromStart) {
  RegisterMetrics();
  std::string text = metrics::Registry::Default().Gather();
  for (const char* s : {"vpn_derp_clients_active 0", "vpn_derp_packets_forwarded_total{direction=\"egress\"}",
                        "vpn_derp_dropped_packets_total{reason=\"slow_client\"}",
                        "vpn_derp_accept_retry_total{reason=\"pending_net_error\"}",
                        "vpn_derp_tls_handshakes_total{result=\"error\"}", "vpn_derp_cert_reload_total{result=\"ok\"} 0",
                        "vpn_derp_pop_verify_fail_total", "vpn_derp_pop_proof_timeout_total",
                        "vpn_derp_register_timeout_total", "vpn_derp_pop_grace_accept_total",
                        "vpn_derp_pop_reject_total", "vpn_derp_bytes_forwarded_total{direction=\"ingress\"}"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace velmor::derp
