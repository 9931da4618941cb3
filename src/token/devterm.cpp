/*
 * Turns a compact ticket into typed claims or one of three errors. The three verifiers share their
 * stages: parse settles signature, key and time; devtermHeader settles required names, audience
 * and version; a devtermReader then copies the claims out and remembers type failures, which are
 * tested once at the end with the rules of that ticket kind. The order matters: no claim is judged
 * before the signature over it has held, and a struct is returned only after the final test.
 */
#include "token/devterm.h"

#include <boost/json.hpp>
#include <sodium.h>

#include <cmath>
#include <initializer_list>

#include "token/jws.h"

namespace velmor::token {

namespace json = boost::json;

// The pointer leads into the set's own map, so it is good only while the set lives; an unknown kid
// gives null.
const Ed25519PublicKey* DevtermKeySet::Find(std::string_view kid) const {
  // The map is keyed by std::string without a transparent hash, so the view has to be copied for
  // the lookup.
  auto it = keys_.find(std::string(kid));
  return it == keys_.end() ? nullptr : &it->second;
}

std::shared_ptr<const DevtermKeySet> NewDevtermKeySet(std::unordered_map<std::string, Ed25519PublicKey> keys) {
  return std::make_shared<const DevtermKeySet>(std::move(keys));
}

namespace {

// Above this limit a double no longer holds every integer: 2^53 + 1 rounds to 2^53. It also keeps
// the cast to int64_t in num within range.
constexpr double kMaxExactInt = 9007199254740992.0;  // 2^53

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view msg, std::string_view sig) {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  // The verify call takes a bare signature pointer and reads crypto_sign_BYTES from it, so a
  // shorter signature must be stopped here.
  if (!ready || sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     key.data()) == 0;
}

// Signature, key lookup and time rules; the claim map on success.
base::Result<json::object> parse(const DevtermKeySet* set, std::string_view ticket, TimePoint now) {
  auto jws = ParseCompact(ticket);
  if (!jws) return ErrDevtermInvalidTicket;
  // The algorithm is fixed here, not chosen by the header: a ticket naming another one fails
  // before any key is looked up.
  if (jws->alg != "EdDSA") return ErrDevtermInvalidTicket;
  const auto* kid = jws->header.if_contains("kid");
  if (kid == nullptr || !kid->is_string() || kid->as_string().empty()) {
    return ErrDevtermInvalidTicket;  // a missing kid is reported as an invalid ticket
  }
  // A null set acts as an empty one, so it gives the unknown-key error, which callers can tell
  // from a bad ticket.
  const Ed25519PublicKey* key = set == nullptr ? nullptr : set->Find(kid->as_string());
  if (key == nullptr) return ErrDevtermUnknownSigningKey;
  if (!Ed25519Verify(*key, jws->signing_input, jws->signature)) return ErrDevtermInvalidTicket;
  // With the 15-second leeway, exp 1000 is accepted until just before 1015 and iat 1000 from 985
  // on.
  TimeVerdict t = CheckTimes(jws->claims, now, kDevtermLeeway, /*require_exp=*/true, /*check_iat=*/true);
  // Expiry goes first: a ticket that is expired and also breaks another time rule is reported as
  // expired.
  if (t.expired) return ErrExpired;
  if (t.invalid) return ErrDevtermInvalidTicket;
  return std::move(jws->claims);
}

// Reads claims by type; any failed read marks the whole ticket bad, but reading goes on.
class devtermReader {
 public:
  // Keeps a reference, so the claim map must outlive the reader.
  explicit devtermReader(const json::object& c) : c_(c) {}
  bool bad() const { return bad_; }

