// Close categories: the words for why a terminal session could not open or ended, carried as the
// reason of a WebSocket close frame with a fixed close code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::devtermproto {

using Category = std::string;

inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kTicketInvalid = "ticket_invalid";
inline constexpr std::string_view kTicketExpiredOrUsed = "ticket_expired_or_used";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kRelayDeviceUnreachable = "relay_device_unreachable";
inline constexpr std::string_view kDeviceNotSynced = "device_not_synced";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kInternal = "internal";

// The close code of a category (CategoryCodes); nullopt for an unknown category.
std::optional<int> CategoryCode(std::string_view category);
// The category of a close code (CodeCategories: 4007 reads as "no_user_linux"); nullopt when unlisted.
std::optional<std::string_view> CodeCategory(int code);
// The category a close frame stands for: a known category in the reason wins, then the close
// code's category, then "internal".
std::string_view CategoryFromClose(int code, std::string_view reason);

struct CloseFrame {
  int code;
  std::string_view reason;
};
// What to send for a category: its own code, or 4500 "internal" when it is not in the table.
CloseFrame CloseFor(std::string_view category);

}  // namespace velmor::devtermproto
