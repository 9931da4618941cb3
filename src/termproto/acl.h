// The access-control snapshot that coord pushes: which account may open which device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::termproto {

struct ACLDevice {
  std::string DeviceID;   // "device_id"
  std::string AccountID;  // "account_id"
  std::string VirtualIP;  // "virtual_ip"
};

struct ACLSnapshot {
  uint64_t Version = 0;                          // "version"
  std::string HostID;                            // "host_id"
  std::chrono::sys_seconds IssuedAt{};           // "issued_at", RFC 3339 (whole seconds)
  std::vector<ACLDevice> Devices;                // "devices"

  // Lowercase hex SHA-256 over the host id and each device's three fields, NUL-separated;
  // version and issue time are left out.
  std::string ContentKey() const;
};

// Decodes the first JSON value of `body` (what follows is ignored). Keys match without regard to
// case, unknown keys are ignored, missing keys leave their field empty; a wrong type is an error.
base::Result<ACLSnapshot> DecodeACLSnapshot(std::string_view body);

// Strict RFC 3339 date-time ("2026-12-15T12:00:00Z", "...T12:00:00.5+08:00").
// Years 0000-9999 as Go accepts them; fractions of a second are read and dropped.
bool ParseRFC3339(std::string_view text, std::chrono::sys_seconds& out);

}  // namespace velmor::termproto
