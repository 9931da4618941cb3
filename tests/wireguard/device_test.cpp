// Two devices over loopback UDP: handshakes, data, configuration text, timers and bad input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "test_node.h"
#include "wireguard/cookie.h"
#include "wireguard/messages.h"

namespace velmor::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HexOf;
using testing::Node;
using testing::PayloadOf;
using testing::Udp;

// Sends each datagram through `inner` after passing it to `filter`, which may record, drop or
// hold it back. Returns the datagrams to send now.
class FilterBind final : public Bind {
 public:
  using Filter = std::function<std::vector<std::vector<std::uint8_t>>(std::vector<std::uint8_t>)>;
  explicit FilterBind(Filter f) : inner_(std::make_shared<StdNetBind>(IpAddr::Parse("127.0.0.1"))), filter_(std::move(f)) {}
  base::Result<OpenedBind> Open(std::uint16_t port) override { return inner_->Open(port); }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetMark(std::uint32_t m) override { return inner_->SetMark(m); }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view t) override { return inner_->ParseEndpoint(t); }
  int BatchSize() const override { return 1; }
  // Each buffer is copied before filtering because a filter may keep it after this call returns.
  // Whatever the filter releases goes to the endpoint of the current call, so holding datagrams
  // back suits a bind that talks to a single peer.
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) override {
    for (auto b : bufs) {
      std::vector<std::vector<std::uint8_t>> out;
      {
        // Filters run under this lock and can keep plain counters and held packets without a lock
        // of their own. It is released before sending, so a slow send does not block another
        // thread's filter.
        std::lock_guard l(mu_);
        out = filter_(std::vector<std::uint8_t>(b.begin(), b.end()));
      }
      for (auto& d : out) {
        std::span<const std::uint8_t> one[] = {d};
        // The first failed send ends the call, and the remaining buffers are not attempted.
        if (auto err = inner_->Send(one, ep)) return err;
      }
    }
    return {};
  }

 private:
  std::shared_ptr<StdNetBind> inner_;
  std::mutex mu_;
  Filter filter_;
};

