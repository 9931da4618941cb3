/*
 * Holds the rules that tie a ticket's fields to its role, and the filter for shell user names; an
 * unknown role fails both shape checks.
 */
#include "token/devterm_claims.h"

#include <algorithm>

namespace velmor::token {

bool RoleShapeOK(const DeviceClaims& c) {
  if (c.Role == kRoleOwner) return c.Share.empty() && c.Viewer == c.OwnerAccount;
  if (c.Role == kRoleGrantee) {
    return !c.Share.empty() && !c.ShellUser.empty() && !c.UserPicked && c.Viewer != c.OwnerAccount;
  }
  return false;
}

// Renew claims carry no owner account, so viewer and owner cannot be compared here as they are
// above.
bool RoleShapeOK(const RenewClaims& c) {
  if (c.Role == kRoleOwner) return c.Share.empty();
  if (c.Role == kRoleGrantee) return !c.Share.empty() && !c.ShellUser.empty() && !c.UserPicked;
  return false;
}

bool ValidShellUser(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  if (name == "root" || name == "." || name == "..") return false;
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  };
  if (!std::all_of(name.begin(), name.end(), allowed)) return false;
  // Refuses names that could be read as a numeric uid: "1000" fails, "u1000" passes.
  return !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace velmor::token
