/*
 * Records used ticket ids under a mutex, each with the time at which it may be dropped. Every call
 * with a non-empty id first sweeps out expired entries and then tries to insert its own, so
 * checking and recording happen under one lock.
 */
#include "devtermproto/jti_set.h"

#include <iterator>

namespace velmor::devtermproto {

std::chrono::system_clock::time_point TicketTime(int64_t unix_seconds) {
  using TimePoint = std::chrono::system_clock::time_point;
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
  if (unix_seconds >= kLimit) return TimePoint::max();
  if (unix_seconds <= -kLimit) return TimePoint::min();
  return TimePoint(std::chrono::seconds(unix_seconds));
}

bool JTISet::Use(std::string_view id, TimePoint expiry, TimePoint now) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& kv) { return kv.second <= now; });
  // Saturates instead of overflowing near the clock's end. An expiry of 100 s is kept until 115 s,
  // and a call at 115 s sweeps it out.
  const TimePoint forget = expiry > TimePoint::max() - kLeeway ? TimePoint::max() : expiry + kLeeway;
  auto [it, fresh] = seen_.try_emplace(std::string(id), forget);
  return fresh;
}

std::size_t JTISet::Len() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace velmor::devtermproto
