/*
 * Turns socket addresses and error codes into text and listen addresses into endpoints.
 * ResolveListenAddr relies on SplitHostPort for the syntax, then checks the port itself and tries
 * the host as an IP literal before a name lookup. The functions share no state.
 */
#include "httpx/net_error.h"

#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>

namespace velmor::httpx {

namespace asio = boost::asio;

std::string ErrnoText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  std::string text = ec.message();
  // Only the first letter changes, as in "End of file" to "end of file"; the cast keeps negative
  // char values out of tolower.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The last colon divides: "[::1]:80" gives "::1" and "80", while "::1:80" is refused because its
  // host part still has a colon. On false, host and port are left untouched.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos || h.find(']') != std::string_view::npos) {
    return false;
  }
  std::string_view p = hp.substr(colon + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

base::Result<asio::ip::tcp::endpoint> ResolveListenAddr(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return base::Error::New(fmt::format("address {}: missing port in address", addr));
  uint16_t port_num = 0;
  if (!port.empty()) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole text must be digits: "80x" stops short of the end and "65536" is out of range. An
    // empty port stays 0, which lets the system choose one.
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535) {
      return base::Error::New(fmt::format("address {}: invalid port", addr));
    }
    port_num = static_cast<uint16_t>(v);
  }
  if (host.empty()) return asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port_num);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return asio::ip::tcp::endpoint(ip, port_num);
  // Only a name gets this far. The lookup is synchronous and blocks the calling thread; the first
  // result is used.
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  auto results = r.resolve(host, port.empty() ? "0" : port, ec);
  if (ec || results.empty()) return base::Error::New(fmt::format("lookup {}: no such host", host));
  return results.begin()->endpoint();
}

std::string EndpointText(const asio::generic::stream_protocol::endpoint& ep) {
  int family = ep.protocol().family();
  if (family == AF_INET || family == AF_INET6) {
    asio::ip::tcp::endpoint tcp;
    // resize throws if the size exceeds the endpoint's storage, so it must come before the copy.
    tcp.resize(ep.size());
    std::memcpy(tcp.data(), ep.data(), ep.size());
    auto a = tcp.address();
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), tcp.port()) : fmt::format("{}:{}", a.to_string(), tcp.port());
  }
  if (family == AF_UNIX) {
    const auto* sun = reinterpret_cast<const sockaddr_un*>(ep.data());
    std::size_t n = ep.size() - offsetof(sockaddr_un, sun_path);
    std::string path(sun->sun_path, n);
    // The length may count a closing NUL, which is cut off. A NUL in first place marks a Linux
    // abstract name and is kept.
    if (auto z = path.find('\0'); z != std::string::npos && z != 0) path.resize(z);
    return path;
  }
  return "?";
}

}  // namespace velmor::httpx
