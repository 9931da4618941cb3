/*
 * Checks the relay node's settings one by one and returns at the first that fails. The two file
 * settings are judged by their text alone, so a path that passes here may still fail to open. An
 * empty JoinToken is let through.
 */
#include "termnet/config.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/gofmt.h"
#include "termnet/netaddr.h"

namespace velmor::termnet {

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

base::Error coordAddressError(std::string_view url) {
  return base::Errorf("termnet: coord 地址必须是 https://主机[:端口],得到 {}", base::Quote(url));
}

base::Error Config::validate() const {
  if (StateDir.empty() || StateDir.front() != '/') {
    return base::Errorf("termnet: 状态目录必须是绝对路径,得到 {}", base::Quote(StateDir));
  }
  auto u = boost::urls::parse_uri(Coord);
  // URI schemes ignore case, so "HTTPS" passes as well.
  if (!u || !EqualFoldAscii(u->scheme(), "https") || u->encoded_host().empty()) return coordAddressError(Coord);
  if (CoordCA.empty()) return base::Error::New("termnet: 缺 coord CA 文件(--coord-ca)");
  // WGPort is 64 bits wide, so 70000 arrives here as it is and is refused; 51820 is refused
  // although in range.
  if (WGPort < 1 || WGPort > 65535 || WGPort == kAgentWGPort) {
    return base::Errorf("termnet: WireGuard 端口 {} 不合法(1–65535,且不得是同机 agent 的 {})", WGPort, kAgentWGPort);
  }
  if (!StaticEndpoint.empty()) {
    if (auto ap = ParseAddrPort(StaticEndpoint); !ap) {
      return base::Errorf("termnet: 静态端点 {} 不是 ip:port: {}", base::Quote(StaticEndpoint), ap.error());
    }
  }
  if (HomeRegion.empty()) return base::Error::New("termnet: 缺 home region(--home-region)");
  return {};
}

}  // namespace velmor::termnet
