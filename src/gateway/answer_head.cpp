#include "gateway/answer_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>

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

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// Field values and reason phrases: visible characters, spaces, tabs and obs-text.
bool IsText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 ? c != '\t' : c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `f` with each non-empty element of a comma-separated list.
template <class F>
void ForEachToken(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = TrimOWS(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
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

std::optional<AnswerHead> ParseAnswerHead(std::string_view block) {
  if (block.size() < 4 || block.substr(block.size() - 4) != "\r\n\r\n") return std::nullopt;
  block.remove_suffix(2);  // every line, the last included, now ends in CRLF
  AnswerHead head;

  // Status line: HTTP/1.x SP 3DIGIT SP reason CRLF
  auto eol = block.find("\r\n");
  std::string_view line = block.substr(0, eol);
  block.remove_prefix(eol + 2);
  if (line.size() < 13 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
      line[12] != ' ') {
    return std::nullopt;
  }
  head.minor_version = static_cast<unsigned>(line[7] - '0');
  for (int i = 9; i < 12; i++) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    head.status = head.status * 10 + static_cast<unsigned>(line[i] - '0');
  }
  if (head.status < 100 || head.status == 101) return std::nullopt;
  head.reason = line.substr(13);
  if (!IsText(head.reason)) return std::nullopt;

  bool connection_close = false, connection_keep_alive = false;
  boost::container::small_vector<std::string_view, 4> named;  // by Connection
  while (!block.empty()) {
    eol = block.find("\r\n");
    line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimOWS(line.substr(colon + 1));
    // A name that is not a token also catches folded lines (leading whitespace) and bare CRs.
    if (!IsToken(name) || !IsText(value)) return std::nullopt;
    switch (Classify(name)) {
      case FieldKind::kContentLength: {
        if (head.content_length || value.empty() || value.size() > 18) return std::nullopt;
        uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        head.content_length = n;
        break;
      }
      case FieldKind::kTransferEncoding:
        return std::nullopt;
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
    auto gone = std::remove_if(head.fields.begin(), head.fields.end(), [&](const auto& f) {
      for (auto n : named) {
        if (iequals(n, f.first)) return true;
      }
      return false;
    });
    head.fields.erase(gone, head.fields.end());
    // A Date that Connection names is no Date the browser gets.
    head.has_date = false;
    for (const auto& f : head.fields) head.has_date = head.has_date || iequals(f.first, "Date");
  }
  return head;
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