// A plain UDP socket on loopback for crafting packets by hand.
class RawUdp {
 public:
  RawUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Receive gives up after 200 ms of silence, which is what ends loops that read until nothing
    // more comes.
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawUdp() { ::close(fd_); }
  void SendTo(int port, std::span<const std::uint8_t> data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::optional<std::vector<std::uint8_t>> Receive() {
    std::vector<std::uint8_t> buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
};

// Divides the protocol's waiting times by the factor: at 20, one second becomes 50 ms; at 40, the
// 120 s rekey interval becomes 3 s.
DeviceOptions Fast(double factor = 20) {
  DeviceOptions o;
  o.timings = Timings{}.Scaled(factor);
  return o;
}

// A (10.0.0.1) knows B's endpoint; B learns A's from the handshake.
struct Pair {
  explicit Pair(DeviceOptions oa = {}, DeviceOptions ob = {}, std::shared_ptr<Bind> bind_a = nullptr,
                std::shared_ptr<Bind> bind_b = nullptr)
      : a(oa, bind_a), b(ob, bind_b) {
    a.AddPeer(b, "10.0.0.2/32");
    // Without an endpoint B cannot open the conversation, so in most tests A has to send first.
    b.AddPeer(a, "10.0.0.1/32", /*with_endpoint=*/false);
  }
  // A sends `payload` to B; true when B's TUN gets exactly that packet.
  bool AToB(const std::string& payload, std::chrono::milliseconds wait = 5s) {
    // On a new pair the wait also covers the handshake, since the packet can travel only once a
    // session exists.
    a.tun->Inject(Udp("10.0.0.1", "10.0.0.2", 7, payload));
    auto got = b.tun->Receive(wait);
    // Only the next packet is looked at, so a leftover from an earlier exchange makes the result
    // false.
    return got && PayloadOf(*got) == payload;
  }
  bool BToA(const std::string& payload, std::chrono::milliseconds wait = 5s) {
    b.tun->Inject(Udp("10.0.0.2", "10.0.0.1", 7, payload));
    auto got = a.tun->Receive(wait);
    return got && PayloadOf(*got) == payload;
  }
  Node a, b;
};

TEST(Device, HandshakeThenDataBothWaysAndStateReadBack) {
  Pair p;
  ASSERT_TRUE(p.AToB("hello"));
  ASSERT_TRUE(p.BToA("world"));

  // Each device has exactly one peer, so looking a value up by name is unambiguous.
  auto ga = p.a.Get(), gb = p.b.Get();
  EXPECT_EQ(ga["public_key"], HexOf(p.b.pub));
  EXPECT_NE(ga["last_handshake_time_sec"], "0");
  EXPECT_GT(std::stoull(ga["tx_bytes"]), 0u);
  EXPECT_GT(std::stoull(ga["rx_bytes"]), 0u);
  EXPECT_EQ(ga["protocol_version"], "1");
  // B learned A's endpoint from the authenticated handshake.
  EXPECT_EQ(gb["endpoint"], "127.0.0.1:" + std::to_string(p.a.Port()));
  EXPECT_EQ(gb["allowed_ip"], "10.0.0.1/32");
}

TEST(Device, InboundSourceMustBelongToThePeer) {
  Pair p;
  ASSERT_TRUE(p.AToB("open the session"));
  // B's own TUN sends with a source A did not give to B: authenticated, but dropped.
  p.b.tun->Inject(Udp("10.0.0.99", "10.0.0.1", 7, "spoofed"));
  p.b.tun->Inject(Udp("10.0.0.2", "10.0.0.1", 7, "genuine"));
  auto got = p.a.tun->Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "genuine");
  // Outbound: a destination no peer owns goes nowhere.
  p.a.tun->Inject(Udp("10.0.0.1", "10.0.0.77", 7, "nowhere"));
  EXPECT_FALSE(p.b.tun->Receive(200ms));
}

TEST(Device, ConfigTextRoundTrip) {
  Node n;
  const Key peer = PublicFromPrivate(GeneratePrivateKey());
  const Key psk = GeneratePrivateKey();
  // The last prefix lies inside the first and is given after the IPv6 one. The text read back
  // lists both IPv4 prefixes before the IPv6 one, so the order is not that of insertion.
  ASSERT_FALSE(n.device->IpcSet("public_key=" + HexOf(peer) + "\npreshared_key=" + HexOf(psk) +
                                "\nendpoint=[::1]:51820\npersistent_keepalive_interval=25\n"
                                "allowed_ip=10.9.0.0/16\nallowed_ip=fd00::5/128\nallowed_ip=10.9.1.7/32\n"));
  std::string text = *n.device->IpcGet();
  const std::string peer_block = "public_key=" + HexOf(peer) + "\npreshared_key=" + HexOf(psk) +
                                 "\nprotocol_version=1\nendpoint=[::1]:51820\nlast_handshake_time_sec=0\n"
                                 "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                                 "persistent_keepalive_interval=25\nallowed_ip=10.9.0.0/16\n"
                                 "allowed_ip=10.9.1.7/32\nallowed_ip=fd00::5/128\n";
  // The full text is compared: interface lines first, then the peer block with its zero counters.
  EXPECT_EQ(text, "private_key=" + HexOf(n.priv) + "\nlisten_port=" + std::to_string(n.Port()) + "\n" + peer_block);

  // replace_allowed_ips swaps the set; our own key as a peer is ignored.
  ASSERT_FALSE(n.device->IpcSet("public_key=" + HexOf(peer) + "\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/24\n" +
                                "public_key=" + HexOf(n.pub) + "\nallowed_ip=10.2.0.0/24\n"));
  auto get = n.Get();
  EXPECT_EQ(get["allowed_ip"], "10.1.0.0/24");
  EXPECT_EQ(n.device->IpcGet()->find(HexOf(n.pub)), std::string::npos);

  // remove=true drops the peer; replace_peers=true drops all.
  const Key other = PublicFromPrivate(GeneratePrivateKey());
  // Without replace_peers the new peer joins the existing one, which leaves a survivor to check
  // after the removal below.
  ASSERT_FALSE(n.device->IpcSet("public_key=" + HexOf(other) + "\nallowed_ip=10.3.0.0/24\n"));
  ASSERT_FALSE(n.device->IpcSet("public_key=" + HexOf(peer) + "\nremove=true\n"));
  text = *n.device->IpcGet();
  EXPECT_EQ(text.find(HexOf(peer)), std::string::npos);
  EXPECT_NE(text.find(HexOf(other)), std::string::npos);
  ASSERT_FALSE(n.device->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(n.device->IpcGet()->find("public_key="), std::string::npos);
}

TEST(Device, ConfigTextRejectsBadLines) {
  Node n;
  const std::string pk = "public_key=" + HexOf(PublicFromPrivate(GeneratePrivateKey())) + "\n";
  // The entries cover one limit or form each: a port above 65535, a 63-digit key where 64 are
  // needed, a /33 on a 32-bit address, a prefix without a length, a host name in place of an
  // address. Those starting with pk first select a peer, so that the line after it is judged as a
  // peer setting.
  for (const std::string& bad : {
           std::string("no equals sign\n"), std::string("listen_port=70000\n"), std::string("private_key=zz\n"),
           std::string("private_key=") + std::string(63, 'a') + "\n", std::string("public_key=12\n"),
           std::string("frobnicate=1\n"), std::string("replace_peers=false\n"), pk + "allowed_ip=10.0.0.0/33\n",
           pk + "allowed_ip=10.0.0.1\n", pk + "endpoint=example.com:80\n", pk + "protocol_version=2\n",
           pk + "persistent_keepalive_interval=-1\n", pk + "color=blue\n", pk + "remove=yes\n"}) {
    // IpcSet yields an error that tests true, so each text must fail; the text is printed to show
    // which one did not.
    EXPECT_TRUE(n.device->IpcSet(bad)) << bad;
  }
  // The interface itself is unchanged by the failures.
  EXPECT_EQ(n.Get()["private_key"], HexOf(n.priv));
}

TEST(Device, RekeysOnScheduleWithoutLosingPackets) {
  // Rekey after 3 s, handshake retries after 125 ms.
  Pair p(Fast(40), Fast(40));
  ASSERT_TRUE(p.AToB("first"));
  // The two parts are joined only to be compared for equality, so their order does not matter.
  const std::string first = p.a.Get()["last_handshake_time_nsec"] + p.a.Get()["last_handshake_time_sec"];
  int delivered = 0, sent = 0;
  // The loop runs for 4.5 s, longer than the 3 s rekey interval, so a rekey falls in the middle of
  // the traffic.
  const auto end = std::chrono::steady_clock::now() + 4500ms;
  while (std::chrono::steady_clock::now() < end) {
    ++sent;
    // One second leaves room for several 125 ms handshake retries, so a slow rekey does not count
    // as a lost packet.
    if (p.AToB("n" + std::to_string(sent), 1s)) ++delivered;
    if (p.BToA("r" + std::to_string(sent), 1s)) ++delivered;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(delivered, 2 * sent);
  const std::string later = p.a.Get()["last_handshake_time_nsec"] + p.a.Get()["last_handshake_time_sec"];
  EXPECT_NE(first, later) << "no second handshake";
}

TEST(Device, FollowsPeerRestartOnANewPort) {
  Pair p;
  ASSERT_TRUE(p.AToB("before"));
  const Key b_priv = p.b.priv;
  // The old device is closed first, so it cannot go on answering for the same identity.
  p.b.device->Close();
  // The same identity comes back on another port and speaks first; A follows it.
  auto tun = std::make_shared<ChannelTun>();
  Device b2(tun, std::make_shared<StdNetBind>(IpAddr::Parse("127.0.0.1")), Logger{});
  // Only the new device is told where its counterpart is; A still holds the old port. That is why
  // the first packet must come from this side.
  ASSERT_FALSE(b2.IpcSet("private_key=" + HexOf(b_priv) + "\npublic_key=" + HexOf(p.a.pub) +
                         "\nallowed_ip=10.0.0.1/32\nendpoint=127.0.0.1:" + std::to_string(p.a.Port()) + "\n"));
  ASSERT_FALSE(b2.Up());
  tun->Inject(Udp("10.0.0.2", "10.0.0.1", 7, "after restart"));
  auto got = p.a.tun->Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "after restart");
  p.a.tun->Inject(Udp("10.0.0.1", "10.0.0.2", 7, "reply"));
  got = tun->Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "reply");
  const std::string b2_port = testing::ParseGet(*b2.IpcGet())["listen_port"];
  // Nothing configured this port at A, so a match shows it was taken from the new device's
  // packets.
  EXPECT_EQ(p.a.Get()["endpoint"], "127.0.0.1:" + b2_port);
}

TEST(Device, PersistentKeepaliveFlowsWithoutData) {
  Pair p(Fast(20), Fast(20));  // one keepalive "second" is 50 ms
  ASSERT_FALSE(p.a.device->IpcSet("public_key=" + HexOf(p.b.pub) + "\npersistent_keepalive_interval=2\n"));
  // Enabling it sends a keepalive at once, which needs a handshake; then one every 100 ms.
  ASSERT_TRUE(Eventually([&] { return p.b.Get()["rx_bytes"] != "0"; }));
  // This baseline already includes the handshake bytes, so only growth beyond it is counted.
  const auto rx = std::stoull(p.b.Get()["rx_bytes"]);
  // An empty transport message is 32 bytes, a 16-byte header and a 16-byte tag, so three more
  // keepalives add 96 bytes.
  ASSERT_TRUE(Eventually([&] { return std::stoull(p.b.Get()["rx_bytes"]) >= rx + 3 * 32; }));
  EXPECT_FALSE(p.b.tun->Receive(10ms));  // keepalives never reach the TUN
}

TEST(Device, ReplayedTruncatedAndForgedPacketsAreDropped) {
  // The filter runs on the device's threads while the test reads the list, and FilterBind's
  // internal lock is out of reach here. Both variables are declared before the pair, so they
  // outlive the device that uses them.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> recorded;
  auto recording = std::make_shared<FilterBind>([&](std::vector<std::uint8_t> d) {
    std::lock_guard l(mu);
    recorded.push_back(d);
    return std::vector<std::vector<std::uint8_t>>{d};
  });
  Pair p({}, {}, nullptr, recording);
  ASSERT_TRUE(p.AToB("hi"));
  ASSERT_TRUE(p.BToA("data"));
  std::vector<std::vector<std::uint8_t>> sent_by_b;
  {
    std::lock_guard l(mu);
    // Works on a copy, because B may go on sending and growing the original.
    sent_by_b = recorded;
  }
  std::vector<std::uint8_t> data;
  for (auto& d : sent_by_b) {
    // Type 4 is transport data, and anything above the minimum size carries a payload and is not a
    // bare keepalive. The last match wins.
    if (d[0] == 4 && d.size() > kMinTransportSize) data = d;
  }
  ASSERT_FALSE(data.empty());

  // These packets leave from another port than B's. If A accepted one, its endpoint for B would
  // move here, which the last check would reveal.
  RawUdp raw;
  const int port = p.a.Port();
  raw.SendTo(port, data);  // replayed
  // The lengths run from 0, an empty datagram, up to one byte short of the full message.
  for (std::size_t len = 0; len < data.size(); ++len) raw.SendTo(port, std::span(data).first(len));  // truncated
  for (std::size_t i = 0; i < data.size(); ++i) {  // every single bit flip of the first bit of each byte
    auto forged = data;
    forged[i] ^= 0x80;
    raw.SendTo(port, forged);
  }
  // A forged far-future counter must not move the window either.
  auto future = data;
  // The counter fills bytes 8 to 15 of the header. If the replay window advanced before
  // authentication, B's next real packet, with a small counter, would look far too old and "still
  // fine" would not arrive.
  PutU64(future.data() + 8, std::uint64_t{1} << 40);
  raw.SendTo(port, future);
  for (auto& d : sent_by_b) raw.SendTo(port, d);  // the whole conversation again
  std::vector<std::uint8_t> junk(300, 0xab);
  raw.SendTo(port, junk);

  EXPECT_FALSE(p.a.tun->Receive(300ms)) << "something unauthenticated or replayed got through";
  ASSERT_TRUE(p.BToA("still fine"));
  EXPECT_EQ(p.a.Get()["endpoint"], "127.0.0.1:" + std::to_string(p.b.Port()));  // not moved by the replays
}

TEST(Device, DemandsCookiesUnderLoadAndStillCompletesHandshakes) {
  // Always under load: the first initiation is answered with a cookie, the retry carries mac2.
  DeviceOptions loaded = Fast(20);
  loaded.under_load_queue_len = 0;
  // Atomic because the filter counts on B's sending threads while the test thread reads.
  std::atomic<int> cookie_replies{0};
  auto watch = std::make_shared<FilterBind>([&](std::vector<std::uint8_t> d) {
    // Type 3 is the cookie reply. The filter sits on B's bind, so these are B's answers to A.
    if (d[0] == 3) ++cookie_replies;
    return std::vector<std::vector<std::uint8_t>>{d};
  });
  // A's shortened timings matter here: its retry, the message that can carry the cookie, comes
  // after 250 ms and not after 5 s.
  Pair p(Fast(20), loaded, nullptr, watch);
  ASSERT_TRUE(p.AToB("through the cookie", 5s));
  EXPECT_GE(cookie_replies.load(), 1);
}

TEST(Device, HandshakeFloodTriggersCookieReplies) {
  Node victim;
  // The flood knows the victim's public key, so mac1 is valid and every message costs work.
  CookieGenerator macs;
  macs.Init(victim.pub);
  RawUdp raw;
  const int port = victim.Port();
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // Everything not set below stays zero, including the encrypted fields, so no message can pass
    // as a real handshake even though its mac1 is valid.
    std::array<std::uint8_t, kInitiationSize> msg{};
    msg[0] = 1;
    // The sender index is the loop counter. A reply returns it as its receiver, which is why the
    // check below expects values under 3000.
    PutU32(msg.data() + 4, i);
    // Random bytes in the ephemeral key field, 8 to 39, make each message different.
    RandomBytes(std::span(msg).subspan(8, 32));
    // Comes last because the macs are computed over the bytes before them; a later change would
    // invalidate them.
    macs.AddMacs(msg, std::chrono::steady_clock::now(), std::chrono::seconds(120));
    raw.SendTo(port, msg);
  }
  int cookies = 0;
  // Stops at the first 200 ms without a reply.
  while (auto d = raw.Receive()) {
    auto reply = ParseCookieReply(*d);
    ASSERT_TRUE(reply) << "only cookie replies may answer unauthenticated initiations";
    EXPECT_LT(reply->receiver, 3000u);
    ++cookies;
  }
  EXPECT_GT(cookies, 0);
  EXPECT_EQ(victim.device->IpcGet()->find("public_key"), std::string::npos);
}