  // Missing and wrongly typed claims both mark the ticket bad. An empty string does not; the
  // verifiers test for that where it matters.
  std::string str(std::string_view name) {
    const auto* v = c_.if_contains(name);
    if (v == nullptr || !v->is_string()) {
      bad_ = true;
      return {};
    }
    return std::string(v->as_string());
  }
  // Absence is fine and reads as empty, but a claim that is present with another type still marks
  // the ticket bad.
  std::string optStr(std::string_view name) { return c_.contains(name) ? str(name) : std::string(); }
  // A present name must pass ValidShellUser, which refuses the empty string. After a good read, an
  // empty result therefore means that the claim was absent.
  std::string optUser(std::string_view name) {
    if (!c_.contains(name)) return {};
    std::string s = str(name);
    if (!ValidShellUser(s)) bad_ = true;
    return s;
  }
  // Absent reads as false; anything present that is not a JSON boolean, null included, marks the
  // ticket bad.
  bool optBool(std::string_view name) {
    const auto* v = c_.if_contains(name);
    if (v == nullptr) return false;
    if (v->is_bool()) return v->get_bool();
    bad_ = true;
    return false;
  }
  // Boost.JSON stores 1 as an integer and 1.0 as a double; both end up as 1 here, while 1.5 is
  // refused. A failure returns 0, so check bad() before relying on the value.
  int64_t num(std::string_view name) {
    const auto* v = c_.if_contains(name);
    double d = 0;
    if (v != nullptr && v->is_double()) {
      d = v->get_double();
    } else if (v != nullptr && v->is_int64()) {
      d = static_cast<double>(v->get_int64());
    } else if (v != nullptr && v->is_uint64()) {
      d = static_cast<double>(v->get_uint64());
    } else {
      bad_ = true;
      return 0;
    }
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxExactInt) {
      bad_ = true;
      return 0;
    }
    return static_cast<int64_t>(d);
  }

 private:
  const json::object& c_;
  bool bad_ = false;
};

// Required names present, "aud" the kind's audience, "v" equal to 1.
bool devtermHeader(const json::object& c, std::string_view audience, std::initializer_list<std::string_view> required) {
  for (auto name : required) {
    if (!c.contains(name)) return false;
  }
  // at() throws on a missing name, so every caller's required list has to contain "aud".
  const auto& aud = c.at("aud");
  // The audience keeps the ticket kinds apart: a renew ticket signed with the same key cannot pass
  // as an open one. The array form of "aud" is refused.
  if (!aud.is_string() || aud.as_string() != audience) return false;
  devtermReader r(c);
  return r.num("v") == 1 && !r.bad();
}

bool RoleKnown(const std::string& role) { return role == kRoleOwner || role == kRoleGrantee; }
// Takes the 64-bit value so that the range is judged before narrowing: 4294967297 cast to a 32-bit
// int would become slot 1.
bool SlotOK(int64_t slot) { return slot >= 1 && slot <= 5; }

}  // namespace

base::Result<OpenClaims> VerifyDevtermOpen(const DevtermKeySet* set, std::string_view ticket, std::string_view relayID,
                                           TimePoint now) {
  // An empty relayID would equal an empty "relay" claim in the comparison below, so it is refused
  // up front.
  if (relayID.empty()) return ErrDevtermInvalidTicket;
  auto claims = parse(set, ticket, now);
  if (!claims) return claims.error();
  const auto& c = *claims;
  if (!devtermHeader(c, "devterm-open",
                     {"v", "aud", "jti", "iat", "exp", "vacct", "role", "share", "dev", "relay", "slot", "dn", "rn", "dt"})) {
    return ErrDevtermInvalidTicket;
  }
  devtermReader r(c);
  OpenClaims o;
  // devtermHeader has already proved that "v" is 1.
  o.V = 1;
  o.JTI = r.str("jti");
  o.IssuedAt = r.num("iat");
  o.ExpiresAt = r.num("exp");
  o.Viewer = r.str("vacct");
  o.Role = r.str("role");
  o.Share = r.str("share");
  o.Device = r.str("dev");
  o.Relay = r.str("relay");
  int64_t slot = r.num("slot");
  o.DeviceName = r.str("dn");
  o.RelayName = r.str("rn");
  o.DeviceVIP = r.optStr("vip");
  o.SlotRemark = r.optStr("remark");
  o.ShellUser = r.optUser("user");
  // The nested ticket is only required to be non-empty here; it is not parsed.
  o.DeviceTicket = r.str("dt");
  // One test after all the reads suffices, because the reader never clears its bad mark.
  if (r.bad() || o.JTI.empty() || o.Viewer.empty() || o.Device.empty() || o.DeviceTicket.empty() || !RoleKnown(o.Role) ||
      !SlotOK(slot) || o.Relay != relayID) {
    return ErrDevtermInvalidTicket;
  }
  o.Slot = static_cast<int>(slot);
  return o;
}

