/*
 * Signs open, device and renew tickets with Ed25519 and checks which ones the verifiers accept and
 * which error the others give. Builder functions supply claims that pass, and With and Without
 * alter copies of them, so a case can differ from a good ticket by a single claim. The signed
 * token then goes to a verifier together with a key set and a fixed time, so no result depends on
 * the wall clock. The fixture's key set knows only one of its two signers, which lets the tests
 * tell a bad signature from an unknown key.
 */
#include "token/devterm.h"

#include <gtest/gtest.h>

#include "mint.h"

namespace velmor::token {
namespace {

using boost::json::object;
using boost::json::value;
using testing::Ed25519Signer;

constexpr int64_t kNow = 1'700'000'000;
const TimePoint kAt = TimePoint(std::chrono::seconds(kNow));
// The kid must match the name under which the fixture registers its public key, or lookup fails
// before any claim matters.
const std::string kHdr = R"({"alg":"EdDSA","kid":"k1","typ":"JWT"})";

// A complete owner ticket for relay r1 that lives 60 seconds. It leaves out the optional user
// claim, so tests can add it.
object OpenClaimsJson() {
  return object{{"v", 1},           {"aud", "devterm-open"}, {"jti", "o-1"},  {"iat", kNow}, {"exp", kNow + 60},
                {"vacct", "alice"}, {"role", "owner"},       {"share", ""},   {"dev", "d1"}, {"relay", "r1"},
                {"slot", 2},        {"dn", "Box"},           {"rn", "Relay"}, {"dt", "DT"}};
}
// For an owner the viewer in vacct must equal the owning account in oacct, so both are alice here.
object DeviceClaimsJson() {
  return object{{"v", 1},          {"aud", "devterm-device"}, {"jti", "d-1"},     {"iat", kNow},   {"exp", kNow + 60},
                {"dev", "d1"},     {"oacct", "alice"},        {"vacct", "alice"}, {"role", "owner"}, {"share", ""},
                {"relay", "r1"},   {"slot", 1},               {"ojti", "o-1"}};
}
// There is no oacct claim in this kind, so the owner and grantee rules rest on share and user
// instead.
object RenewClaimsJson() {
  return object{{"v", 1},         {"aud", "devterm-renew"}, {"jti", "n-1"}, {"iat", kNow}, {"exp", kNow + 3600},
                {"vacct", "bob"}, {"role", "owner"},        {"share", ""},  {"dev", "d1"}, {"slot", 5},
                {"relay", "r1"}};
}

// Takes the object by value, so the caller's claims stay as they were. Assignment through the key
// adds a claim that is absent, such as nbf, as well as replacing one that exists.
object With(object o, std::initializer_list<std::pair<const char*, value>> kv) {
  for (auto& [k, v] : kv) o[k] = v;
  return o;
}
object Without(object o, const char* k) {
  o.erase(k);
  return o;
}

class DevtermTest : public ::testing::Test {
 protected:
  Ed25519Signer signer_{7};
  // Its public key is never registered. Signing with it under kid k1 finds a key but fails the
  // signature check.
  Ed25519Signer other_{9};
  // Must stay below signer_: members are initialised in declaration order, and this one reads the
  // signer's public key.
  std::shared_ptr<const DevtermKeySet> set_ = NewDevtermKeySet({{"k1", signer_.pub}});
};

TEST_F(DevtermTest, IndependentlyMintedTickets) {
  // Node signs with seed 0x11..; the set learns the public key Node reports.
  std::string seed(64, '1');
  auto open = testing::NodeEd25519(seed, OpenClaimsJson(), object{{"kid", "nk"}});
  auto set = NewDevtermKeySet({{"nk", open.pub}});
  auto ok = VerifyDevtermOpen(set.get(), open.token, "r1", kAt);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->V, 1);
  EXPECT_EQ(ok->Viewer, "alice");
  EXPECT_EQ(ok->Slot, 2);
  EXPECT_EQ(ok->ExpiresAt, kNow + 60);
  EXPECT_EQ(ok->DeviceTicket, "DT");
  // With no user claim the field stays empty, which is not an error.
  EXPECT_TRUE(ok->ShellUser.empty());

  auto dev = testing::NodeEd25519(seed, DeviceClaimsJson(), object{{"kid", "nk"}});
  EXPECT_TRUE(VerifyDevtermDevice(set.get(), dev.token, "d1", kAt));
  EXPECT_EQ(VerifyDevtermDevice(set.get(), dev.token, "d2", kAt).error(), ErrDevtermInvalidTicket);

  // Refusals: wrong relay, unknown key, expired, wrong kind.
  EXPECT_EQ(VerifyDevtermOpen(set.get(), open.token, "r2", kAt).error(), ErrDevtermInvalidTicket);
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), open.token, "r1", kAt).error(), ErrDevtermUnknownSigningKey);
  // Expiry is at 60 seconds and the leeway is 15, so 75 is the first second that is refused.
  EXPECT_EQ(VerifyDevtermOpen(set.get(), open.token, "r1", kAt + std::chrono::seconds(75)).error(), ErrExpired);
  // The signature and key are good here; only the claims keep an open ticket from serving as a
  // renew ticket.
  EXPECT_EQ(VerifyDevtermRenew(set.get(), open.token, kAt).error(), ErrDevtermInvalidTicket);
}

