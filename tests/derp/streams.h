// In-memory streams for the relay-client tests and fuzz targets (no test framework needed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "derp/frame.h"

namespace velmor::derp::testing {

// Collects output in memory and never reports an error. `writes` counts calls, not spans: two
// spans passed together add one.
class BufferWriter final : public Writer {
 public:
  base::Error Write(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    ++writes;
    return {};
  }
  Bytes out;
  int writes = 0;
};

// Serves reads from its own copy of the input, so the source may go away.
class BufferReader final : public Reader {
 public:
  explicit BufferReader(Bytes in) : in_(std::move(in)) {}
  BufferReader(const std::uint8_t* data, std::size_t size) : in_(data, data + size) {}
  base::Error ReadFull(std::span<std::uint8_t> buf) override {
    // A clean end is reported only when nothing is left; an empty read there still succeeds.
    if (pos_ == in_.size() && !buf.empty()) return ErrEOF;
    if (in_.size() - pos_ < buf.size()) {
      // A short read uses up the tail: with 3 bytes left and 5 wanted, the next non-empty read
      // gives ErrEOF.
      pos_ = in_.size();
      return ErrUnexpectedEOF;
    }
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), buf.size(), buf.begin());
    pos_ += buf.size();
    return {};
  }
  // Bytes read so far.
  std::size_t consumed() const { return pos_; }

 private:
  Bytes in_;
  std::size_t pos_ = 0;
};

}  // namespace velmor::derp::testing
