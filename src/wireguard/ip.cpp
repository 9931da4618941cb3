/*
 * Turns addresses, prefixes and address-port pairs from text into values and back, and picks the
 * two addresses out of a raw packet header. Prefix and AddrPort split their text and hand the
 * address part to IpAddr::Parse, which tells the two families apart by the presence of a colon.
 * Input that does not fit gives nullopt, not a partial result. The functions share no state.
 */
#include "wireguard/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace velmor::wireguard {

IpAddr IpAddr::V4(std::span<const std::uint8_t, 4> b) {
  IpAddr a;
  // The twelve bytes after these keep their zero initializer. The defaulted operator== compares
  // all 16, so stray bytes there would make equal IPv4 addresses differ.
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::V6(std::span<const std::uint8_t, 16> b) {
  IpAddr a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), b.data(), 16);
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // The longest IPv6 text, with a dotted IPv4 tail, has 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton wants a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddr a;
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v6 = true;
    return a;
  }
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::string IpAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The number must use up all the text: "/8x", "/08" and "/" fail, and so does "/33" on an IPv4
  // address.
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty() ||
      (bits_text.size() > 1 && bits_text[0] == '0') || bits < 0 || bits > addr->BitLen()) {
    return std::nullopt;
  }
  Prefix p{*addr, bits};
  for (int i = bits; i < 128; ++i) p.addr.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

std::string Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  std::optional<IpAddr> addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    addr = IpAddr::Parse(host.substr(1, host.size() - 2));
    if (addr && !addr->v6) return std::nullopt;
  } else {
    addr = IpAddr::Parse(host);
    if (addr && addr->v6) return std::nullopt;  // IPv6 needs brackets
  }
  if (!addr) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return AddrPort{*addr, static_cast<std::uint16_t>(port)};
}

std::string AddrPort::ToString() const {
  std::string out;
  if (addr.v6) out.push_back('[');
  out.append(addr.ToString());
  if (addr.v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::optional<PacketAddrs> ParsePacketAddrs(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return std::nullopt;
      // Big-endian total length, header included: bytes 0x00 0x54 give 84. The buffer may be
      // longer than that, but not shorter.
      std::size_t total = (std::size_t{p[2]} << 8) | p[3];
      if (total < 20 || total > p.size()) return std::nullopt;
      return PacketAddrs{IpAddr::V4(p.subspan<12, 4>()), IpAddr::V4(p.subspan<16, 4>()), total};
    }
    case 6: {
      if (p.size() < 40) return std::nullopt;
      // IPv6 counts the payload alone, so the fixed 40-byte header is added: a payload of 20 gives
      // 60.
      std::size_t total = ((std::size_t{p[4]} << 8) | p[5]) + 40;
      if (total > p.size()) return std::nullopt;
      return PacketAddrs{IpAddr::V6(p.subspan<8, 16>()), IpAddr::V6(p.subspan<24, 16>()), total};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace velmor::wireguard
