#include "gateway/answer_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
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

// Whether `s` holds a control character other than tab, CR and LF. Eight characters at a time:
// only words holding some byte below 0x20 or a DEL are looked at one by one.
bool HasStrayControl(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHighs;
    const uint64_t del = x ^ (0x7f * kOnes);
    const uint64_t has_del = (del - kOnes) & ~del & kHighs;
    if ((below_space | has_del) != 0) {
      for (std::size_t j = i; j < i + 8; j++) {
        if (IsStrayControl(static_cast<unsigned char>(s[j]))) return true;
      }
    }
  }
  for (; i < s.size(); i++) {
    if (IsStrayControl(static_cast<unsigned char>(s[i]))) return true;
  }
  return false;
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
  if (block.size() < 4 || block.substr(block.size() - 4) != "\r\n\r\n") return false;
  block.remove_suffix(2);  // every line, the last included, now ends in CRLF
  // Control characters other than tab, CR and LF, checked over the whole block at once; CR
  // and LF are checked line by line.
  if (HasStrayControl(block)) return false;
  head = AnswerHead();

  // Status line: HTTP/1.x SP 3DIGIT SP reason CRLF
  const auto status_end = block.find("\r\n");
  const std::string_view status_line = block.substr(0, status_end);
  block.remove_prefix(status_end + 2);
  if (status_line.size() < 13 || status_line.substr(0, 7) != "HTTP/1." ||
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
  if (head.reason.find_first_of("\r\n") != std::string_view::npos) return false;

  bool connection_close = false, connection_keep_alive = false;
  boost::container::small_vector<std::string_view, 4> named;  // by Connection
  const char* p = block.data();
  const char* const end = p + block.size();
  while (p != end) {
    // name ":" OWS value OWS CRLF. A line that is not that (a folded line with leading
    // whitespace, a bare CR or LF) is left to the full parser.
    const char* const lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == p || lf[-1] != '\r') return false;  // (there is an LF: the block ends in CRLF)
    const char* const eol = lf - 1;
    const char* q = p;
    while (q != eol && kTokenChars[static_cast<unsigned char>(*q)]) ++q;
    if (q == p || q == eol || *q != ':') return false;
    const std::string_view name(p, static_cast<std::size_t>(q - p));
    const char* value_begin = q + 1;
    while (value_begin != eol && (*value_begin == ' ' || *value_begin == '\t')) ++value_begin;
    const char* value_end = eol;
    while (value_end != value_begin && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value(value_begin, static_cast<std::size_t>(value_end - value_begin));
    if (value.find('\r') != std::string_view::npos) return false;
    p = lf + 1;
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
          if (iequals(t, "close")) connection_close = true;
          if (iequals(t, "keep-alive")) connection_keep_alive = true;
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
  out += "HTTP/1."sv;
  out += static_cast<char>('0' + client_minor);
  out += ' ';
  out += static_cast<char>('0' + head.status / 100);
  out += static_cast<char>('0' + head.status / 10 % 10);
  out += static_cast<char>('0' + head.status % 10);
  out += ' ';
  if (head.reason.empty()) {
    auto standard = http::obsolete_reason(http::int_to_status(head.status));
    out.append(standard.data(), standard.size());
  } else {
    out += head.reason;
  }
  out += "\r\n"sv;
  for (const auto& [name, value] : head.fields) {
    out += name;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
  }
  if (!head.has_date) {
    out += "Date: "sv;
    out += date;
    out += "\r\n"sv;
  }
  if (client_minor == 1 && !client_keep_alive) out += "Connection: close\r\n"sv;
  out += "\r\n"sv;
}

}  // namespace velmor::gateway