TEST_F(DevtermTest, KeyLookupAndHeader) {
  object c = OpenClaimsJson();
  EXPECT_TRUE(VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, c), "r1", kAt));
  // Unknown kid, empty set, absent set.
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.Sign(R"({"alg":"EdDSA","kid":"k2"})", c), "r1", kAt).error(),
            ErrDevtermUnknownSigningKey);
  auto empty = NewDevtermKeySet({});
  EXPECT_EQ(VerifyDevtermOpen(empty.get(), signer_.Sign(kHdr, c), "r1", kAt).error(), ErrDevtermUnknownSigningKey);
  // A null set behaves like an empty one, so callers get an unknown key error and not a crash.
  EXPECT_EQ(VerifyDevtermOpen(nullptr, signer_.Sign(kHdr, c), "r1", kAt).error(), ErrDevtermUnknownSigningKey);
  EXPECT_EQ(Len(nullptr), 0u);
  EXPECT_EQ(Len(set_.get()), 1u);
  // Missing, empty or non-string kid; non-EdDSA algs; a signature by another key; empty relay id.
  for (std::string hdr : {R"({"alg":"EdDSA"})", R"({"alg":"EdDSA","kid":""})", R"({"alg":"EdDSA","kid":1})",
                          R"({"alg":"HS256","kid":"k1"})", R"({"alg":"none","kid":"k1"})"}) {
    EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.Sign(hdr, c), "r1", kAt).error(), ErrDevtermInvalidTicket) << hdr;
  }
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), other_.Sign(kHdr, c), "r1", kAt).error(), ErrDevtermInvalidTicket);
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, c), "", kAt).error(), ErrDevtermInvalidTicket);
  // A bad signature on an expired ticket is invalid, not expired.
  std::string expired = other_.Sign(kHdr, With(c, {{"exp", kNow - 100}}));
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), expired, "r1", kAt).error(), ErrDevtermInvalidTicket);
}

// The signature covers whatever follows the claims JSON; it is refused all the same.
TEST_F(DevtermTest, NothingMayFollowTheClaims) {
  const std::string claims = base::JsonEncode(OpenClaimsJson());
  // Trailing whitespace is still plain JSON and passes, which shows that the refusals below come
  // from the extra content.
  EXPECT_TRUE(VerifyDevtermOpen(set_.get(), signer_.SignRaw(kHdr, claims + " \n"), "r1", kAt));
  for (std::string tail : {"{}", " x", "\"\""}) {
    EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.SignRaw(kHdr, claims + tail), "r1", kAt).error(),
              ErrDevtermInvalidTicket)
        << tail;
  }
}

TEST_F(DevtermTest, LeewayOnExpiryAndIssueTime) {
  using std::chrono::seconds;
  std::string t = signer_.Sign(kHdr, OpenClaimsJson());  // exp = kNow + 60
  // A ticket is live while now is less than exp plus 15 seconds, so 74 seconds in passes and 75
  // does not.
  EXPECT_TRUE(VerifyDevtermOpen(set_.get(), t, "r1", kAt + seconds(60 + 14)));
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), t, "r1", kAt + seconds(60 + 15)).error(), ErrExpired);
  // iat 15 s ahead passes, 16 s fails as invalid.
  EXPECT_TRUE(VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, With(OpenClaimsJson(), {{"iat", kNow + 15}})), "r1", kAt));
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, With(OpenClaimsJson(), {{"iat", kNow + 16}})), "r1", kAt).error(),
            ErrDevtermInvalidTicket);
  // nbf gets the same treatment as iat: 16 seconds ahead is too far, and the error is invalid, not
  // expired.
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, With(OpenClaimsJson(), {{"nbf", kNow + 16}})), "r1", kAt).error(),
            ErrDevtermInvalidTicket);
  // No exp: invalid, never expired.
  EXPECT_EQ(VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, Without(OpenClaimsJson(), "exp")), "r1", kAt).error(),
            ErrDevtermInvalidTicket);
}

