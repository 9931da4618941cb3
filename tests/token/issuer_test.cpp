/*
 * Tests the HMAC token issuer, from minting and verifying down to the MAC and the compact token
 * parser beneath it. Tokens come from Node, from the test helpers or from the issuer itself, and
 * pass through a verifier that checks signature, time and claims for a given host. The fixture's
 * two issuers share the current secret and one fake clock, but only one also knows the previous
 * secret. That makes secret rotation visible, and moving the clock ages tokens for both.
 */
#include "token/issuer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mint.h"

namespace velmor::token {
namespace {

using boost::json::object;
using testing::HmacToken;
using testing::NodeHmac;

const std::string kCur(32, 'c');
const std::string kPrev(32, 'p');
constexpr int64_t kNow = 1'700'000'000;

class IssuerTest : public ::testing::Test {
 protected:
  // Must be declared before the issuers, which are built with it and follow its later advances. It
  // starts at kNow, as the iat check on an issued session relies on.
  base::FakeClock clock_;
  // Order matters: the first secret signs new tokens, while both can verify.
  std::shared_ptr<const Issuer> two_ = Issuer::NewIssuerWithSecrets({kCur, kPrev}, clock_);
  std::shared_ptr<const Issuer> one_ = Issuer::NewIssuerWithSecrets({kCur}, clock_);
};

object Open(std::string jti = "j-1") {
  object c{{"sub", "acct1"}, {"aud", "velmor-open"}, {"thost", "h1"}, {"exp", kNow + 60}};
  // An empty argument leaves the claim out altogether instead of sending an empty string.
  if (!jti.empty()) c["jti"] = jti;
  return c;
}

// Tickets minted by Node's crypto, so a shared mistake in our signer and verifier cannot hide.
TEST_F(IssuerTest, IndependentlyMintedTicketsAcceptedAndRefused) {
  auto ok = two_->VerifyVelmorOpen(NodeHmac("HS256", kCur, Open()), "h1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Sub, "acct1");
  EXPECT_EQ(ok->JTI, "j-1");
  EXPECT_TRUE(ok->Args.empty());

  // Previous secret still verifies in a two-secret pool, not in a one-secret pool.
  EXPECT_TRUE(two_->VerifyVelmorOpen(NodeHmac("HS256", kPrev, Open()), "h1"));
  EXPECT_FALSE(one_->VerifyVelmorOpen(NodeHmac("HS256", kPrev, Open()), "h1"));
  // HS512 under a pool secret verifies.
  EXPECT_TRUE(two_->VerifyVelmorOpen(NodeHmac("HS512", kCur, Open()), "h1"));
  // Foreign secret, wrong host, wrong audience.
  EXPECT_FALSE(two_->VerifyVelmorOpen(NodeHmac("HS256", std::string(32, 'x'), Open()), "h1"));
  EXPECT_EQ(two_->VerifyVelmorOpen(NodeHmac("HS256", kCur, Open()), "h2").error().Message(), "velmor: host mismatch");
  // The token is valid as an open ticket, so the audience alone keeps it from being used as a
  // session.
  EXPECT_EQ(two_->VerifyVelmorSession(NodeHmac("HS256", kCur, Open()), "h1").error().Message(), "velmor: aud mismatch");
  // Expired under the current secret: ErrExpired even though a previous secret exists.
  object expired = Open();
  expired["exp"] = kNow - 1;
  // Trying the previous secret next would end in a signature failure, and that must not hide the
  // expiry.
  EXPECT_EQ(two_->VerifyVelmorOpen(NodeHmac("HS256", kCur, expired), "h1").error(), ErrExpired);
}

TEST_F(IssuerTest, AlgorithmsOtherThanHmacAreRefused) {
  std::string claims_seg = EncodeSegment(base::JsonEncode(Open()));
  for (std::string alg : {"none", "RS256", "EdDSA"}) {
    // The signature part is left empty. The error still names the algorithm, so that check comes
    // before the signature is looked at.
    std::string tok = EncodeSegment(R"({"alg":")" + alg + R"("})") + "." + claims_seg + ".";
    auto r = two_->verifyClaims(tok);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected alg: " + alg);
  }
}

TEST_F(IssuerTest, TimeRules) {
  struct Case {
    const char* name;
    object extra;
    bool ok;
    bool expired;
  };
  // There is no leeway here: a token is dead in the very second of its exp, and valid in the very
  // second of its nbf. An exp of the wrong type is an ordinary failure, not an expiry, so the last
  // column keeps the two apart.
  std::vector<Case> cases = {
      {"exp one second ago", {{"exp", kNow - 1}}, false, true},
      {"exp exactly now", {{"exp", kNow}}, false, true},
      {"exp next second", {{"exp", kNow + 1}}, true, false},
      {"no exp at all", {}, true, false},
      {"exp as string", {{"exp", "9999999999"}}, false, false},
      {"nbf in the future", {{"nbf", kNow + 10}}, false, false},
      {"nbf reached", {{"nbf", kNow}}, true, false},
      {"iat in the future is not checked", {{"iat", kNow + 1000}}, true, false},
  };
  for (const auto& c : cases) {
    // The base has no exp, so the row without extras really tests a token that never expires.
    object claims{{"sub", "a"}, {"aud", "velmor-session"}, {"thost", "h1"}};
    for (const auto& kv : c.extra) claims[kv.key()] = kv.value();
    auto r = two_->VerifyVelmorSession(HmacToken("HS256", kCur, claims), "h1");
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error() == ErrExpired, c.expired) << c.name;
    }
  }
}

// The signature covers whatever follows the claims JSON; it is refused all the same.
TEST_F(IssuerTest, NothingMayFollowTheClaims) {
  const std::string claims = base::JsonEncode(Open());
  // Whitespace after the claims is accepted, so the tails below fail for their content and not
  // merely for being there.
  EXPECT_TRUE(two_->VerifyVelmorOpen(testing::HmacTokenRaw("HS256", kCur, claims + " \n"), "h1"));
  for (std::string tail : {"{}", " x", "\"\""}) {
    EXPECT_FALSE(two_->VerifyVelmorOpen(testing::HmacTokenRaw("HS256", kCur, claims + tail), "h1")) << tail;
  }
}

TEST_F(IssuerTest, ClaimShapes) {
  struct Case {
    const char* name;
    object claims;
    const char* err;  // nullptr: accepted
  };
  // Holds just what an open ticket needs. It has no exp, which the time rules allow.
  object base{{"aud", "velmor-open"}, {"thost", "h1"}, {"sub", "a"}, {"jti", "j"}};
  auto with = [&](std::initializer_list<std::pair<const char*, boost::json::value>> kv) {
    object o = base;
    for (auto& [k, v] : kv) o[k] = v;
    return o;
  };
  auto without = [&](const char* k) {
    object o = base;
    o.erase(k);
    return o;
  };
  // Each refused row breaks one claim and expects that claim's own message. A claim of the wrong
  // type can count as missing, as the numeric jti does. An empty args list is fine, but one
  // element that is not a string spoils the whole list.
  std::vector<Case> cases = {
      {"aud array", with({{"aud", boost::json::array{"velmor-open"}}}), "velmor: aud mismatch"},
      {"thost missing", without("thost"), "velmor: host mismatch"},
      {"sub missing", without("sub"), "velmor: missing sub"},
      {"sub empty", with({{"sub", ""}}), "velmor: missing sub"},
      {"args string", with({{"args", "x"}}), "velmor: malformed args claim"},
      {"args mixed", with({{"args", boost::json::array{"a", 1}}}), "velmor: malformed args element"},
      {"args empty", with({{"args", boost::json::array{}}}), nullptr},
      {"jti missing", without("jti"), "velmor: missing jti"},
      {"jti numeric", with({{"jti", 7}}), "velmor: missing jti"},
  };
  for (const auto& c : cases) {
    auto r = two_->VerifyVelmorOpen(HmacToken("HS256", kCur, c.claims), "h1");
    if (c.err == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // Has to be an ASSERT: it leaves the test before error() is read from a result that holds
      // none.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
  // A session token needs no jti; args come through.
  auto s = two_->VerifyVelmorSession(
      HmacToken("HS256", kCur, object{{"aud", "velmor-session"}, {"thost", "h1"}, {"sub", "a"}, {"args", boost::json::array{"x", "y"}}}),
      "h1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Args, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(s->JTI.empty());
  // Empty host id verifies nothing; internal bearer needs only aud and thost.
  EXPECT_FALSE(two_->VerifyVelmorOpen(HmacToken("HS256", kCur, base), ""));
  EXPECT_FALSE(two_->VerifyVelmorInternal(HmacToken("HS256", kCur, object{{"aud", "velmor-internal"}, {"thost", "h1"}}), "h1"));
  EXPECT_TRUE(two_->VerifyVelmorInternal(HmacToken("HS256", kCur, object{{"aud", "velmor-internal"}, {"thost", "h1"}}), ""));
}

TEST_F(IssuerTest, IssuedSessionRoundTripsAndExpiresAfterEightHours) {
  auto s = two_->IssueVelmorSession("acct1", "h1", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expiry, clock_.Now() + std::chrono::hours(8));
  // The session carries no args claim and is signed with the current secret only.
  auto jws = ParseCompact(s->token);
  ASSERT_TRUE(jws);
  EXPECT_FALSE(jws->claims.contains("args"));
  EXPECT_EQ(jws->alg, "HS256");
  EXPECT_EQ(jws->claims.at("iat").as_int64(), kNow);
  EXPECT_EQ(jws->claims.at("exp").as_int64(), kNow + 8 * 3600);
  // A cookie verified once is remembered per thread: the repeats below are answered from there
  // and must still refuse another issuer's pool, another host and an expired session.
  for (int repeat = 0; repeat < 2; repeat++) {
    // The session came from the other issuer and passes because both hold the current secret.
    auto v = one_->VerifyVelmorSession(s->token, "h1");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Sub, "acct1");
    // The host is an argument of each call, so a remembered cookie must still be compared with it.
    // Otherwise a session for h1 would open h2 on the second pass.
    EXPECT_EQ(one_->VerifyVelmorSession(s->token, "h2").error().Message(), "velmor: host mismatch");
    // A fresh issuer on the same thread knows only the previous secret. It must not profit from a
    // result that another pool earned.
    EXPECT_FALSE(Issuer::NewIssuerWithSecrets({kPrev}, clock_)->VerifyVelmorSession(s->token, "h1"));
  }

  // Leaves one second of the 28,800, so the session is still good. The next advance reaches exp
  // exactly, and both issuers must refuse a cookie they accepted a moment before.
  clock_.Advance(std::chrono::hours(8) - std::chrono::seconds(1));
  EXPECT_TRUE(two_->VerifyVelmorSession(s->token, "h1"));
  EXPECT_TRUE(one_->VerifyVelmorSession(s->token, "h1"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(two_->VerifyVelmorSession(s->token, "h1").error(), ErrExpired);
  EXPECT_EQ(one_->VerifyVelmorSession(s->token, "h1").error(), ErrExpired);

  EXPECT_EQ(two_->IssueVelmorSession("a", "", {}).error(), ErrEmptyHostID);
}

TEST(IssuerPreconditions, EmptyPoolAndShortSecretsStop) {
  EXPECT_THROW(Issuer::NewIssuerWithSecrets({}), std::invalid_argument);
  try {
    // The first secret is long enough, so the message must point at index 1, counted from zero.
    // Fifteen bytes is one short of the minimum.
    Issuer::NewIssuerWithSecrets({kCur, std::string(15, 'x')});
    // Without this the test would pass silently if nothing were thrown.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "token: secret[1] must be at least 16 bytes (got 15)");
  }
}

TEST(HmacSha256Key, MatchesReferenceVectorsAndOneShotHmac) {
  // Two digits per byte keep leading zeros, so the text lines up with the published vectors.
  auto hex = [](const HmacSha256Key::Mac& m) {
    std::string out;
    for (auto b : m) out += fmt::format("{:02x}", b);
    return out;
  };
  struct Case {
    std::string key, data, want;
  } rfc4231[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The last vector has a 131-byte key. HMAC hashes keys longer than the 64-byte SHA-256 block
  // first, so this row takes a path the short keys do not.
  for (const auto& c : rfc4231) EXPECT_EQ(hex(HmacSha256Key(c.key).Sum(c.data)), c.want) << c.data;
  // Key lengths around the block size, and one key reused for several messages.
  for (std::size_t len : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key(len, 'k');
    // Built once for three messages, so Sum must leave nothing behind that would change the next
    // result.
    HmacSha256Key k(key);
    for (const std::string& data : std::vector<std::string>{"", "a", std::string(1000, 'z')}) {
      auto mac = k.Sum(data);
      // HmacJws returns the raw MAC bytes as a string, so the array is turned into one before
      // comparing.
      EXPECT_EQ(std::string(mac.begin(), mac.end()), HmacJws("HS256", key, data)) << len << " " << data.size();
    }
  }
}

TEST(Jws, MalformedTokensAreErrors) {
  // A token needs exactly three parts split by dots, and each part must decode. The last two rows
  // decode but are still refused, one for its header and one for its claims.
  for (std::string tok : {"", "a.b", "a.b.c.d", "!!.e30.", "e30.!!.", "e30.e30.!!", "W10.e30.", "e30.W10."}) {
    EXPECT_FALSE(ParseCompact(tok)) << tok;
  }
  // An empty signature still parses. Success here says only that the token is well formed, and the
  // verifiers must check the signature themselves.
  EXPECT_TRUE(ParseCompact("e30.e30."));
}

}  // namespace
}  // namespace velmor::token
