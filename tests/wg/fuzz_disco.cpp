// Disco decoding of arbitrary datagrams: never crashes, and what decodes re-encodes to its header.
#include <cstdlib>
#include <cstring>

#include "wg/disco.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = velmor::wg::disco::Decode({data, size});
  if (m.ok()) {
    auto wire = velmor::wg::disco::Encode(*m);
    if (std::memcmp(wire.data(), data, wire.size()) != 0) std::abort();
  }
  return 0;
}