base::Result<DeviceClaims> VerifyDevtermDevice(const DevtermKeySet* set, std::string_view ticket,
                                               std::string_view device, TimePoint now) {
  // As with relayID above, an empty device would match an empty "dev" claim.
  if (device.empty()) return ErrDevtermInvalidTicket;
  auto claims = parse(set, ticket, now);
  if (!claims) return claims.error();
  const auto& c = *claims;
  if (!devtermHeader(c, "devterm-device",
                     {"v", "aud", "jti", "iat", "exp", "dev", "oacct", "vacct", "role", "share", "relay", "slot", "ojti"})) {
    return ErrDevtermInvalidTicket;
  }
  devtermReader r(c);
  DeviceClaims d;
  d.V = 1;
  d.JTI = r.str("jti");
  d.IssuedAt = r.num("iat");
  d.ExpiresAt = r.num("exp");
  d.Device = r.str("dev");
  d.OwnerAccount = r.str("oacct");
  d.Viewer = r.str("vacct");
  d.Role = r.str("role");
  d.Share = r.str("share");
  d.Relay = r.str("relay");
  int64_t slot = r.num("slot");
  d.OpenJTI = r.str("ojti");
  d.ShellUser = r.optUser("user");
  d.UserPicked = r.optBool("pick");
  // Only a slot in range is narrowed. The 0 stored otherwise never leaves, since the test below
  // repeats SlotOK.
  d.Slot = SlotOK(slot) ? static_cast<int>(slot) : 0;
  // RoleShapeOK compares several fields with each other, so it needs the whole struct filled in. A
  // picked user must also be named.
  if (r.bad() || d.JTI.empty() || d.OwnerAccount.empty() || d.Viewer.empty() || d.Relay.empty() || d.OpenJTI.empty() ||
      !RoleKnown(d.Role) || !SlotOK(slot) || d.Device != device || (d.UserPicked && d.ShellUser.empty()) ||
      !RoleShapeOK(d)) {
    return ErrDevtermInvalidTicket;
  }
  return d;
}

// Takes no relay or device to compare with: both come back merely known to be non-empty, and
// matching them is left to the caller.
base::Result<RenewClaims> VerifyDevtermRenew(const DevtermKeySet* set, std::string_view ticket, TimePoint now) {
  auto claims = parse(set, ticket, now);
  if (!claims) return claims.error();
  const auto& c = *claims;
  if (!devtermHeader(c, "devterm-renew",
                     {"v", "aud", "jti", "iat", "exp", "vacct", "role", "share", "dev", "slot", "relay"})) {
    return ErrDevtermInvalidTicket;
  }
  devtermReader r(c);
  RenewClaims n;
  n.V = 1;
  n.JTI = r.str("jti");
  n.IssuedAt = r.num("iat");
  n.ExpiresAt = r.num("exp");
  n.Viewer = r.str("vacct");
  n.Role = r.str("role");
  n.Share = r.str("share");
  n.Device = r.str("dev");
  int64_t slot = r.num("slot");
  n.Relay = r.str("relay");
  n.ShellUser = r.optUser("user");
  n.UserPicked = r.optBool("pick");
  n.Slot = SlotOK(slot) ? static_cast<int>(slot) : 0;
  if (r.bad() || n.JTI.empty() || n.Viewer.empty() || n.Device.empty() || n.Relay.empty() || !RoleKnown(n.Role) ||
      !SlotOK(slot) || (n.UserPicked && n.ShellUser.empty()) || !RoleShapeOK(n)) {
    return ErrDevtermInvalidTicket;
  }
  return n;
}

}  // namespace velmor::token
