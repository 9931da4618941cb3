/*
 * Decides whether a connection goes through the proxy named in the environment or straight to its
 * target. The constructor parses the proxy URL and the exception list once; ProxyFor then tests
 * each host and port against them and returns either the proxy or nothing, meaning a direct
 * connection. Addresses are compared in a canonical form, so an IPv4 address and its IPv6-mapped
 * spelling are treated alike.
 */
#include "termnet/proxy.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "base/base64.h"

namespace velmor::termnet {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing std::tolower a negative char is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
    // apply.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Go's net.SplitHostPort, without its error texts.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    // Brackets must be followed by a port: "[::1]:443" splits into "::1" and "443", while "[::1]"
    // alone is refused.
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    h = hp.substr(1, end - 1);
    port = std::string(hp.substr(end + 2));
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    // More than one colon without brackets is a bare IPv6 address, not a host with a port.
    if (h.find(':') != std::string_view::npos) return false;
    port = std::string(hp.substr(colon + 1));
  }
  if (port.find(':') != std::string::npos) return false;
  host = std::string(h);
  return true;
}

// An IPv4 address (also one mapped into IPv6) as its 4 bytes, any other as its 16.
std::span<const std::uint8_t> Canonical(const IPAddr& a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The returned span points into `a`, so it must not outlive the argument.
  if (a.v4) return {a.bytes.data(), 4};
  if (std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) return {a.bytes.data() + 12, 4};
  return {a.bytes.data(), 16};
}

bool IsLoopback(const IPAddr& a) {
  auto c = Canonical(a);
  if (c.size() == 4) return c[0] == 127;
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::ranges::equal(c, kLoopback);
}

bool InNetwork(const IPAddr& net, int bits, const IPAddr& a) {
  auto n = Canonical(net), x = Canonical(a);
  // An IPv4 network never matches an IPv6 address, or the reverse.
  if (n.size() != x.size()) return false;
  for (int i = 0; i < bits; i++) {
    // Bits count from the top of each byte: bit 9 is mask 0x40 in byte 1. `bits` must not exceed
    // the canonical length; 0 matches every address of the same family.
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (i % 8));
    if ((n[i / 8] & bit) != (x[i / 8] & bit)) return false;
  }
  return true;
}

// Go's proxy URL rule: a value without a scheme or host is read as "http://" + value.
std::optional<ProxyURL> ParseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto u = boost::urls::parse_uri(value);
  // Declared outside the branch because the parsed URL only refers to its text, which must live
  // until the fields have been copied.
  std::string withScheme;
  // A plain "proxy:3128" can parse as scheme "proxy" with a path and no host, so an empty host
  // also triggers the second attempt.
  if (!u || u->encoded_host().empty()) {
    withScheme = "http://" + std::string(value);
    u = boost::urls::parse_uri(withScheme);
    if (!u || u->encoded_host().empty()) return std::nullopt;
  }
  ProxyURL p;
  p.scheme = Lower(u->scheme());
  p.host = u->host_address();  // IPv6 without its brackets
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port())
           : p.scheme == "https"                ? "443"
           : p.scheme == "socks5"               ? "1080"
                                                : "80";
  if (u->has_userinfo()) {
    // The user and password accessors undo percent-encoding, so the header carries the real
    // characters.
    p.authorization = "Basic " + base::Base64Encode(u->user() + ":" + u->password());
  }
  return p;
}

}  // namespace

std::string ProxyURL::Addr() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(Getenv("HTTPS_PROXY", "https_proxy"), Getenv("NO_PROXY", "no_proxy"));
}

ProxyConfig::ProxyConfig(std::string_view httpsProxy, std::string_view noProxy) : proxy_(ParseProxy(httpsProxy)) {
  // Entries, comma-separated: "*"; an IP network (CIDR); an IP address, optionally with a port;
  // a domain ("example.com" matches it and its subdomains, ".example.com" and "*.example.com"
  // only the subdomains), optionally with a port.
  for (std::size_t start = 0; start <= noProxy.size();) {
    const auto comma = noProxy.find(',', start);
    std::string entry = Lower(Trim(noProxy.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    // Without a further comma, start moves past the end, which finishes the loop.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      // A lone star replaces the entries gathered so far, and later ones are not read.
      noProxy_.assign(1, Match());
      return;
    }
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto ip = ParseAddr(entry.substr(0, slash));
      const std::string bits = entry.substr(slash + 1);
      const int max = ip && ip->v4 ? 32 : 128;
      // Only one to three digits reach std::stoi, so it can neither throw nor overflow. An entry
      // that fails these checks falls through to the rules below.
      if (ip && ip->zone.empty() && !bits.empty() && bits.size() <= 3 &&
          std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) && std::stoi(bits) <= max) {
        Match m;
        m.kind = Match::Network;
        m.ip = *ip;
        m.bits = std::stoi(bits);
        if (!ip->v4 && Canonical(*ip).size() == 4) m.bits = std::max(0, m.bits - 96);  // a mapped IPv4 network
        noProxy_.push_back(std::move(m));
        continue;
      }
    }
    std::string host, port;
    if (SplitHostPort(entry, host, port)) {
      if (host.empty()) continue;
    } else {
      host = entry;
    }
    if (auto ip = ParseAddr(host); ip && ip->zone.empty()) {
      Match m;
      m.kind = Match::Address;
      m.ip = *ip;
      m.port = port;
      noProxy_.push_back(std::move(m));
      continue;
    }
    Match m;
    m.kind = Match::Domain;
    // Domains are stored with a leading dot. "*.example.com" becomes ".example.com" for subdomains
    // only, while "example.com" becomes the same text with `exact` set, so the bare name matches
    // too.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.front() != '.') {
      m.exact = true;
      host.insert(0, ".");
    }
    m.domain = host;
    m.port = port;
    noProxy_.push_back(std::move(m));
  }
}

bool ProxyConfig::direct(std::string_view hostIn, std::string_view port) const {
  // Local targets bypass the proxy whatever the exception list says.
  if (hostIn == "localhost") return true;
  auto ip = ParseAddr(hostIn);
  if (ip && IsLoopback(*ip)) return true;
  const std::string host = Lower(Trim(hostIn));
  for (const auto& m : noProxy_) {
    switch (m.kind) {
      case Match::Any:
        return true;
      case Match::Network:
        if (ip && InNetwork(m.ip, m.bits, *ip)) return true;
        break;
      case Match::Address:
        // An entry without a port covers every port; one with a port must match it as text.
        if (ip && std::ranges::equal(Canonical(m.ip), Canonical(*ip)) && (m.port.empty() || m.port == port)) return true;
        break;
      case Match::Domain:
        // The leading dot keeps the match on a label boundary: "notexample.com" does not end with
        // ".example.com". Dropping that dot gives the bare name for the exact case.
        if ((host.ends_with(m.domain) || (m.exact && host == m.domain.substr(1))) && (m.port.empty() || m.port == port)) {
          return true;
        }
        break;
    }
  }
  return false;
}

std::optional<ProxyURL> ProxyConfig::ProxyFor(std::string_view host, std::string_view port) const {
  // Without a usable proxy URL the exception list is not consulted.
  if (!proxy_ || direct(host, port)) return std::nullopt;
  return proxy_;
}

}  // namespace velmor::termnet
