// How a peer list from coord becomes tunnel peers and lookup entries, and how its key list
// becomes the ticket key set: pure translation, no locks and no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "termnet/netaddr.h"
#include "termnet/protocol.h"
#include "token/devterm.h"
#include "wg/peer.h"

namespace velmor::termnet {

// TCP port of the device agent's terminal endpoint.
inline constexpr uint16_t kDeviceTerminalPort = 7690;

struct peerEntry {
  std::string DeviceID;
  IPAddr VIP;
  std::array<uint8_t, 32> Pub{};
  std::string Region;  // the device's DERP home region, may be empty
};

struct TranslatedPeers {
  std::vector<wg::Peer> wgPeers;  // sorted by PublicKey text
  std::unordered_map<std::string, peerEntry> byDevice;
  std::vector<std::string> skipped;  // one reason per refused entry, in list order
};

// Accepts each peer unless its device id is missing or repeated, its address is not IPv4, its
// key is not 32 bytes of standard base64, or its address or key belongs to an earlier device.
TranslatedPeers translatePeers(const std::vector<TermRelayPeer>& peers);

struct KeySetResult {
  std::shared_ptr<const token::DevtermKeySet> set;
  int skipped = 0;
};
// Keeps "active" and "verify" keys with a kid and a parsable key; a later kid replaces an earlier.
KeySetResult keySetFrom(const std::vector<DevTermKey>& keys);

}  // namespace velmor::termnet
