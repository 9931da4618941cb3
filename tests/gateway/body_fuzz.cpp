// Fuzzes the decoders of coord's request bodies: the access-control snapshot and the kill bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/api_codec.h"
#include "termproto/acl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto s = velmor::termproto::DecodeACLSnapshot(body)) (void)s->ContentKey();
  (void)velmor::gateway::DecodeKillRequest(body);
  (void)velmor::gateway::DecodeKillOwnedRequest(body);
  (void)velmor::gateway::DecodeKillDeviceRequest(body);
  (void)velmor::gateway::DecodeKillDeviceOwnedRequest(body);
  return 0;
}
