/*
 * Words the suppression part of a rate-limited log line from the caller's count and elapsed time;
 * it keeps no state itself.
 */
#include "wg/suppress.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace velmor::wg {

std::string SuppressionNote(bool had_previous, std::uint64_t suppressed, std::chrono::nanoseconds since) {
  if (!had_previous) return "first report";
  // Whole seconds, halves rounded away from zero.
  constexpr std::int64_t kSec = 1'000'000'000;
  std::int64_t ns = since.count();
  // Integer division truncates toward zero, so half a second is added to the magnitude first: 44.5
  // s becomes 45 s and -1.5 s becomes -2 s.
  std::int64_t rounded = (ns >= 0 ? (ns + kSec / 2) / kSec : -((-ns + kSec / 2) / kSec)) * kSec;
  return fmt::format("+{} suppressed in the previous {}", suppressed,
                     base::FormatDuration(std::chrono::nanoseconds(rounded)));
}

}  // namespace velmor::wg
