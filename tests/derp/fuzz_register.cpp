// Registration reader: whatever a relay answers, the exchange ends with success or an error and
// never writes more than REGISTER and one proof.
#include <algorithm>
#include <cstdlib>

#include "derp/register.h"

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

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};
class CountingWriter final : public velmor::derp::Writer {
 public:
  velmor::base::Error Write(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    ++frames;
    return {};
  }
  int frames = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmor::crypto::PrivateKey priv = *velmor::crypto::GenerateKey();
  static const velmor::derp::Key pub = priv.Public().bytes;
  SpanReader r(data, size);
  CountingWriter w;
  (void)velmor::derp::registerOn(r, w, pub, priv, "region-a", "relay.test:443");
  if (w.frames < 1 || w.frames > 2) std::abort();
  return 0;
}
