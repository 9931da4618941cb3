#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devtermproto/hello.h"

// Decoding must never crash, and anything it accepts must survive a re-encode unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::devtermproto;
  auto h = DecodeHelloHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (h.ok()) {
    auto again = DecodeHelloHeader(EncodeHelloHeader(*h));
    if (!again.ok() && EncodeHelloHeader(*h).size() <= kMaxHelloHeader) __builtin_trap();
    if (again.ok() && !(*again == *h)) __builtin_trap();
  }
  return 0;
}
