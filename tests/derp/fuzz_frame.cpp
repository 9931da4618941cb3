// Frame decoder: any byte stream decodes into frames that re-encode to exactly the bytes consumed,
// or stops with an error; nothing crashes or over-reads.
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
  return 0;
}
