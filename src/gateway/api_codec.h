// Bodies of the management API as coord sends them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::gateway {

struct KillRequest {
  std::string Session;  // "session"
};
struct KillOwnedRequest {
  std::string Session;    // "session"
  std::string OwnerUser;  // "ownerUser"
};
struct KillDeviceRequest {
  std::string VIP;       // "vip"
  std::string DeviceID;  // "deviceID"
};
struct KillDeviceOwnedRequest {
  std::string VIP;
  std::string DeviceID;
  std::string OwnerUser;
};

// One JSON value from the body (the rest is ignored); keys without regard to case; a value of
// the wrong type is an error, a missing key leaves its field empty.
base::Result<KillRequest> DecodeKillRequest(std::string_view body);
base::Result<KillOwnedRequest> DecodeKillOwnedRequest(std::string_view body);
base::Result<KillDeviceRequest> DecodeKillDeviceRequest(std::string_view body);
base::Result<KillDeviceOwnedRequest> DecodeKillDeviceOwnedRequest(std::string_view body);

}  // namespace velmor::gateway
