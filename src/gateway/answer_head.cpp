#include "gateway/answer_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace velmor::gateway {

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

constexpr std::array<char, 256> TokenChars() {
  std::array<char, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = 1;
  for (int c = 'a'; c <= 'z'; c++) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = 1;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = 1;
  return t;
}
constexpr auto kTokenChars = TokenChars();

bool IsStrayControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f; }

using LineEnds = boost::container::small_vector<std::size_t, 24>;

// Checks every control character of `s` (a header whose every line ends in CRLF): tab, or CR
// and LF as a pair and nothing else. Notes where each line ends (its LF) on the way, so that
// lines need no further search for their end nor for a stray CR. Eight characters at a time:
// only the characters a word test flags (every control character and DEL, and now and then a
// harmless one next to them) are looked at one by one.
bool ScanControls(std::string_view s, LineEnds& line_ends) {
  const auto check = [&](std::size_t i) {
    const char c = s[i];
    if (c == '\n') {
      if (i == 0 || s[i - 1] != '\r') return false;
      line_ends.push_back(i);
      return true;
    }
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n';
    return !IsStrayControl(static_cast<unsigned char>(c));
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

enum class FieldKind { kOther, kHopByHop, kConnection, kContentLength, kTransferEncoding, kDate };

// Sorted by length first, so most names are told apart without comparing a single character.
FieldKind Classify(std::string_view name) {
  switch (name.size()) {
    case 2:
      return iequals(name, "TE") ? FieldKind::kHopByHop : FieldKind::kOther;
    case 4:
      return iequals(name, "Date") ? FieldKind::kDate : FieldKind::kOther;
    case 7:
      return iequals(name, "Trailer") || iequals(name, "Upgrade") ? FieldKind::kHopByHop : FieldKind::kOther;
    case 10:
      if (iequals(name, "Connection")) return FieldKind::kConnection;
      return iequals(name, "Keep-Alive") ? FieldKind::kHopByHop : FieldKind::kOther;
    case 14:
      return iequals(name, "Content-Length") ? FieldKind::kContentLength : FieldKind::kOther;
    case 16:
      return iequals(name, "Proxy-Connection") ? FieldKind::kHopByHop : FieldKind::kOther;
    case 17:
      return iequals(name, "Transfer-Encoding") ? FieldKind::kTransferEncoding : FieldKind::kOther;
    case 18:
      return iequals(name, "Proxy-Authenticate") ? FieldKind::kHopByHop : FieldKind::kOther;
    case 19:
      return iequals(name, "Proxy-Authorization") ? FieldKind::kHopByHop : FieldKind::kOther;
    default:
      return FieldKind::kOther;
  }
}

}  // namespace

bool ParseAnswerHead(std::string_view block, AnswerHead& head) {
  if (block.size() < 4 || !block.ends_with("\r\n\r\n")) return false;
  block.remove_suffix(2);  // every line, the last included, now ends in CRLF
  LineEnds line_ends;
  if (!ScanControls(block, line_ends)) return false;
  head = AnswerHead();

  // Status line: HTTP/1.x SP 3DIGIT SP reason CRLF
  const std::string_view status_line = block.substr(0, line_ends.front() - 1);
  if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.") ||
      (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ' || status_line[12] != ' ') {
    return false;
  }
  head.minor_version = static_cast<unsigned>(status_line[7] - '0');
  for (int i = 9; i < 12; i++) {
    if (status_line[i] < '0' || status_line[i] > '9') return false;
    head.status = head.status * 10 + static_cast<unsigned>(status_line[i] - '0');
  }
  if (head.status < 100 || head.status == 101) return false;
  head.reason = status_line.substr(13);

  bool connection_close = false, connection_keep_alive = false;
  boost::container::small_vector<std::string_view, 4> named;  // by Connection
  for (std::size_t line = 1; line < line_ends.size(); line++) {
    // name ":" OWS value OWS. A line that is not that (a folded line with leading whitespace)
    // is left to the full parser.
    const char* const p = block.data() + line_ends[line - 1] + 1;
    const char* const eol = block.data() + line_ends[line] - 1;  // its CR
    const char* q = p;
    while (q != eol && kTokenChars[static_cast<unsigned char>(*q)]) ++q;
    if (q == p || q == eol || *q != ':') return false;
    const std::string_view name(p, static_cast<std::size_t>(q - p));
    const char* value_begin = q + 1;
    while (value_begin != eol && (*value_begin == ' ' || *value_begin == '\t')) ++value_begin;
    const char* value_end = eol;
    while (value_end != value_begin && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value(value_begin, static_cast<std::size_t>(value_end - value_begin));
    switch (Classify(name)) {
      case FieldKind::kContentLength: {
        if (head.content_length || value.empty() || value.size() > 18) return false;
        uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        head.content_length = n;
        break;
      }
      case FieldKind::kTransferEncoding:
        return false;
      case FieldKind::kConnection:
        ForEachToken(value, [&](std::string_view t) {
          if (iequals(t, "keep-alive")) {
            connection_keep_alive = true;  // names Keep-Alive, which is dropped anyway
            return;
          }
          if (iequals(t, "close")) connection_close = true;
          named.push_back(t);
        });
        continue;
      case FieldKind::kHopByHop:
        continue;
      case FieldKind::kDate:
        head.has_date = true;
        break;
      case FieldKind::kOther:
        break;
    }
    head.fields.emplace_back(name, value);
  }
  head.keep_alive = head.minor_version == 1 ? !connection_close : connection_keep_alive && !connection_close;

  if (!named.empty()) {
    head.has_date = false;  // a Date that Connection names is no Date the browser gets
    auto gone = std::remove_if(head.fields.begin(), head.fields.end(), [&](const auto& f) {
      for (auto n : named) {
        if (iequals(n, f.first)) return true;
      }
      head.has_date = head.has_date || iequals(f.first, "Date");
      return false;
    });
    head.fields.erase(gone, head.fields.end());
  }
  return true;
}

void AppendClientHead(std::string& out, const AnswerHead& head, unsigned client_minor, bool client_keep_alive,
                      std::string_view date) {
  using namespace std::string_view_literals;
  const std::string_view reason =
      head.reason.empty() ? std::string_view(http::obsolete_reason(http::int_to_status(head.status))) : head.reason;
  const bool add_date = !head.has_date;
  const bool add_close = client_minor == 1 && !client_keep_alive;
  // Sized once and written in place: this runs for every answer.
  std::size_t size = 13 + reason.size() + 2 + 2;
  for (const auto& [name, value] : head.fields) size += name.size() + value.size() + 4;
  if (add_date) size += 8 + date.size();
  if (add_close) size += 19;
  const std::size_t start = out.size();
  out.resize(start + size);
  char* w = out.data() + start;
  const auto put = [&w](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  const char status_line[] = {'H', 'T', 'T', 'P', '/', '1', '.', static_cast<char>('0' + client_minor), ' ',
                              static_cast<char>('0' + head.status / 100), static_cast<char>('0' + head.status / 10 % 10),
                              static_cast<char>('0' + head.status % 10), ' '};
  put(std::string_view(status_line, sizeof status_line));
  put(reason);
  put("\r\n"sv);
  for (const auto& [name, value] : head.fields) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (add_date) {
    put("Date: "sv);
    put(date);
    put("\r\n"sv);
  }
  if (add_close) put("Connection: close\r\n"sv);
  put("\r\n"sv);
}

}  // namespace velmor::gateway
