// Registration reader: whatever a relay answers, the exchange ends with success or an error and
// never writes more than REGISTER and one proof.
#include <algorithm>
#include <cstdlib>

#include "derp/register.h"
#include "streams.h"

using velmor::derp::testing::BufferReader;
using velmor::derp::testing::BufferWriter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmor::crypto::PrivateKey priv = *velmor::crypto::GenerateKey();
  static const velmor::derp::Key pub = priv.Public().bytes;
  BufferReader r(data, size);
  BufferWriter w;
  (void)velmor::derp::registerOn(r, w, pub, priv, "region-a", "relay.test:443");
  if (w.writes < 1 || w.writes > 2) std::abort();
  return 0;
}
