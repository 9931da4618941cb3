/*
 * Turns text into IPAddr values and back, leaving the digits to inet_pton and inet_ntop and
 * handling zones, brackets and ports itself. ParseAddrPort splits the text, checks the port, then
 * passes the bare address to ParseAddr and compares the family with the brackets it saw.
 */
#include "termnet/netaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "base/gofmt.h"

namespace velmor::termnet {

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

base::Result<IPAddr> ParseAddr(std::string_view s) {
  auto fail = [&] { return base::Error::New(fmt::format("ParseAddr({}): unable to parse IP", base::Quote(s))); };
  IPAddr a;
  std::string text(s);
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return fail();
    a.v4 = true;
    return a;
  }
  if (auto pct = text.find('%'); pct != std::string::npos) {
    a.zone = text.substr(pct + 1);
    text.resize(pct);
    if (a.zone.empty()) return fail();
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return fail();
  return a;
}

base::Result<std::pair<IPAddr, uint16_t>> ParseAddrPort(std::string_view s) {
  // The last colon splits: "::1:80" gives "::1" and "80", and is refused further down because the
  // IPv6 part lacks brackets.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::Error::New("not an ip:port");
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  if (ip.empty()) return base::Error::New("no IP");
  if (port.empty()) return base::Error::New("no port");
  bool v6 = false;
  if (ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return base::Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing must consume the whole port: "80x" stops early, "+80" does not parse, and "70000"
  // exceeds the range.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Error::New(fmt::format("invalid port {} parsing {}", base::Quote(port), base::Quote(s)));
  }
  auto addr = ParseAddr(ip);
  if (!addr) return addr.error();
  if (v6 && addr->v4) {
    return base::Error::New(
        fmt::format("invalid ip:port {}, square brackets can only be used with IPv6 addresses", base::Quote(s)));
  }
  if (!v6 && !addr->v4) {
    return base::Error::New(
        fmt::format("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", base::Quote(s)));
  }
  return std::pair{*addr, static_cast<uint16_t>(value)};
}

}  // namespace velmor::termnet
