// HS256 tokens shared with the coordination server: open tickets (exchanged at /open), session
// tokens (our cookie) and internal bearers (coord's management calls). Every token names the
// gateway it is for in "thost".
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "token/hmac_key.h"

namespace velmor::token {

// One value for every expired ticket, HS256 or Ed25519, so callers can tell expiry apart.
inline const base::Error ErrExpired = base::Error::New("token: expired");
inline const base::Error ErrEmptyHostID = base::Error::New("velmor: empty hostID");

inline constexpr std::string_view kAudOpen = "velmor-open";
inline constexpr std::string_view kAudSession = "velmor-session";
inline constexpr std::string_view kAudInternal = "velmor-internal";
inline constexpr std::chrono::seconds kSessionLifetime{8 * 3600};

struct VelmorClaims {
  std::string Sub;
  std::vector<std::string> Args;
  std::string JTI;
};

struct IssuedSession {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

class Issuer {
 public:
  // The first secret signs; all of them verify, in order (current, then previous during a
  // rotation). An empty list or a secret under 16 bytes is a programming error: it throws.
  static std::shared_ptr<const Issuer> NewIssuerWithSecrets(std::vector<std::string> secrets,
                                                            const base::Clock& clock = base::Clock::System());

  base::Result<VelmorClaims> VerifyVelmorOpen(std::string_view token, std::string_view hostID) const;
  base::Result<VelmorClaims> VerifyVelmorSession(std::string_view token, std::string_view hostID) const;
  base::Error VerifyVelmorInternal(std::string_view token, std::string_view hostID) const;
  // A session token for `account`, valid for 8 hours; "args" only when non-empty.
  base::Result<IssuedSession> IssueVelmorSession(std::string_view account, std::string_view hostID,
                                                 const std::vector<std::string>& args) const;

  // Signature over the pool plus the time rules; exposed for the other checks and for tests.
  base::Result<boost::json::object> verifyClaims(std::string_view token) const;
  base::Result<boost::json::object> verifyVelmorClaims(std::string_view token, std::string_view audience,
                                                       std::string_view hostID) const;
  static base::Result<VelmorClaims> claimsToVelmorClaims(const boost::json::object& claims);

  Issuer(std::vector<std::string> secrets, const base::Clock& clock);

 private:

  // Tells this issuer's cached verdicts apart from another's (see VerifyVelmorSession).
  const std::uint64_t id_;
  // Never replaced after construction, so readers need no lock.
  const std::vector<std::string> secrets_;
  std::vector<HmacSha256Key> keys_;  // HS256 state of each secret, in the same order
  const base::Clock& clock_;
};

// HMAC-SHA2 for the HS256/384/512 family; empty for any other alg.
std::string HmacJws(std::string_view alg, std::string_view key, std::string_view data);

}  // namespace velmor::token
