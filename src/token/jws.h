// The compact JWS form shared by both ticket families: header.claims.signature, each part
// base64url without padding. Parsing only splits and decodes; the verifiers decide what to trust.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::token {

struct CompactJws {
  std::string_view signing_input;  // "header.claims", the bytes the signature covers
  boost::json::object header;
  boost::json::object claims;
  std::string signature;  // raw bytes
  std::string alg;        // header "alg" when it is a string, else empty
};

// Splits and decodes a compact token. `signing_input` points into `token`.
base::Result<CompactJws> ParseCompact(std::string_view token);

// "header.claims.signature" with `sign` producing the raw signature over "header.claims".
std::string EncodeSegment(std::string_view bytes);

// The registered time claims as whole seconds, the way the token library reads them.
// nullopt: the claim is absent. Sets `bad` when present but not a number.
std::optional<double> NumericClaim(const boost::json::object& claims, std::string_view name, bool& bad);

// Time rules of the token library: valid when now < exp + leeway; when iat (if checked) and nbf
// are present, now must not be before them minus leeway.
struct TimeVerdict {
  bool expired = false;  // "exp" lies in the past (the outcome callers tell apart)
  bool invalid = false;  // any other failure of the time rules
};
TimeVerdict CheckTimes(const boost::json::object& claims, std::chrono::system_clock::time_point now,
                       std::chrono::seconds leeway, bool require_exp, bool check_iat);

}  // namespace velmor::token
