// The verified content of the three device-terminal tickets, with the rules on their shape
// that the verifier and the relay share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::token {

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleGrantee = "grantee";

// Ticket kind "devterm-open", presented by the browser.
struct OpenClaims {
  int V = 0;
  std::string JTI;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Viewer;      // "vacct"
  std::string Role;        // "role"
  std::string Share;       // "share"
  std::string Device;      // "dev"
  std::string Relay;       // "relay"
  int Slot = 0;            // "slot"
  std::string DeviceName;  // "dn"
  std::string RelayName;   // "rn"
  std::string DeviceVIP;   // "vip", display only
  std::string SlotRemark;  // "remark", display only
  std::string ShellUser;   // "user"
  std::string DeviceTicket;  // "dt"
  bool operator==(const OpenClaims&) const = default;
};

// Ticket kind "devterm-device", carried inside the open ticket.
struct DeviceClaims {
  int V = 0;
  std::string JTI;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Device;        // "dev"
  std::string OwnerAccount;  // "oacct"
  std::string Viewer;        // "vacct"
  std::string Role;
  std::string Share;
  std::string Relay;
  int Slot = 0;
  std::string OpenJTI;    // "ojti"
  std::string ShellUser;  // "user"
  bool UserPicked = false;  // "pick"
  bool operator==(const DeviceClaims&) const = default;
};

// Ticket kind "devterm-renew", kept by the browser to get fresh open tickets.
struct RenewClaims {
  int V = 0;
  std::string JTI;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Viewer;
  std::string Role;
  std::string Share;
  std::string Device;
  int Slot = 0;
  std::string Relay;
  std::string ShellUser;
  bool UserPicked = false;
  bool operator==(const RenewClaims&) const = default;
};

// An owner opens their own device without a share; a grantee comes through a share, as a fixed
// shell user that it did not pick, on someone else's device.
bool RoleShapeOK(const DeviceClaims& c);
bool RoleShapeOK(const RenewClaims& c);

// 1-32 bytes of letters, digits, '.', '_', '-'; not starting with '-'; not "root", "." or "..";
// not all digits.
bool ValidShellUser(std::string_view name);

}  // namespace velmor::token
