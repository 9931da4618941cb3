// Hand-built IP packets for the data-plane tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wireguard/ip.h"

namespace velmor::wg::testing {

using Packet = std::vector<std::uint8_t>;

inline std::array<std::uint8_t, 4> V4(const char* text) {
  auto a = *wireguard::IpAddr::Parse(text);
  return {a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
}

// An IPv4 packet with a 4-byte transport header stub holding the ports; `frag` is bytes 6-7.
inline Packet Ip4(const char* src, const char* dst, std::uint8_t proto, std::uint16_t dport,
                  std::uint16_t frag = 0x4000 /* DF */) {
  Packet p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[6] = static_cast<std::uint8_t>(frag >> 8);
  p[7] = static_cast<std::uint8_t>(frag);
  p[8] = 64;
  p[9] = proto;
  auto s = V4(src), d = V4(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[20] = 0x9c;  // source port 40000
  p[21] = 0x40;
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  return p;
}

inline Packet Ip6(const char* src, const char* dst, std::uint8_t next) {
  Packet p(60, 0);
  p[0] = 0x60;
  p[5] = 20;
  p[6] = next;
  p[7] = 64;
  auto s = *wireguard::IpAddr::Parse(src), d = *wireguard::IpAddr::Parse(dst);
  std::copy(s.bytes.begin(), s.bytes.end(), p.begin() + 8);
  std::copy(d.bytes.begin(), d.bytes.end(), p.begin() + 24);
  return p;
}

}  // namespace velmor::wg::testing
