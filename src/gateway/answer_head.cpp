/*
 * Reads a raw response header into string views and writes the client's header from them, without
 * building a general message object. ParseAnswerHead has ReadHead split the block and sorts each
 * field by kind: pass on, drop or decline. Only then does it check the status line and remove the
 * fields that Connection named, since such a field may stand before the Connection line.
 * AppendClientHead serializes the result. The views borrow from the parsed block, so that buffer
 * must stay in place until the append is done, and must not be the string appended to.
 */
#include "gateway/answer_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstring>

#include "httpx/bounded_parser.h"
#include "httpx/head_lines.h"

namespace velmor::gateway {

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

enum class FieldKind { kOther, kHopByHop, kConnection, kContentLength, kTransferEncoding, kDate };

// Sorted by length first, so most names are told apart without comparing a single character.
FieldKind Classify(std::string_view name) {
  // A name is compared only within the case of its exact length; one added under the wrong case
  // would never match and would be passed on as kOther.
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
  // The status digits are added up from this zero. After a false return head may be partly filled.
  head = AnswerHead();
  bool connection_close = false, connection_keep_alive = false;
  boost::container::small_vector<std::string_view, 4> named;  // by Connection
  std::string_view status_line;
  const bool read = httpx::head::ReadHead(block, status_line, [&](std::string_view name, std::string_view value) {
    // What the parser cannot store it refuses, and so must the short way.
    if (name.size() > httpx::kMaxFieldSize || value.size() > httpx::kMaxFieldSize) return false;
    switch (Classify(name)) {
      case FieldKind::kContentLength: {
        // A second Content-Length is declined even if it repeats the first. Eighteen digits stay
        // below 10^18, so the sum cannot overflow 64 bits.
        if (head.content_length || value.empty() || value.size() > 18) return false;
        uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return false;
          // "042" runs 0, 4, 42; the field itself is still passed on with its original text.
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        head.content_length = n;
        break;
      }
      case FieldKind::kTransferEncoding:
        return false;
      case FieldKind::kConnection:
        if (!httpx::head::ValidTokenList(value)) return false;  // the parser's bad value
        // Names add up over several Connection lines. "close" lands in the list too, which could
        // only remove a field called Close.
        httpx::head::ForEachToken(value, [&](std::string_view t) {
          if (iequals(t, "keep-alive")) {
            connection_keep_alive = true;  // names Keep-Alive, which is dropped anyway
            return;
          }
          if (iequals(t, "close")) connection_close = true;
          named.push_back(t);
        });
        return true;
      case FieldKind::kHopByHop:
        // Dropped, but Proxy-Connection is checked as the parser checks it.
        return name.size() != 16 || !iequals(name, "Proxy-Connection") || httpx::head::ValidTokenList(value);
      case FieldKind::kDate:
        head.has_date = true;
        break;
      case FieldKind::kOther:
        break;
    }
    head.fields.emplace_back(name, value);
    return true;
  });
  if (!read) return false;

  // Status line: HTTP/1.x SP 3DIGIT SP reason
  if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.") ||
      (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ' || status_line[12] != ' ') {
    return false;
  }
  // The offsets are fixed: in "HTTP/1.1 200 OK", index 7 is the minor version, 9 to 11 the status,
  // and 13 starts the reason, which may be empty.
  head.minor_version = static_cast<unsigned>(status_line[7] - '0');
  for (int i = 9; i < 12; i++) {
    if (status_line[i] < '0' || status_line[i] > '9') return false;
    head.status = head.status * 10 + static_cast<unsigned>(status_line[i] - '0');
  }
  if (head.status < 100 || head.status == 101) return false;
  head.reason = status_line.substr(13);
  // HTTP/1.1 stays open unless told to close, 1.0 closes unless told to stay open, and close wins
  // when both are named.
  head.keep_alive = head.minor_version == 1 ? !connection_close : connection_keep_alive && !connection_close;

  if (!named.empty()) {
    head.has_date = false;  // a Date that Connection names is no Date the browser gets
    auto gone = std::remove_if(head.fields.begin(), head.fields.end(), [&](const auto& f) {
      for (auto n : named) {
        if (iequals(n, f.first)) return true;
      }
      // Only fields that stay reach this line, so has_date ends up true only if a Date survives.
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
  // Four bytes for ": " and the line end. The total must match the puts below exactly: put checks
  // no bounds, and a surplus would leave zero bytes in the header. Status 200 with reason OK and
  // no fields gives 13 + 2 + 4 = 19.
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
  // The version is the client's, not the one parsed. 404 splits into 4, 0 and 4; this needs a
  // three-digit status, which ParseAnswerHead ensures, and a one-digit client_minor.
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
