/*
 * Reduces a web origin to one canonical spelling, so that equal origins compare equal as strings,
 * and decodes public keys of a fixed size. The origin is parsed as a URI reference, stripped of
 * nothing silently except an empty fragment, a lone "/" and a default port, and then rebuilt from
 * scheme, host and port.
 */
#include "devtermproto/origin.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <charconv>

#include "base/base64.h"
#include "base/gofmt.h"

namespace velmor::devtermproto {

namespace urls = boost::urls;

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Result<std::string> NormalizeOrigin(std::string_view text) {
  std::string_view in = TrimSpace(text);
  // Quoted once for the error messages, which repeat the caller's text with special characters
  // escaped.
  std::string q = base::Quote(in);
  auto parsed = urls::parse_uri_reference(in);
  if (!parsed) return base::Error::New(fmt::format("devtermproto: origin {}: {}", q, parsed.error().message()));
  const urls::url_view& u = *parsed;
  std::string scheme = Lower(u.scheme());

  // Catches input such as "localhost:8080", which parses as scheme "localhost" with path "8080"
  // and has no host at all.
  if (u.has_scheme() && !u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with("/")) {
    return base::Error::New(fmt::format("devtermproto: origin {} is not hierarchical", q));
  }
  if (u.has_userinfo()) return base::Error::New("devtermproto: origin must not carry userinfo");
  std::string path = u.path();
  if (!path.empty() && path != "/") return base::Error::New(fmt::format("devtermproto: origin {} carries a path", q));
  if (u.has_query()) return base::Error::New(fmt::format("devtermproto: origin {} carries a query", q));
  if (u.has_fragment() && !u.fragment().empty()) {
    return base::Error::New(fmt::format("devtermproto: origin {} carries a fragment", q));
  }

  // Browsers send hosts in their ASCII form; an escaped host would not survive a second pass.
  if (u.encoded_host().find('%') != std::string_view::npos) {
    return base::Error::New(fmt::format("devtermproto: origin {}: invalid URL escape in host", q));
  }
  // Brackets are taken off an IPv6 host here, so the loopback test below can compare against a
  // bare "::1"; they are put back when the result is built.
  std::string host = u.host_type() == urls::host_type::ipv6 ? std::string(u.host_address()) : Lower(u.host());
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = Lower(host);
  if (host.empty()) return base::Error::New(fmt::format("devtermproto: origin {} has no host", q));

  unsigned defaultPort = 0;
  if (scheme == "http") {
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
      return base::Error::New(fmt::format("devtermproto: http origin {} is only allowed for loopback", q));
    }
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return base::Error::New(fmt::format("devtermproto: origin scheme {} is not https", base::Quote(scheme)));
  }

  std::string port;
  if (u.has_port()) {
    std::string_view digits = u.port();
    if (digits.empty()) return base::Error::New(fmt::format("devtermproto: origin {} has an empty port", q));
    unsigned n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requires the whole port to be consumed, and also catches values too large for `unsigned`,
    // which from_chars reports through `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 65535) {
      return base::Error::New(fmt::format("devtermproto: origin {} has an invalid port", q));
    }
    if (n != defaultPort) port = std::to_string(n);
  }

  std::string out = scheme + "://";
  // A colon in the host can only mean IPv6 at this point, and without brackets it would run into
  // the port.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = base::Base64Decode(text, base::Base64::kStd);
  if (!raw.ok()) return base::Errorf("devtermproto: public key is not std base64: {}", raw.error());
  PublicKey key{};
  // The length is checked before the copy because `key` has a fixed size and std::copy does no
  // bounds check.
  if (raw->size() != key.size()) {
    return base::Error::New(fmt::format("devtermproto: public key is {} bytes, want {}", raw->size(), key.size()));
  }
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace velmor::devtermproto
