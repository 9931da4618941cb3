/*
 * Reads a request header without a full parser and checks and rewrites a request head before use.
 * ReadBodilessRequest fills a request from a raw block or returns false. NormalizeRequestHead
 * works on a request already filled in, returning 0 to go on or the HTTP status to refuse it with.
 */
#include "httpx/request_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <string>

#include "httpx/bounded_parser.h"
#include "httpx/head_lines.h"

namespace velmor::httpx {

namespace {

// Request targets as Beast's parser takes them: any byte but controls, space and DEL.
constexpr std::array<bool, 256> TargetChars() {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 256; c++) t[c] = c != 0x7f;
  return t;
}
constexpr auto kTargetChars = TargetChars();

bool AnnouncesBody(std::string_view name) {
  return (name.size() == 14 && boost::beast::iequals(name, "Content-Length")) ||
         (name.size() == 17 && boost::beast::iequals(name, "Transfer-Encoding"));
}

bool IsConnectionList(std::string_view name) {
  return (name.size() == 10 && boost::beast::iequals(name, "Connection")) ||
         (name.size() == 16 && boost::beast::iequals(name, "Proxy-Connection"));
}

}  // namespace

// Fields go into `req` before the start line is checked, so after false it may be partly filled
// and must not be used as it is.
bool ReadBodilessRequest(std::string_view block, boost::beast::http::request<boost::beast::http::string_body>& req) {
  std::string_view line;
  if (!head::ReadHead(block, line, [&](std::string_view name, std::string_view value) {
        // Even "Content-Length: 0" ends the short way here.
        if (AnnouncesBody(name)) return false;
        if (name.size() > kMaxFieldSize || value.size() > kMaxFieldSize) return false;  // the parser's 431
        if (IsConnectionList(name) && !head::ValidTokenList(value)) return false;  // the parser's 400
        // insert keeps repeated fields, so that a second Host can still be counted in
        // NormalizeRequestHead.
        req.insert(name, value);
        return true;
      })) {
    return false;
  }
  // method SP target SP "HTTP/1." ("0" / "1")
  std::size_t i = 0;
  while (i < line.size() && head::kTokenChars[static_cast<unsigned char>(line[i])]) i++;
  // For "GET /a HTTP/1.1", i stops at 3, the target is the two characters from 4, and the version
  // starts at 7. A doubled space makes the target empty or the version too long, and both fail.
  if (i == 0 || i == line.size() || line[i] != ' ') return false;
  const std::string_view method = line.substr(0, i);
  const std::size_t target_begin = ++i;
  while (i < line.size() && kTargetChars[static_cast<unsigned char>(line[i])]) i++;
  if (i == target_begin || i == line.size() || line[i] != ' ') return false;
  const std::string_view target = line.substr(target_begin, i - target_begin);
  const std::string_view version = line.substr(i + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || (version[7] != '0' && version[7] != '1')) return false;
  req.method_string(method);
  req.target(target);
  req.version(version[7] == '1' ? 11 : 10);
  return true;
}

unsigned NormalizeRequestHead(boost::beast::http::request<boost::beast::http::string_body>& req) {
  namespace http = boost::beast::http;
  using boost::beast::iequals;
  if (req.method() == http::verb::connect) return 405;

  const auto hosts = req.count(http::field::host);
  // HTTP/1.1 needs exactly one Host; HTTP/1.0 may go without.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;

  // The codings of every Transfer-Encoding field, in order, must be exactly "chunked".
  bool chunked_last = false;
  std::size_t codings = 0;
  for (auto range = req.equal_range(http::field::transfer_encoding); range.first != range.second; ++range.first) {
    for (auto coding : http::token_list(range.first->value())) {
      codings++;
      chunked_last = iequals(coding, "chunked");
    }
    // token_list stops quietly at the first malformed element, so the loop above could miss what
    // follows it.
    if (!head::ValidTokenList(range.first->value())) return 400;
  }
  // Looking for the field, not at `codings`, also catches an empty Transfer-Encoding. "chunked,
  // gzip" gets 400 and "gzip, chunked" 501. A Content-Length beside it is refused because the two
  // could disagree on where the body ends.
  if (req.find(http::field::transfer_encoding) != req.end()) {
    if (!chunked_last || req.version() < 11 || req.find(http::field::content_length) != req.end()) return 400;
    if (codings > 1) return 501;
  }

  std::string_view target = req.target();
  if (target.starts_with('/')) return 0;
  // absolute-form: scheme "://" authority [path-abempty] ["?" query]
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return 400;  // the asterisk form among others
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return 400;
  std::string_view rest = target.substr(scheme_end + 3);
  const auto path_begin = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_begin);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return 400;
  std::string_view tail = path_begin == std::string_view::npos ? std::string_view() : rest.substr(path_begin);
  tail = tail.substr(0, tail.find('#'));
  std::string origin;
  if (!tail.starts_with('/')) origin += '/';
  origin += tail;
  // The authority replaces any Host the client sent. It is a view into the old target, so this
  // must come before req.target() replaces that storage.
  req.set(http::field::host, authority);
  req.target(origin);
  return 0;
}

}  // namespace velmor::httpx