TEST_F(DevtermTest, OpenClaimChecks) {
  struct Case {
    const char* name;
    object claims;
    bool ok;
  };
  object c = OpenClaimsJson();
  // Slot runs from 1 to 5. Numbers are judged by value, so 1.0 serves as version 1, while 2.5 is
  // no slot and 1e300 fits no 64-bit integer. An audience array is refused even when it holds the
  // right value. Some claims must be present but may be empty, such as dn, while dt and jti need
  // text. The user claim may be absent, but once present it must be a valid shell user.
  std::vector<Case> cases = {
      {"slot 5", With(c, {{"slot", 5}}), true},
      {"slot 0", With(c, {{"slot", 0}}), false},
      {"slot 6", With(c, {{"slot", 6}}), false},
      {"slot 2.5", With(c, {{"slot", 2.5}}), false},
      {"slot string", With(c, {{"slot", "2"}}), false},
      {"v 2", With(c, {{"v", 2}}), false},
      {"v 1.0", With(c, {{"v", 1.0}}), true},
      {"v huge", With(c, {{"v", 1e300}}), false},
      {"aud array", With(c, {{"aud", boost::json::array{"devterm-open"}}}), false},
      {"dn missing", Without(c, "dn"), false},
      {"dn empty", With(c, {{"dn", ""}}), true},
      {"user root", With(c, {{"user", "root"}}), false},
      {"user empty", With(c, {{"user", ""}}), false},
      {"user number", With(c, {{"user", 7}}), false},
      {"user ok", With(c, {{"user", "deploy"}}), true},
      {"vip number", With(c, {{"vip", 7}}), false},
      {"role other", With(c, {{"role", "admin"}}), false},
      {"dt empty", With(c, {{"dt", ""}}), false},
      {"jti empty", With(c, {{"jti", ""}}), false},
      {"unknown claims ignored", With(c, {{"zzz", boost::json::array{1, 2}}}), true},
      {"iat fraction", With(c, {{"iat", kNow + 0.5}}), false},
  };
  for (const auto& k : cases) {
    // The right key signs all cases, so the claims alone decide the result.
    auto r = VerifyDevtermOpen(set_.get(), signer_.Sign(kHdr, k.claims), "r1", kAt);
    EXPECT_EQ(r.ok(), k.ok) << k.name;
    if (!k.ok) {
      EXPECT_EQ(r.error(), ErrDevtermInvalidTicket) << k.name;
    }
  }
}

TEST_F(DevtermTest, DeviceAndRenewRoleShapes) {
  object d = DeviceClaimsJson();
  // A grantee ticket needs these changes together: a viewer other than the owner, a share and a
  // shell user.
  object grantee = With(d, {{"role", "grantee"}, {"share", "s1"}, {"vacct", "bob"}, {"user", "deploy"}});
  struct Case {
    const char* name;
    object claims;
    bool ok;
  };
  // Changing one side of a role's rule breaks it: an owner ticket viewed by bob fails, and so does
  // a grantee ticket viewed by alice. The pick claim must be a boolean and needs a user, yet a
  // grantee ticket that has a user still may not carry it.
  std::vector<Case> dev = {
      {"owner", d, true},
      {"grantee", grantee, true},
      {"pick without user", With(d, {{"pick", true}}), false},
      {"pick not bool", With(d, {{"pick", "yes"}}), false},
      {"grantee picked", With(grantee, {{"pick", true}}), false},
      {"owner viewer differs", With(d, {{"vacct", "bob"}}), false},
      {"grantee viewer is owner", With(grantee, {{"vacct", "alice"}}), false},
      {"grantee without user", Without(grantee, "user"), false},
      {"ojti missing", Without(d, "ojti"), false},
  };
  for (const auto& k : dev) {
    auto r = VerifyDevtermDevice(set_.get(), signer_.Sign(kHdr, k.claims), "d1", kAt);
    EXPECT_EQ(r.ok(), k.ok) << k.name;
  }
  object n = RenewClaimsJson();
  // An owner must have an empty share and a grantee a filled one, so neither role can pass with
  // the other's shape.
  std::vector<Case> renew = {
      {"owner", n, true},
      {"owner with share", With(n, {{"share", "s"}}), false},
      {"grantee", With(n, {{"role", "grantee"}, {"share", "s"}, {"user", "u1"}}), true},
      {"grantee no share", With(n, {{"role", "grantee"}, {"user", "u1"}}), false},
  };
  for (const auto& k : renew) {
    auto r = VerifyDevtermRenew(set_.get(), signer_.Sign(kHdr, k.claims), kAt);
    EXPECT_EQ(r.ok(), k.ok) << k.name;
  }
  // This verifier takes no relay or device to match, so the relay it returns is simply what the
  // ticket says.
  auto ok = VerifyDevtermRenew(set_.get(), signer_.Sign(kHdr, n), kAt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Slot, 5);
  EXPECT_EQ(ok->Relay, "r1");
}

TEST(ValidShellUser, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Only the exact lowercase name root is barred, so Root passes. All-digit names are refused,
  // since many tools read them as a user id, and so are a leading dash and the two dot names. The
  // limit is 32 characters.
  for (const auto& c : std::vector<Case>{{"root", false}, {"Root", true}, {"-x", false}, {"1000", false}, {"a1", true},
                                         {".", false},   {"..", false},  {"a.b_c-d", true}, {std::string(32, 'a'), true},
                                         {std::string(33, 'a'), false}, {"a b", false}, {"", false}, {"é", false}}) {
    EXPECT_EQ(ValidShellUser(c.name), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace velmor::token
