/*
 * Passes a key's first line, then holds back others until a full period after the last allowed
 * one, counting them for the next verdict.
 */
#include "relay/log_throttle.h"

namespace velmor::relay {

LogThrottle::Verdict LogThrottle::allow(const std::string& key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < every_) {
    skipped_[key]++;
    return {0, false};
  }
  int n = 0;
  if (auto s = skipped_.find(key); s != skipped_.end()) {
    n = s->second;
    s->second = 0;
  }
  last_[key] = now;
  return {n, true};
}

}  // namespace velmor::relay
