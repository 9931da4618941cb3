/*
 * Feeds one input to the frame check and then to the JSON, position and resize parsers, ignoring
 * their results.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "devtermproto/frame.h"
#include "devtermproto/hello.h"

// The frame parsers a relay or agent applies to untrusted messages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::devtermproto;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  // Must turn away empty input, because substr(1) below throws on an empty view.
  if (CheckFrame(frame)) return 0;
  if (auto v = ParseJSONFrame(frame, kFrameHello); v.ok()) {
    Hello h;
    (void)DecodeHello(*v, h);
  }
  (void)ParseJSONFrame(frame, kFrameWelcome);
  (void)ReadPosition(frame.substr(1));
  uint16_t c, r;
  (void)ReadResize(frame.substr(1), c, r);
  return 0;
}
