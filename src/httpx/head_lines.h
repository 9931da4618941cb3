// Reading an HTTP/1 header block in place, for the short ways through the server and the proxy:
// its start line and its fields, names and trimmed values, with every check a full parser makes
// of them. Whatever fails a check is left to the full parser, which answers it properly.
#pragma once

#include <boost/container/small_vector.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmor::httpx::head {

constexpr std::array<bool, 256> TokenChars() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr auto kTokenChars = TokenChars();

using LineEnds = boost::container::small_vector<std::size_t, 24>;

// Checks every control character of `s` (a header whose every line ends in CRLF): tab, or CR
// and LF as a pair and nothing else. Notes where each line ends (its LF) on the way, so that
// lines need no further search for their end nor for a stray CR. Eight characters at a time:
// only the characters a word test flags (every control character and DEL, and now and then a
// harmless one next to them) are looked at one by one.
inline bool ScanControls(std::string_view s, LineEnds& line_ends) {
  const auto check = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      if (i == 0 || s[i - 1] != '\r') return false;
      line_ends.push_back(i);
      return true;
    }
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n';
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  };
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHighs;
    const uint64_t del = x ^ (0x7f * kOnes);
    for (uint64_t flagged = below_space | ((del - kOnes) & ~del & kHighs); flagged != 0; flagged &= flagged - 1) {
      if (!check(i + static_cast<std::size_t>(std::countr_zero(flagged)) / 8)) return false;
    }
  }
  for (; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 || c == 0x7f) && !check(i)) return false;
  }
  return true;
}

// Reads `block`, a whole header (start line through the empty line, "\r\n\r\n" included): sets
// `start_line` (without its CRLF) and calls `on_field(name, value)` for each field in order,
// the value trimmed of spaces and tabs. False when a line is malformed (a control character
// other than tab, a bare CR or LF, a folded line, a name that is not a token or has no ':') or
// when `on_field` returns false.
template <class OnField>
bool ReadHead(std::string_view block, std::string_view& start_line, OnField&& on_field) {
  if (block.size() < 4 || !block.ends_with("\r\n\r\n")) return false;
  block.remove_suffix(2);  // every line, the last included, now ends in CRLF
  LineEnds line_ends;
  if (!ScanControls(block, line_ends)) return false;
  start_line = block.substr(0, line_ends.front() - 1);
  for (std::size_t line = 1; line < line_ends.size(); line++) {
    // name ":" OWS value OWS
    const char* const p = block.data() + line_ends[line - 1] + 1;
    const char* const eol = block.data() + line_ends[line] - 1;  // its CR
    const char* q = p;
    while (q != eol && kTokenChars[static_cast<unsigned char>(*q)]) ++q;
    if (q == p || q == eol || *q != ':') return false;
    const char* value_begin = q + 1;
    while (value_begin != eol && (*value_begin == ' ' || *value_begin == '\t')) ++value_begin;
    const char* value_end = eol;
    while (value_end != value_begin && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    if (!on_field(std::string_view(p, static_cast<std::size_t>(q - p)),
                  std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin)))) {
      return false;
    }
  }
  return true;
}

// Calls `f` with each non-empty element, trimmed, of a comma-separated header list
// ("keep-alive, Upgrade").
template <class F>
void ForEachToken(std::string_view list, F&& f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Whether a header list is made of tokens separated by commas, with optional white space around
// them and empty elements allowed: what Beast's parser demands of Connection and
// Proxy-Connection ("a b", "a/b" or a quoted string is a bad value).
inline bool ValidTokenList(std::string_view list) {
  bool after_token = false;  // a token ended, and no comma came since
  for (std::size_t i = 0; i < list.size();) {
    const char c = list[i];
    if (c == ' ' || c == '\t') {
      i++;
    } else if (c == ',') {
      after_token = false;
      i++;
    } else {
      if (after_token || !kTokenChars[static_cast<unsigned char>(c)]) return false;
      while (i < list.size() && kTokenChars[static_cast<unsigned char>(list[i])]) i++;
      after_token = true;
    }
  }
  return true;
}

}  // namespace velmor::httpx::head
