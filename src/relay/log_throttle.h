// Rate limit for log lines that can repeat: one line per key and period; the next allowed line
// reports how many were held back.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmor::relay {

class LogThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit LogThrottle(std::chrono::nanoseconds every) : every_(every) {}

  struct Verdict {
    int suppressed;
    bool allowed;
  };
  Verdict allow(const std::string& key, TimePoint now);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds every_;
  std::unordered_map<std::string, TimePoint> last_;
  std::unordered_map<std::string, int> skipped_;
};

}  // namespace velmor::relay
