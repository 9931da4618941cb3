/*
 * Turns the JSON bodies of the kill calls into request structs. Each decoder pairs a list of keys
 * with pointers to the fields of a local struct, and one shared template parses the body and fills
 * them. Success doesn't prove that a field was sent: a bare null body, like a missing key, leaves
 * the strings empty, so callers must check.
 */
#include "gateway/api_codec.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "termproto/json_fields.h"

namespace velmor::gateway {

namespace {

// Decodes the string members `names` into `fields` (parallel arrays).
template <std::size_t N>
base::Error DecodeStrings(std::string_view body, const std::string_view (&names)[N], std::string* const (&fields)[N]) {
  auto v = base::JsonParseFirst(body);
  if (!v) return v.error();
  if (v->is_null()) return {};
  if (!v->is_object()) return base::Error::New("json: cannot unmarshal non-object into request");
  // The comparison in the callback is exact, so matching keys without regard to case relies on
  // ForEachField passing on the spelling from `names`.
  bool ok = termproto::ForEachField(v->as_object(), names, [&](std::string_view name, const boost::json::value& val) {
    for (std::size_t i = 0; i < N; i++) {
      if (names[i] == name) return termproto::ReadString(val, *fields[i]);
    }
    return true;
  });
  if (!ok) return base::Error::New("json: cannot unmarshal non-string into a string field");
  return {};
}

}  // namespace

base::Result<KillRequest> DecodeKillRequest(std::string_view body) {
  KillRequest r;
  static constexpr std::string_view kNames[] = {"session"};
  // N is deduced from both lists, so a key without a field doesn't compile.
  if (auto err = DecodeStrings(body, kNames, {&r.Session})) return err;
  return r;
}

base::Result<KillOwnedRequest> DecodeKillOwnedRequest(std::string_view body) {
  KillOwnedRequest r;
  static constexpr std::string_view kNames[] = {"session", "ownerUser"};
  if (auto err = DecodeStrings(body, kNames, {&r.Session, &r.OwnerUser})) return err;
  return r;
}

base::Result<KillDeviceRequest> DecodeKillDeviceRequest(std::string_view body) {
  KillDeviceRequest r;
  static constexpr std::string_view kNames[] = {"vip", "deviceID"};
  if (auto err = DecodeStrings(body, kNames, {&r.VIP, &r.DeviceID})) return err;
  return r;
}

base::Result<KillDeviceOwnedRequest> DecodeKillDeviceOwnedRequest(std::string_view body) {
  KillDeviceOwnedRequest r;
  static constexpr std::string_view kNames[] = {"vip", "deviceID", "ownerUser"};
  // The order must follow kNames: the pointers share one type, so the compiler can't catch a swap.
  if (auto err = DecodeStrings(body, kNames, {&r.VIP, &r.DeviceID, &r.OwnerUser})) return err;
  return r;
}

}  // namespace velmor::gateway
