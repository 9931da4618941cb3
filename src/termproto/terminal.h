// How a terminal is named everywhere in the gateway: the argument a browser asks ttyd for, its
// slot variants, the tmux session behind it, the unix user of an account, and preset checks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::termproto {

inline constexpr std::size_t kMaxTerminalArg = 32;
inline constexpr int kMaxSlots = 5;
inline constexpr std::size_t kMaxUnixUserAccount = 20;
inline constexpr std::size_t kMaxPreset = 256;

// "vip" + the four octets zero-padded when the virtual IP is IPv4 (or IPv4-mapped); otherwise the
// device id's letters (lower-cased) and digits, at most 32; "dev" when that leaves nothing.
std::string DeriveTerminalArg(std::string_view virtualIP, std::string_view deviceID);
// Keeps a-z and 0-9 only (upper case is dropped, not folded), at most 32.
std::string NormalizeTerminalArg(std::string_view text);
// Slot 1 is the base argument; slot n >= 2 appends "x<n>", cutting the base to stay within 32.
std::string DeriveTerminalSlotArg(std::string_view virtualIP, std::string_view deviceID, int slot);
// "wt_" + the account's a-z and 0-9, at most 20 of them.
std::string WtUnixUser(std::string_view account);
// Printable ASCII, at most 256 bytes.
base::Error ValidatePreset(std::string_view text);
// "^web-[a-z0-9]{1,32}$".
bool ValidSessionName(std::string_view name);

}  // namespace velmor::termproto
