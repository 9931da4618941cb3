// IP addresses and prefixes as the engine needs them: parsed from and printed as the usual text,
// compared as bytes, and read from packet headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::wireguard {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddr V4(std::span<const std::uint8_t, 4> b);
  static IpAddr V6(std::span<const std::uint8_t, 16> b);
  static std::optional<IpAddr> Parse(std::string_view text);

  int BitLen() const { return v6 ? 128 : 32; }
  std::span<const std::uint8_t> Span() const { return {bytes.data(), v6 ? 16u : 4u}; }
  std::string ToString() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct Prefix {
  IpAddr addr;  // masked to `bits`
  int bits = 0;

  // "10.0.0.0/8", "fd00::/64"; the address is masked. A bare address is not a prefix.
  static std::optional<Prefix> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Address and port in the usual text form: "1.2.3.4:51820", "[fd00::1]:51820".
struct AddrPort {
  IpAddr addr;
  std::uint16_t port = 0;
  static std::optional<AddrPort> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// Source and destination of an IPv4 or IPv6 packet, with the length the header claims;
// nullopt when the header is malformed.
struct PacketAddrs {
  IpAddr src;
  IpAddr dst;
  std::size_t total_len = 0;
};
std::optional<PacketAddrs> ParsePacketAddrs(std::span<const std::uint8_t> packet);

}  // namespace velmor::wireguard
