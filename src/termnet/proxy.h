// The proxy that requests to coord go through, chosen by the usual environment variables:
// HTTPS_PROXY (or https_proxy) names an HTTP proxy that tunnels each connection with CONNECT, and
// NO_PROXY (or no_proxy) lists the hosts reached directly. localhost and loopback addresses are
// always reached directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "termnet/netaddr.h"

namespace velmor::termnet {

struct ProxyURL {
  std::string scheme;         // "http" is the one a tunnel can be built through
  std::string host;           // without brackets
  std::string port;           // the URL's, else the scheme's default
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
  // "host:port" to dial, IPv6 in brackets.
  std::string Addr() const;
};

class ProxyConfig {
 public:
  // Reads HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy (the upper-case name first; an empty
  // value counts as unset). A proxy value that does not parse is ignored.
  static ProxyConfig FromEnvironment();
  ProxyConfig(std::string_view httpsProxy, std::string_view noProxy);

  // The proxy for a connection to host:port (host without brackets), or none.
  std::optional<ProxyURL> ProxyFor(std::string_view host, std::string_view port) const;

 private:
  struct Match {
    enum Kind { Any, Network, Address, Domain } kind = Any;
    IPAddr ip;            // Network, Address
    int bits = 0;         // Network
    std::string domain;   // Domain: ".example.com"
    bool exact = false;   // Domain: also the name itself ("example.com" as well as its subdomains)
    std::string port;     // Address, Domain: only this port when set
  };
  bool direct(std::string_view host, std::string_view port) const;

  std::optional<ProxyURL> proxy_;
  std::vector<Match> noProxy_;
};

}  // namespace velmor::termnet
