#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devtermproto/origin.h"

// A normalised origin is a fixed point: normalising it again gives the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::devtermproto;
  auto o = NormalizeOrigin(std::string_view(reinterpret_cast<const char*>(data), size));
  if (o.ok()) {
    auto again = NormalizeOrigin(*o);
    if (!again.ok() || *again != *o) __builtin_trap();
  }
  return 0;
}