TEST(Device, SurvivesLossAndReordering) {
  // Each side drops every fifth datagram and swaps neighbours pairwise.
  auto lossy = [] {
    // The state is shared through pointers because std::function copies its callable, and the
    // copies must see the same counter and held packet. Each call of lossy makes a separate set
    // for one side.
    auto held = std::make_shared<std::optional<std::vector<std::uint8_t>>>();
    auto count = std::make_shared<int>(0);
    return std::make_shared<FilterBind>([held, count](std::vector<std::uint8_t> d) {
      std::vector<std::vector<std::uint8_t>> out;
      // The drop hits any message type, handshakes included, so the test also depends on handshake
      // retries.
      if (++*count % 5 == 0) return out;
      // Only transport data is held back. With six data packets in a row, 1 is held, 2 goes out
      // followed by 1, 3 is held, 4 goes out followed by 3, 5 is dropped and 6 is held.
      if (d[0] == 4 && !*held) {
        *held = std::move(d);
        return out;
      }
      out.push_back(std::move(d));
      if (*held) {
        // The older datagram follows the newer one, so the receiver sees a counter lower than the
        // last and must still accept it.
        out.push_back(std::move(**held));
        held->reset();
      }
      return out;
    });
  };
  Pair p(Fast(20), Fast(20), lossy(), lossy());
  std::set<std::string> got;
  for (int i = 0; i < 200; ++i) {
    p.a.tun->Inject(Udp("10.0.0.1", "10.0.0.2", 7, "m" + std::to_string(i)));
    std::this_thread::sleep_for(2ms);
  }
  while (auto pkt = p.b.tun->Receive(500ms)) {
    // A payload that is already in the set would mean the same packet was delivered twice.
    EXPECT_TRUE(got.insert(PayloadOf(*pkt)).second) << "duplicate " << PayloadOf(*pkt);
  }
  // Losing one in five leaves about 160 of 200. The limits are loose because handshake and
  // keepalive datagrams move the drop count too.
  EXPECT_GT(got.size(), 100u);
  EXPECT_LT(got.size(), 200u);
}

