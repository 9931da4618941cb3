// The claim records of the three device-terminal tickets. The verifier fills them, so the records,
// their role-shape rules and the shell-user rule live with it in token/ (a lower module); this
// header gives them their protocol names and adds the session key.
#pragma once

#include <compare>
#include <string>
#include <tuple>

#include "token/devterm_claims.h"

namespace velmor::devtermproto {

using token::DeviceClaims;
using token::kRoleGrantee;
using token::kRoleOwner;
using token::OpenClaims;
using token::RenewClaims;
using token::RoleShapeOK;
using token::ValidShellUser;

// Identity of a terminal session slot as a device sees it.
struct SessionKey {
  std::string Viewer;
  std::string Role;
  std::string Share;
  int Slot = 0;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
  friend auto operator<=>(const SessionKey& a, const SessionKey& b) {
    return std::tie(a.Viewer, a.Role, a.Share, a.Slot) <=> std::tie(b.Viewer, b.Role, b.Share, b.Slot);
  }
};

inline SessionKey KeyOf(const DeviceClaims& c) { return SessionKey{c.Viewer, c.Role, c.Share, c.Slot}; }

}  // namespace velmor::devtermproto
