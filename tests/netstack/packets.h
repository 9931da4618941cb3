// Hand-built IP packets for driving the TUN device directly.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace velmor::netstack::testing {

inline std::uint16_t InternetChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2 == 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 ICMP echo request from `src` to `dst` with the given identifier.
inline std::vector<std::uint8_t> EchoRequest4(std::array<std::uint8_t, 4> src,
                                              std::array<std::uint8_t, 4> dst, std::uint16_t id) {
  std::vector<std::uint8_t> p(20 + 8 + 8, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = src[i];
    p[16 + i] = dst[i];
  }
  auto ipsum = InternetChecksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ipsum >> 8);
  p[11] = static_cast<std::uint8_t>(ipsum);
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[7] = 1;  // sequence
  for (int i = 0; i < 8; ++i) icmp[8 + i] = static_cast<std::uint8_t>('a' + i);
  auto sum = InternetChecksum(icmp, 16);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  return p;
}

// The ICMP identifier of an IPv4 echo reply, or -1 if `p` is not one.
inline int EchoReplyId4(const std::vector<std::uint8_t>& p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return -1;
  std::size_t ihl = (p[0] & 0x0F) * 4u;
  if (p.size() < ihl + 8 || p[ihl] != 0) return -1;
  return (p[ihl + 4] << 8) | p[ihl + 5];
}

}  // namespace velmor::netstack::testing
