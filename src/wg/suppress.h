// Shared wording of the data plane's rate-limited log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmor::wg {

// "+N suppressed in the previous 45s" after an earlier line `since` ago, or "first report".
std::string SuppressionNote(bool had_previous, std::uint64_t suppressed, std::chrono::nanoseconds since);

}  // namespace velmor::wg
