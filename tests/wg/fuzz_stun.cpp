// STUN parsing of arbitrary datagrams: never crashes or reads out of bounds, attributes stay inside.
#include <cstdlib>

#include "wg/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = velmor::wg::stun::Parse({data, size});
  if (!m.ok()) return 0;
  for (const auto& a : m->attrs) {
    if (a.value.data() < data || a.value.data() + a.value.size() > data + size) std::abort();
  }
  (void)velmor::wg::stun::XorMappedAddress(*m);
  return 0;
}
