// The sliding window that rejects replayed or too old transport counters. A ring of 64-bit
// blocks; the window covers 8128 counters behind the highest one seen.
#pragma once

#include <array>
#include <cstdint>

namespace velmor::wireguard {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBlockBits = 64;
  static constexpr std::uint64_t kRingBlocks = 128;
  static constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset() {
    last_ = 0;
    ring_.fill(0);
  }

  // Accepts `counter` once when it is below `limit` and not older than the window; records it.
  bool Validate(std::uint64_t counter, std::uint64_t limit) {
    if (counter >= limit) return false;
    std::uint64_t index = counter / kBlockBits;
    if (counter > last_) {
      // Clear the blocks the window slides over.
      std::uint64_t current = last_ / kBlockBits;
      std::uint64_t diff = index - current;
      if (diff > kRingBlocks) diff = kRingBlocks;
      for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    std::uint64_t& block = ring_[index % kRingBlocks];
    const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
    if (block & bit) return false;
    block |= bit;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kRingBlocks> ring_{};
};

}  // namespace velmor::wireguard
