#include "httpx/request_head.h"

#include <boost/beast/core/string.hpp>

#include <array>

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

bool ReadBodilessRequest(std::string_view block, boost::beast::http::request<boost::beast::http::string_body>& req) {
  std::string_view line;
  if (!head::ReadHead(block, line, [&](std::string_view name, std::string_view value) {
        if (AnnouncesBody(name)) return false;
        if (IsConnectionList(name) && !head::ValidTokenList(value)) return false;  // the parser's 400
        req.insert(name, value);
        return true;
      })) {
    return false;
  }
  // method SP target SP "HTTP/1." ("0" / "1")
  std::size_t i = 0;
  while (i < line.size() && head::kTokenChars[static_cast<unsigned char>(line[i])]) i++;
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

}  // namespace velmor::httpx