TEST(Device, ListenPortChangeAndDownUp) {
  Pair p(Fast(20), Fast(20));
  ASSERT_TRUE(p.AToB("before"));
  const int old_port = p.b.Port();
  ASSERT_FALSE(p.b.device->IpcSet("listen_port=0\n"));  // rebinds to a fresh port
  const int new_port = p.b.Port();
  ASSERT_NE(new_port, old_port);
  // Setting the port already in use must succeed as well.
  ASSERT_FALSE(p.b.device->IpcSet("listen_port=" + std::to_string(new_port) + "\n"));
  // A still holds the old port, and its next packet goes out before B has sent anything from the
  // new one.
  ASSERT_FALSE(p.a.device->IpcSet("public_key=" + HexOf(p.b.pub) + "\nendpoint=127.0.0.1:" + std::to_string(new_port) + "\n"));
  EXPECT_TRUE(p.AToB("after"));
  EXPECT_TRUE(p.BToA("back"));
  ASSERT_FALSE(p.b.device->Down());
  EXPECT_FALSE(p.AToB("while down", 300ms));
  ASSERT_FALSE(p.b.device->Up());
  // The chosen port is kept across Down and Up, so A's endpoint stays correct.
  EXPECT_EQ(p.b.Port(), new_port);
  // B forgot its keys while down; A notices the silence and handshakes again.
  EXPECT_TRUE(Eventually([&] { return p.AToB("up again", 200ms); }));
}

}  // namespace
}  // namespace velmor::wireguard
