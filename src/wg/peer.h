// The desired state of one tunnel peer, and what the tunnel reports back about its peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/ip.h"

namespace velmor::wg {

using wireguard::IpAddr;

// Restriction of what a peer may send into the local stack.
struct InboundRule {
  bool Restrict = false;
  // The only destination allowed; IPv4-mapped IPv6 counts as IPv4. Absent allows nothing.
  std::optional<IpAddr> Dst;
  // The only TCP destination port allowed; 0 allows nothing.
  std::uint16_t Port = 0;
  friend bool operator==(const InboundRule&, const InboundRule&) = default;
};

struct Peer {
  std::string PublicKey;  // standard base64 with padding
  // Empty, "derp:" + the peer's base64 key (through a relay), or an address with port.
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;  // prefixes, written unchanged
  int PersistentKeepalive = 0;          // seconds; 0 or less: none
  // For a relay endpoint: keep a direct UDP path the engine found by itself.
  bool KeepLiveDirect = false;
  InboundRule Inbound;
};

struct PeerStats {
  std::chrono::system_clock::time_point LastHandshake{};  // the zero time (epoch) when none
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
};

struct PeerInfo {
  std::string PublicKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  std::chrono::system_clock::time_point LastHandshake{};
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
};

}  // namespace velmor::wg
