/*
 * Admits or refuses a packet by its source's token bucket, where a token is a nanosecond of
 * elapsed time and a packet costs 50,000,000 of them.
 */
#include "wireguard/ratelimiter.h"

namespace velmor::wireguard {
namespace {
constexpr std::int64_t kPacketCost = 1'000'000'000 / RateLimiter::kPacketsPerSecond;
constexpr std::int64_t kMaxTokens = kPacketCost * RateLimiter::kPacketsBurstable;
}  // namespace

bool RateLimiter::Allow(const std::string& source, std::chrono::steady_clock::time_point now) {
  std::lock_guard l(mu_);
  // Forget sources idle for a second, at most once a second.
  if (now - last_sweep_ > std::chrono::seconds(1)) {
    // A second refills more than the 250,000,000 cap, so a dropped bucket was full again and its
    // source loses no credit.
    std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last > std::chrono::seconds(1); });
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(source, Bucket{now, kMaxTokens - kPacketCost});
  if (fresh) return true;
  Bucket& b = it->second;
  b.tokens += std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.last = now;
  if (b.tokens > kMaxTokens) b.tokens = kMaxTokens;
  if (b.tokens > kPacketCost) {
    b.tokens -= kPacketCost;
    return true;
  }
  return false;
}

}  // namespace velmor::wireguard
