// Single-use guard for ticket ids: an id is accepted once and remembered until 15 seconds past
// its ticket's expiry (the verifiers' leeway), after which it is forgotten lazily.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmor::devtermproto {

// A ticket time (whole seconds since 1970) as a time point; times beyond the clock's range (it
// ends in 2262) are held at its ends instead of wrapping around.
std::chrono::system_clock::time_point TicketTime(int64_t unix_seconds);

class JTISet {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kLeeway{15};

  // True when `id` is non-empty and was not yet recorded; it is recorded in the same step.
  bool Use(std::string_view id, TimePoint expiry, TimePoint now);
  std::size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, TimePoint> seen_;
};

}  // namespace velmor::devtermproto
