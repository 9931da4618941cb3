/*
 * Splits a compact token into header, claims and signature, and judges its time claims. Nothing
 * here checks a signature: ParseCompact hands back the signed text and the signature bytes, and
 * the caller must verify them before trusting the claims it passes to CheckTimes.
 */
#include "token/jws.h"

#include <boost/json.hpp>

#include <cmath>

#include "base/base64.h"
#include "base/json.h"

namespace velmor::token {

namespace json = boost::json;

namespace {

base::Result<json::object> DecodeObject(std::string_view segment, const char* what) {
  auto raw = base::Base64Decode(segment, base::Base64::kRawURL);
  if (!raw) return base::Errorf("token is malformed: could not base64 decode {}: {}", what, raw.error());
  // One JSON value and nothing after it: bytes after the claims are no part of any ticket, even
  // though the signature covers them.
  auto v = base::JsonParseExact(*raw);
  if (!v) return base::Errorf("token is malformed: could not JSON decode {}: {}", what, v.error());
  if (!v->is_object()) return base::Errorf("token is malformed: {} is not a JSON object", what);
  return std::move(v->as_object());
}

}  // namespace

base::Result<CompactJws> ParseCompact(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return base::Error::New("token is malformed: token contains an invalid number of segments");
  auto second = token.find('.', first + 1);
  // Exactly two dots are allowed: in "a.b.c" they stand at 1 and 3, and a third one fails.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Error::New("token is malformed: token contains an invalid number of segments");
  }
  CompactJws out;
  // The signature covers the encoded text as received, here "a.b", not the decoded JSON.
  out.signing_input = token.substr(0, second);
  auto header = DecodeObject(token.substr(0, first), "header");
  if (!header) return header.error();
  out.header = std::move(*header);
  auto claims = DecodeObject(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return claims.error();
  out.claims = std::move(*claims);
  auto sig = base::Base64Decode(token.substr(second + 1), base::Base64::kRawURL);
  if (!sig) return base::Errorf("token is malformed: could not base64 decode signature: {}", sig.error());
  out.signature = std::move(*sig);
  // A missing or non-string "alg" leaves the field empty, so it matches no algorithm name in the
  // callers.
  if (const auto* alg = out.header.if_contains("alg"); alg != nullptr && alg->is_string()) {
    out.alg = std::string(alg->as_string());
  }
  return out;
}

std::string EncodeSegment(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64::kRawURL); }

// Three outcomes: a value; nothing with `bad` untouched when the claim is absent; nothing with
// `bad` set when it is malformed. It never clears `bad`, so the caller resets it between claims.
std::optional<double> NumericClaim(const json::object& claims, std::string_view name, bool& bad) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return std::nullopt;
  // Claims are read as JSON numbers in double precision, like a generic decoder does.
  if (v->is_double()) {
    if (std::isfinite(v->get_double())) return v->get_double();
    bad = true;  // 1e400 and the like do not decode as a number
    return std::nullopt;
  }
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  bad = true;
  return std::nullopt;
}

// The two flags are set independently and both may be true; the caller decides which one wins.
TimeVerdict CheckTimes(const json::object& claims, std::chrono::system_clock::time_point now,
                       std::chrono::seconds leeway, bool require_exp, bool check_iat) {
  using namespace std::chrono;
  // Compared in seconds; a numeric date keeps whole seconds (fractions are cut), as the token
  // library stores it.
  const double now_s = duration<double>(now.time_since_epoch()).count();
  const auto lee = static_cast<double>(leeway.count());
  TimeVerdict v;
  bool bad = false;
  if (auto exp = NumericClaim(claims, "exp", bad)) {
    // The limit itself counts as expired: exp 1000.9 is cut to 1000, so with a leeway of 15 the
    // token fails from 1015 on.
    if (!(now_s < std::trunc(*exp) + lee)) v.expired = true;
  } else if (bad || require_exp) {
    v.invalid = true;
  }
  bad = false;
  if (check_iat) {
    if (auto iat = NumericClaim(claims, "iat", bad)) {
      // Leeway works the other way here: a start time may lie up to that many seconds ahead of the
      // clock.
      if (now_s < std::trunc(*iat) - lee) v.invalid = true;
    } else if (bad) {
      v.invalid = true;
    }
  }
  bad = false;
  if (auto nbf = NumericClaim(claims, "nbf", bad)) {
    if (now_s < std::trunc(*nbf) - lee) v.invalid = true;
  } else if (bad) {
    v.invalid = true;
  }
  return v;
}

}  // namespace velmor::token
