/*
 * Maps between category words and close codes in both directions by scanning one table, which the
 * sending and receiving helpers share. A category goes out as its code plus its word. On the way
 * back a known word in the reason is preferred over the number, because several categories can
 * share one code.
 */
#include "devtermproto/category.h"

#include <array>
#include <utility>

namespace velmor::devtermproto {

namespace {
constexpr std::array<std::pair<std::string_view, int>, 19> kCategoryCodes{{
    {"exited", 1000},
    {"ticket_invalid", 4001},
    {"ticket_expired_or_used", 4002},
    {"forbidden", 4003},
    {"relay_device_unreachable", 4004},
    {"device_not_synced", 4005},
    {"helper_not_running", 4006},
    {"no_user_mac", 4007},
    {"no_user_linux", 4007},
    {"no_user_windows", 4007},
    {"slots_full", 4008},
    {"taken_over", 4009},
    {"rate_limited", 4010},
    {"unsupported", 4011},
    {"ended_by_console", 4012},
    {"revoked", 4013},
    {"device_clock_skew", 4014},
    {"user_unavailable", 4015},
    {"internal", 4500},
}};
}  // namespace

std::optional<int> CategoryCode(std::string_view category) {
  for (const auto& [name, code] : kCategoryCodes) {
    if (name == category) return code;
  }
  return std::nullopt;
}

std::optional<std::string_view> CodeCategory(int code) {
  // Three table rows carry 4007, and a plain scan would stop at "no_user_mac", so the answer is
  // fixed before the loop.
  if (code == 4007) return std::string_view("no_user_linux");
  for (const auto& [name, c] : kCategoryCodes) {
    if (c == code) return name;
  }
  return std::nullopt;
}

std::string_view CategoryFromClose(int code, std::string_view reason) {
  for (const auto& [name, c] : kCategoryCodes) {
    // Returns the table's own view, not `reason`, so the result stays valid after the caller's
    // frame buffer is gone.
    if (name == reason) return name;
  }
  if (auto cat = CodeCategory(code)) return *cat;
  return kInternal;
}

CloseFrame CloseFor(std::string_view category) {
  for (const auto& [name, code] : kCategoryCodes) {
    if (name == category) return {code, name};
  }
  return {4500, kInternal};
}

}  // namespace velmor::devtermproto
