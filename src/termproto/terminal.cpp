/*
 * Builds and checks the short names used for terminals, sessions and Unix users, and checks preset
 * text. The names are cut down to lower-case ASCII letters and digits within fixed lengths.
 * DeriveTerminalSlotArg builds on DeriveTerminalArg, which prefers the virtual IP and falls back
 * to the device id; the functions keep no state.
 */
#include "termproto/terminal.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

namespace velmor::termproto {

namespace {

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The IPv4 form of an address text (dotted IPv4 or IPv4-mapped IPv6), if it has one.
bool IPv4Form(std::string_view text, std::array<uint8_t, 4>& out) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return true;
  }
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (pct + 1 == s.size()) return false;  // an empty zone is not an address
    s.resize(pct);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) != 0) return false;
  std::memcpy(out.data(), v6.s6_addr + 12, 4);
  return true;
}

}  // namespace

std::string DeriveTerminalArg(std::string_view virtualIP, std::string_view deviceID) {
  std::array<uint8_t, 4> ip{};
  if (IPv4Form(virtualIP, ip)) return fmt::format("vip{:03d}{:03d}{:03d}{:03d}", ip[0], ip[1], ip[2], ip[3]);
  std::string out;
  for (char c : deviceID) {
    if (out.size() >= kMaxTerminalArg) break;
    if (LowerOrDigit(c)) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return out.empty() ? "dev" : out;
}

// Upper-case letters are dropped here, not lowered as in DeriveTerminalArg: "Ab-9" gives "b9" here
// and "ab9" there.
std::string NormalizeTerminalArg(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxTerminalArg) break;
    if (LowerOrDigit(c)) out.push_back(c);
  }
  return out;
}

std::string DeriveTerminalSlotArg(std::string_view virtualIP, std::string_view deviceID, int slot) {
  std::string base = DeriveTerminalArg(virtualIP, deviceID);
  if (slot < 2) return base;
  std::string suffix = fmt::format("x{}", slot);
  std::size_t keep = suffix.size() >= kMaxTerminalArg ? 0 : kMaxTerminalArg - suffix.size();
  if (base.size() > keep) base.resize(keep);
  return base + suffix;
}

std::string WtUnixUser(std::string_view account) {
  std::string out = "wt_";
  std::size_t n = 0;
  for (char c : account) {
    // The limit counts kept characters only, without the "wt_" prefix.
    if (n >= kMaxUnixUserAccount) break;
    if (LowerOrDigit(c)) {
      out.push_back(c);
      n++;
    }
  }
  return out;
}

base::Error ValidatePreset(std::string_view text) {
  if (text.size() > kMaxPreset) return base::Errorf("预设不能超过 {} 字符", kMaxPreset);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return base::Error::New("预设含非法字符(仅限可打印 ASCII 0x20–0x7e)");
  }
  return {};
}

bool ValidSessionName(std::string_view name) {
  if (name.substr(0, 4) != "web-") return false;
  // The prefix test guarantees at least four characters, so this substr cannot throw.
  auto tail = name.substr(4);
  if (tail.empty() || tail.size() > kMaxTerminalArg) return false;
  for (char c : tail) {
    if (!LowerOrDigit(c)) return false;
  }
  return true;
}

}  // namespace velmor::termproto
