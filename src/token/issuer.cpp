/*
 * Signs and checks HMAC tokens with a pool of shared secrets. Checking narrows in steps:
 * verifyClaims finds a secret that fits and applies the time rules, verifyVelmorClaims ties the
 * token to one audience and host, and claimsToVelmorClaims extracts typed fields. Session tokens
 * first go through a cache of earlier successes. That cache belongs to one thread and the issuer's
 * own fields stay unchanged after construction, so neither needs a lock.
 */
#include "token/issuer.h"

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "base/json.h"
#include "token/jws.h"

namespace velmor::token {

namespace json = boost::json;

namespace {
constexpr std::size_t kMinSecret = 16;

const base::Error kErrAudMismatch = base::Error::New("velmor: aud mismatch");
const base::Error kErrHostMismatch = base::Error::New("velmor: host mismatch");
const base::Error kErrSignatureInvalid = base::Error::New("token signature is invalid: signature is invalid");

// Only a plain string matches; a claim given as an array does not, even if it contains the wanted
// value.
bool StringClaimIs(const json::object& c, std::string_view name, std::string_view want) {
  const auto* v = c.if_contains(name);
  return v != nullptr && v->is_string() && v->as_string() == want;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::string HmacJws(std::string_view alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : nullptr;
  if (md == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may have a null data pointer, so HMAC gets the address of a real byte together
  // with length 0.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::shared_ptr<const Issuer> Issuer::NewIssuerWithSecrets(std::vector<std::string> secrets, const base::Clock& clock) {
  // IssueVelmorSession signs with keys_.front(), which needs at least one secret.
  if (secrets.empty()) throw std::invalid_argument("token: at least one secret required");
  for (std::size_t i = 0; i < secrets.size(); i++) {
    if (secrets[i].size() < kMinSecret) {
      // The message gives the index and length, not the secret itself.
      throw std::invalid_argument(
          fmt::format("token: secret[{}] must be at least {} bytes (got {})", i, kMinSecret, secrets[i].size()));
    }
  }
  return std::make_shared<const Issuer>(std::move(secrets), clock);
}

namespace {
// Ids are counted, not taken from addresses: a new issuer placed where a destroyed one stood must
// not match its cached verdicts.
std::atomic<std::uint64_t> gIssuers{0};
}  // namespace

// The increment comes before the read, so the first id is 1 and 0 stays free for blank cache
// entries.
Issuer::Issuer(std::vector<std::string> secrets, const base::Clock& clock)
    : id_(++gIssuers), secrets_(std::move(secrets)), clock_(clock) {
  keys_.reserve(secrets_.size());
  // Reads the member, because the parameter has been moved from by now. Index i must mean the same
  // secret in both vectors.
  for (const auto& s : secrets_) keys_.emplace_back(s);
}

base::Result<json::object> Issuer::verifyClaims(std::string_view token) const {
  auto jws = ParseCompact(token);
  if (!jws) return jws.error();
  // Anything outside the HMAC family stops here, before a secret is used.
  const bool hmac = jws->alg == "HS256" || jws->alg == "HS384" || jws->alg == "HS512";
  if (!hmac) {
    // jws->alg is empty both for a missing and for a non-string "alg", so the header is read again
    // to word the error.
    const auto* alg = jws->header.if_contains("alg");
    return base::Errorf("unexpected alg: {}", alg == nullptr ? std::string("<nil>")
                                              : alg->is_string() ? std::string(alg->as_string())
                                                                 : base::JsonEncode(*alg));
  }
  // Overwritten by each failing secret, so the caller sees the failure of the last one tried.
  base::Error last;
  const bool hs256 = jws->alg == "HS256";
  for (std::size_t i = 0; i < secrets_.size(); i++) {
    std::string mac;
    if (hs256) {
      auto sum = keys_[i].Sum(jws->signing_input);
      mac.assign(reinterpret_cast<const char*>(sum.data()), sum.size());
    } else {
      mac = HmacJws(jws->alg, secrets_[i], jws->signing_input);
    }
    // Sizes are compared first because CRYPTO_memcmp reads mac.size() bytes from both sides. Its
    // running time does not depend on where they differ.
    if (mac.size() != jws->signature.size() ||
        CRYPTO_memcmp(mac.data(), jws->signature.data(), mac.size()) != 0) {
      last = kErrSignatureInvalid;
      continue;
    }
    // No leeway here: a token with exp 1000 is expired at 1000 sharp.
    TimeVerdict t = CheckTimes(jws->claims, clock_.Now(), std::chrono::seconds(0), false, false);
    if (t.expired) return ErrExpired;  // the right secret signed it: no point trying the others
    if (t.invalid) {
      last = base::Error::New("token has invalid claims: token is not valid yet or has a malformed time claim");
      continue;
    }
    return std::move(jws->claims);
  }
  return last;
}

base::Result<json::object> Issuer::verifyVelmorClaims(std::string_view token, std::string_view audience,
                                                      std::string_view hostID) const {
  // An empty hostID would match a token whose "thost" is empty.
  if (hostID.empty()) return kErrHostMismatch;
  auto claims = verifyClaims(token);
  if (!claims) return claims.error();
  // All three token kinds are signed with the same secrets; the audience stops an open token from
  // serving as a session cookie.
  if (!StringClaimIs(*claims, "aud", audience)) return kErrAudMismatch;
  if (!StringClaimIs(*claims, "thost", hostID)) return kErrHostMismatch;
  return claims;
}

base::Result<VelmorClaims> Issuer::claimsToVelmorClaims(const json::object& claims) {
  VelmorClaims out;
  const auto* sub = claims.if_contains("sub");
  if (sub == nullptr || !sub->is_string() || sub->as_string().empty()) return base::Error::New("velmor: missing sub");
  out.Sub = std::string(sub->as_string());
  // "args" may be absent, but if present it must be an array of strings; one bad element fails the
  // whole token.
  if (const auto* args = claims.if_contains("args"); args != nullptr) {
    if (!args->is_array()) return base::Error::New("velmor: malformed args claim");
    for (const auto& a : args->as_array()) {
      if (!a.is_string()) return base::Error::New("velmor: malformed args element");
      out.Args.emplace_back(a.as_string());
    }
  }
  // A "jti" of another type counts as absent. VerifyVelmorOpen is the caller that insists on one.
  if (const auto* jti = claims.if_contains("jti"); jti != nullptr && jti->is_string()) out.JTI = std::string(jti->as_string());
  return out;
}

base::Result<VelmorClaims> Issuer::VerifyVelmorOpen(std::string_view token, std::string_view hostID) const {
  auto claims = verifyVelmorClaims(token, kAudOpen, hostID);
  if (!claims) return claims.error();
  auto vc = claimsToVelmorClaims(*claims);
  if (vc && vc->JTI.empty()) return base::Error::New("velmor: missing jti");
  return vc;
}

namespace {

// Session cookies this thread has verified. A browser sends the same cookie with every request,
// and what the signature covers cannot change, so a cookie seen before needs only the time rules
// checked again. Successes only, keyed by issuer, host and the whole token.
class SessionVerdicts {
 public:
  // VerifyVelmorSession fills this by position, so the order of the members matters.
  struct Entry {
    std::uint64_t issuer = 0;
    std::size_t hash = 0;
    std::string hostID, token;
    json::object claims;  // for the time rules
    VelmorClaims verified;
  };

  static SessionVerdicts& ForThisThread() {
    thread_local SessionVerdicts verdicts;
    return verdicts;
  }

  // The hash is compared first to skip most entries cheaply; token and host are still compared in
  // full, so a hash collision cannot return another token's verdict. The pointer holds only until
  // the next Add, which may move or overwrite entries.
  Entry* Find(std::uint64_t issuer, std::size_t hash, std::string_view hostID, std::string_view token) {
    for (auto& e : entries_) {
      if (e.hash == hash && e.issuer == issuer && e.token == token && e.hostID == hostID) return &e;
    }
    return nullptr;
  }
  // Grows to 64 entries, then works as a ring: the 65th replaces index 0, the 66th index 1.
  void Add(Entry e) {
    if (entries_.size() < kSize) {
      entries_.push_back(std::move(e));
    } else {
      entries_[next_] = std::move(e);  // the oldest goes
      next_ = (next_ + 1) % kSize;
    }
  }
  // Blanks the entry in place, so the others keep their positions and next_ stays right.
  void Remove(Entry* e) {
    *e = Entry{};  // never matches: issuer ids start at 1
  }

 private:
  static constexpr std::size_t kSize = 64;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

}  // namespace

base::Result<VelmorClaims> Issuer::VerifyVelmorSession(std::string_view token, std::string_view hostID) const {
  auto& verdicts = SessionVerdicts::ForThisThread();
  const std::size_t hash = std::hash<std::string_view>{}(token);
  if (auto* seen = verdicts.Find(id_, hash, hostID, token)) {
    // The signature is not computed again, but time moves on, so exp and nbf are judged afresh on
    // every hit.
    TimeVerdict t = CheckTimes(seen->claims, clock_.Now(), std::chrono::seconds(0), false, false);
    if (t.expired) return ErrExpired;
    if (!t.invalid) return seen->verified;
    verdicts.Remove(seen);  // the full check below gives the exact error
  }
  auto claims = verifyVelmorClaims(token, kAudSession, hostID);
  if (!claims) return claims.error();
  auto verified = claimsToVelmorClaims(*claims);
  if (verified) {
    // The claims are moved only after claimsToVelmorClaims has copied its fields out of them.
    // Failures are not stored, so a failing token takes the full path each time.
    verdicts.Add({id_, hash, std::string(hostID), std::string(token), std::move(*claims), *verified});
  }
  return verified;
}

base::Error Issuer::VerifyVelmorInternal(std::string_view token, std::string_view hostID) const {
  // claimsToVelmorClaims is not run, so an internal bearer needs neither "sub" nor "jti".
  return verifyVelmorClaims(token, kAudInternal, hostID).error();
}

base::Result<IssuedSession> Issuer::IssueVelmorSession(std::string_view account, std::string_view hostID,
                                                       const std::vector<std::string>& args) const {
  if (hostID.empty()) return ErrEmptyHostID;
  auto now = clock_.Now();
  // Eight hours are 28800 seconds: issued at 1000, the token expires at 29800.
  auto expiry = now + kSessionLifetime;
  json::object claims;
  claims["sub"] = account;
  claims["aud"] = kAudSession;
  claims["thost"] = hostID;
  claims["iat"] = UnixSeconds(now);
  claims["exp"] = UnixSeconds(expiry);
  if (!args.empty()) {
    json::array a;
    for (const auto& s : args) a.emplace_back(s);
    claims["args"] = std::move(a);
  }
  // The MAC covers these exact encoded bytes, so the same string must be sent. The claims have no
  // "jti", which the session check does not demand.
  std::string input = EncodeSegment(R"({"alg":"HS256","typ":"JWT"})") + "." + EncodeSegment(base::JsonEncode(claims));
  auto mac = keys_.front().Sum(input);
  return IssuedSession{input + "." + EncodeSegment(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())),
                       expiry};
}

}  // namespace velmor::token
