/*
 * Implements Clock with the standard system and steady clocks; one stateless instance, built on
 * first use, serves every caller of System().
 */
#include "base/clock.h"

namespace velmor::base {
namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& Clock::System() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velmor::base
