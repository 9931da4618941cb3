// Address parsing with the strictness of Go's net/netip: dotted-quad IPv4 (no leading zeros),
// IPv6 with an optional zone, and "ip:port" with IPv6 in brackets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::termnet {

struct IPAddr {
  bool v4 = false;  // a 4-byte address (an IPv4-mapped IPv6 address is not v4)
  std::array<uint8_t, 16> bytes{};  // v4 uses the first four
  std::string zone;
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// Go's netip.ParseAddr.
base::Result<IPAddr> ParseAddr(std::string_view s);
// Go's netip.ParseAddrPort (errors worded as Go words them).
base::Result<std::pair<IPAddr, uint16_t>> ParseAddrPort(std::string_view s);

}  // namespace velmor::termnet
