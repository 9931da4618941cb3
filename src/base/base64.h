// Base64 in the four variants of Go's encoding/base64. Decoding is strict: characters outside
// the alphabet, wrong padding and non-zero trailing bits are errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::base {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded
  kRawStd,  // same alphabet, no padding
  kURL,     // A-Z a-z 0-9 - _, padded
  kRawURL,  // same alphabet, no padding
};

std::string Base64Encode(std::string_view bytes, Base64 variant = Base64::kStd);
// Errors read "illegal base64 data at input byte N", as Go words them.
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

}  // namespace velmor::base
