// Per-source token buckets for handshake messages under load: 20 a second, bursts of 5. IPv4
// sources are limited per address, IPv6 sources per /64.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmor::wireguard {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kPacketsBurstable = 5;

  // `source` identifies the sender (address bytes; IPv6 is cut to its /64 by the caller).
  bool Allow(const std::string& source, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    std::chrono::steady_clock::time_point last;
    std::int64_t tokens;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace velmor::wireguard
