// Frame decoders: any byte stream decodes into frames that re-encode to exactly the bytes consumed,
// or stops with an error; the in-place parser sees the same frames; nothing crashes or over-reads.
#include <algorithm>
#include <cstdlib>

#include "derp/frame.h"
#include "streams.h"

using velmor::derp::testing::BufferReader;
using velmor::derp::testing::BufferWriter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::derp;
  BufferReader r(data, size);
  for (;;) {
    std::size_t start = r.consumed();
    auto f = DecodeFrame(r);
    if (!f) break;
    BufferWriter w;
    if (EncodeFrame(w, f->type, f->payload)) std::abort();
    if (w.out.size() != r.consumed() - start || !std::equal(w.out.begin(), w.out.end(), data + start)) std::abort();
    if (f->type == REGISTER_CHALLENGE) {
      auto c = DecodeRegisterChallenge(f->payload);
      if (c.ok() != (f->payload.size() == kChallengeLen)) std::abort();
    }
  }
  // The in-place parser agrees with DecodeFrame: the same frames, and it stops where DecodeFrame fails.
  Bytes copy(data, data + size);
  std::span<std::uint8_t> rest(copy);
  BufferReader again(data, size);
  for (;;) {
    auto want = DecodeFrame(again);
    auto extent = FrameExtent(rest);
    if (!want) {
      if (want.error().Is(ErrBadMagic) != !extent) std::abort();
      if (extent && rest.size() >= *extent) std::abort();
      break;
    }
    if (!extent || rest.size() < *extent) std::abort();
    FrameView v = ViewFrame(rest);
    if (v.type != want->type || !std::equal(v.payload.begin(), v.payload.end(), want->payload.begin(), want->payload.end()) ||
        v.wire.size() != *extent) {
      std::abort();
    }
    rest = rest.subspan(*extent);
  }
  return 0;
}
