// The protocol's building blocks: primitives against published vectors, the handshake between
// two in-memory parties, the replay window and the allowed-IPs table.
#include <gtest/gtest.h>

#include <string>

#include "wireguard/allowed_ips.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace velmor::wireguard {
namespace {

// Exercises the protocol code without sockets or threads, from single primitives up to full
// exchanges. Hash and key agreement are compared with known hex strings. The AEAD, handshake and
// cookie tests play both ends, checking that one side accepts what the other makes and refuses it
// once a key, bit, nonce, source or time is wrong. The replay test runs its table through one
// window, so the order of its steps matters.
std::string Hex(Bytes b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Needs 64 hex digits, as byte i is read from digits 2i and 2i + 1. std::stoi throws on a pair
// that does not start with a hex digit.
Key KeyFromHex(std::string_view h) {
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(Primitives, PublishedVectors) {
  // BLAKE2s-256 of the empty string (RFC 7693 reference implementation).
  EXPECT_EQ(Hex(Hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // X25519, RFC 7748 section 6.1.
  Key alice = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob_pub = KeyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(Hex(PublicFromPrivate(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared;
  ASSERT_TRUE(SharedSecret(shared, alice, bob_pub));
  EXPECT_EQ(Hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which is refused.
  Key zero_point{};
  EXPECT_FALSE(SharedSecret(shared, alice, zero_point));
}

TEST(Primitives, AeadRoundTripAndTamper) {
  Key key = GeneratePrivateKey();
  const std::string text = "attack at dawn";
  const Bytes plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::uint8_t ad[] = {1, 2, 3};
  std::vector<std::uint8_t> sealed(plain.size() + kTagLen), opened(plain.size());
  AeadSeal(sealed, key, 7, plain, ad);
  ASSERT_TRUE(AeadOpen(opened, key, 7, sealed, ad));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
  EXPECT_FALSE(AeadOpen(opened, key, 8, sealed, ad));  // wrong nonce
  sealed[0] ^= 1;
  EXPECT_FALSE(AeadOpen(opened, key, 7, sealed, ad));

  // The session cipher is the same construction, in place.
  std::vector<std::uint8_t> buf(plain.begin(), plain.end());
  // Makes room for the tag that SealInPlace puts after the plaintext: 14 bytes of text need a
  // 30-byte buffer.
  buf.resize(plain.size() + kTagLen);
  SessionCipher seal(key, SessionCipher::Direction::kSeal), open(key, SessionCipher::Direction::kOpen);
  seal.SealInPlace(buf.data(), plain.size(), 7);
  std::vector<std::uint8_t> no_ad(plain.size() + kTagLen);
  // The session cipher takes no associated data, so the reference is sealed with none; `sealed`
  // above was made with three bytes of it and would not match.
  AeadSeal(no_ad, key, 7, plain, {});
  EXPECT_EQ(buf, no_ad);
  ASSERT_TRUE(open.OpenInPlace(buf.data(), buf.size(), 7));
  EXPECT_FALSE(open.OpenInPlace(sealed.data(), sealed.size(), 6));
}

struct Party {
  StaticIdentity id;
  Handshake hs;  // the handshake with the other party
};

Party MakeParty() {
  Party p;
  p.id.private_key = GeneratePrivateKey();
  p.id.public_key = PublicFromPrivate(p.id.private_key);
  p.id.set = true;
  return p;
}

// Makes each party the other's peer under the same preshared key. The remote static key has to be
// in place before Recompute, which combines it with the party's own identity.
void Pair(Party& a, Party& b, const Key& psk) {
  a.hs.remote_static = b.id.public_key;
  b.hs.remote_static = a.id.public_key;
  a.hs.preshared_key = b.hs.preshared_key = psk;
  a.hs.Recompute(a.id);
  b.hs.Recompute(b.id);
}

TEST(Handshake, BothSidesDeriveMatchingKeysAndRejectReplays) {
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk);
    Party ini = MakeParty(), resp = MakeParty();
    Pair(ini, resp, with_psk ? GeneratePrivateKey() : Key{});

    Initiation init;
    // Each side picks its own index, 11 here and 22 for the responder, and the peer must send it
    // back: the response is addressed to 11, and each session's remote_index is the other side's
    // number.
    ASSERT_TRUE(CreateInitiation(ini.hs, ini.id, 11, MakeTai64n(std::chrono::system_clock::now()), init));
    auto partial = OpenInitiation(init, resp.id);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->initiator_static, ini.id.public_key);
    // Kept so that the second attempt starts from the same opened state as the first, leaving the
    // timestamp as the reason for its refusal.
    auto replay_partial = *partial;
    ASSERT_TRUE(ConsumeInitiation(resp.hs, init, *partial));
    // The same initiation again carries a timestamp that is not newer.
    EXPECT_FALSE(ConsumeInitiation(resp.hs, init, replay_partial));

    Response response;
    ASSERT_TRUE(CreateResponse(resp.hs, 22, response));
    EXPECT_EQ(response.receiver, 11u);
    ASSERT_TRUE(ConsumeResponse(ini.hs, ini.id, response));
    auto ki = DeriveSession(ini.hs), kr = DeriveSession(resp.hs);
    ASSERT_TRUE(ki && kr);
    EXPECT_TRUE(ki->initiator);
    EXPECT_FALSE(kr->initiator);
    // The keys cross over: what one side sends with, the other receives with. The two directions
    // must also differ, since both count nonces from the same start.
    EXPECT_EQ(ki->send, kr->recv);
    EXPECT_EQ(ki->recv, kr->send);
    EXPECT_NE(ki->send, ki->recv);
    EXPECT_EQ(ki->remote_index, 22u);
    EXPECT_EQ(kr->remote_index, 11u);
    // Deriving the session ends the handshake and leaves its state zeroed, so a new session needs
    // a new exchange.
    EXPECT_EQ(ini.hs.state, Handshake::State::kZeroed);
  }
}

TEST(Handshake, WrongKeysFail) {
  Party ini = MakeParty(), resp = MakeParty(), stranger = MakeParty();
  Pair(ini, resp, Key{});
  Initiation init;
  ASSERT_TRUE(CreateInitiation(ini.hs, ini.id, 1, MakeTai64n(std::chrono::system_clock::now()), init));
  EXPECT_FALSE(OpenInitiation(init, stranger.id));  // meant for someone else

  // Mismatched preshared keys: the response does not authenticate.
  resp.hs.preshared_key = GeneratePrivateKey();
  // The preshared key plays no part in the initiation, so opening and consuming it still succeed.
  // The mismatch shows only when the initiator checks the response.
  auto partial = OpenInitiation(init, resp.id);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(ConsumeInitiation(resp.hs, init, *partial));
  Response response;
  ASSERT_TRUE(CreateResponse(resp.hs, 2, response));
  EXPECT_FALSE(ConsumeResponse(ini.hs, ini.id, response));

  // A flipped bit anywhere in the encrypted static key breaks the initiation.
  init.encrypted_static[5] ^= 0x40;
  EXPECT_FALSE(OpenInitiation(init, resp.id));
}

TEST(Cookies, ReplyRoundTripEnablesMac2) {
  const auto now = std::chrono::steady_clock::now();
  const auto refresh = std::chrono::seconds(120);
  Party resp = MakeParty();
  CookieChecker checker;
  checker.Init(resp.id.public_key);
  CookieGenerator gen;
  gen.Init(resp.id.public_key);

  // Only the type byte is set: the MACs cover the raw bytes, so the rest need not be a real
  // handshake.
  std::array<std::uint8_t, kInitiationSize> msg{};
  msg[0] = 1;
  gen.AddMacs(msg, now, refresh);
  EXPECT_TRUE(checker.CheckMac1(msg));
  const std::uint8_t src[] = {127, 0, 0, 1, 0x10, 0x20};
  EXPECT_FALSE(checker.CheckMac2(msg, src, now, refresh));

  CookieReply reply = checker.CreateReply(msg, 5, src, now, refresh);
  // The forged reply is tried before the real one, which also shows that a failed reply does not
  // use up the state the good one needs.
  CookieReply forged = reply;
  forged.encrypted_cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(forged, now));
  ASSERT_TRUE(gen.ConsumeReply(reply, now));
  // A stored cookie does not alter a message already built; mac2 appears only once the MACs are
  // added again.
  gen.AddMacs(msg, now, refresh);
  EXPECT_TRUE(checker.CheckMac2(msg, src, now, refresh));
  // Same address, but the last port byte differs, 4129 instead of 4128, so a cookie is tied to the
  // port too.
  const std::uint8_t other_src[] = {127, 0, 0, 1, 0x10, 0x21};
  EXPECT_FALSE(checker.CheckMac2(msg, other_src, now, refresh));  // cookies are per source
  // Expired cookies are not used.
  gen.AddMacs(msg, now + refresh + std::chrono::seconds(1), refresh);
  // The generator ran at 121 s, past the 120 s limit, while the checker is still asked at `now`.
  // The failure thus comes from the missing mac2, not from a changed secret in the checker.
  EXPECT_FALSE(checker.CheckMac2(msg, src, now, refresh));
}

TEST(ReplayWindow, Table) {
  constexpr std::uint64_t kLimit = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
  constexpr std::uint64_t W = ReplayWindow::kWindowSize;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // A counter may trail the highest accepted one by at most W. After W + 20, counter 20 still
  // passes and 19 is too old; after 3W the edge lies at 2W. The limit itself is refused, though
  // one below it is accepted.
  const std::vector<Step> steps = {
      {0, true},          {0, false},         {1, true},          {1, false},        {9, true},
      {8, true},          {7, true},          {7, false},         {W + 9, true},     {9, false},
      {10, true},         {W + 8, true},      {W + 20, true},     {W + 20 - W, true}, {W + 19 - W, false},
      {3 * W, true},      {2 * W + 1, true},  {2 * W, true},      {2 * W - 1, false}, {kLimit - 1, true},
      {kLimit, false},    {kLimit - 2, true}, {3 * W, false},
  };
  ReplayWindow w;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(w.Validate(steps[i].counter, kLimit), steps[i].accepted) << "step " << i << " counter " << steps[i].counter;
  }
  // Every counter of a shuffled window-sized burst is accepted once.
  ReplayWindow fresh;
  // Odd counters go first, so every even one arrives late, behind the newest but still inside the
  // window. The last loop then finds each of them already used.
  for (std::uint64_t c = 0; c < W; c += 2) EXPECT_TRUE(fresh.Validate(c + 1, kLimit));
  for (std::uint64_t c = 0; c < W; c += 2) EXPECT_TRUE(fresh.Validate(c, kLimit));
  for (std::uint64_t c = 0; c < W; ++c) EXPECT_FALSE(fresh.Validate(c, kLimit));
}

TEST(AllowedIps, LongestPrefixTable) {
  // Owners are compared as pointers, not by the int they hold, and one owner may have several
  // prefixes, as c does here.
  AllowedIps<std::shared_ptr<int>> t;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  auto P = [](const char* s) { return *Prefix::Parse(s); };
  t.Insert(P("10.0.0.0/8"), a);
  t.Insert(P("10.1.0.0/16"), b);
  t.Insert(P("10.1.2.3/32"), c);
  t.Insert(P("0.0.0.0/0"), c);
  t.Insert(P("fd00::/64"), a);
  t.Insert(P("fd00::1/128"), b);
  struct Case {
    const char* addr;
    std::shared_ptr<int> want;
  };
  for (const Case& k : std::vector<Case>{{"10.9.9.9", a},
                                         {"10.1.9.9", b},
                                         {"10.1.2.3", c},
                                         {"10.1.2.4", b},
                                         {"192.0.2.1", c},
                                         {"fd00::2", a},
                                         {"fd00::1", b},
                                         {"fd01::1", nullptr}}) {
    EXPECT_EQ(t.Lookup(*IpAddr::Parse(k.addr)), k.want) << k.addr;
  }
  // Re-inserting moves ownership; host bits of a prefix are masked.
  t.Insert(P("10.1.255.255/16"), a);
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.1.9.9")), a);
  auto entries = t.EntriesFor(a);
  std::vector<std::string> texts;
  for (auto& p : entries) texts.push_back(p.ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16", "fd00::/64"}));
  t.RemoveByOwner(a);
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.9.9.9")), c);  // falls back to the default route
  EXPECT_TRUE(t.EntriesFor(a).empty());
  // Removing a's prefixes leaves b's more specific /128 inside the removed /64 in place.
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("fd00::1")), b);
}

TEST(Ip, ParsingRejectsMalformedText) {
  // A prefix needs an address and a plain decimal length within its family's range, 32 or 128; a
  // missing length, a sign or a leading zero is refused.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "fd00::/129", "x/8", "/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
  // The port is required and must fit 16 bits. Brackets are required for IPv6 and refused for
  // IPv4, and host names are not resolved.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[1.2.3.4]:80", "host:80"}) {
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  }
  EXPECT_EQ(AddrPort::Parse("[fd00::1]:51820")->ToString(), "[fd00::1]:51820");
  EXPECT_EQ(AddrPort::Parse("127.0.0.1:1")->ToString(), "127.0.0.1:1");
}

}  // namespace
}  // namespace velmor::wireguard
