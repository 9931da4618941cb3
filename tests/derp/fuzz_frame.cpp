// Frame decoder: any byte stream decodes into frames that re-encode to exactly the bytes consumed,
// or stops with an error; nothing crashes or over-reads.
#include <algorithm>
#include <cstdlib>

#include "derp/frame.h"

namespace {
class SpanReader final : public velmor::derp::Reader {
 public:
  SpanReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  velmor::base::Error ReadFull(std::span<std::uint8_t> buf) override {
    if (pos_ == n_ && !buf.empty()) return velmor::derp::ErrEOF;
    if (n_ - pos_ < buf.size()) {
      pos_ = n_;
      return velmor::derp::ErrUnexpectedEOF;
    }
    std::copy_n(d_ + pos_, buf.size(), buf.begin());
    pos_ += buf.size();
    return {};
  }
  std::size_t pos_ = 0;

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};
class VecWriter final : public velmor::derp::Writer {
 public:
  velmor::base::Error Write(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  velmor::derp::Bytes out;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::derp;
  SpanReader r(data, size);
  for (;;) {
    std::size_t start = r.pos_;
    auto f = DecodeFrame(r);
    if (!f) break;
    VecWriter w;
    if (EncodeFrame(w, f->type, f->payload)) std::abort();
    if (w.out.size() != r.pos_ - start || !std::equal(w.out.begin(), w.out.end(), data + start)) std::abort();
    if (f->type == REGISTER_CHALLENGE) {
      auto c = DecodeRegisterChallenge(f->payload);
      if (c.ok() != (f->payload.size() == kChallengeLen)) std::abort();
    }
  }
  return 0;
}
