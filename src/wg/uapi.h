// The configuration text of the WireGuard engine as the tunnel writes and reads it: keys in
// lowercase hex, full text at start, only the differences afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "wg/peer.h"

namespace velmor::wg {

// Desired peers by base64 key; std::map keeps the ascending key order the text is written in.
using PeerMap = std::map<std::string, Peer>;

base::Result<std::string> base64ToHex(std::string_view b64);
base::Result<std::string> hexToBase64(std::string_view hex);

// The full text: private key, listen port (when above 0), replace_peers=true, then each peer.
base::Result<std::string> buildUAPI(std::string_view private_key_b64, int listen_port,
                                    const std::vector<Peer>& peers);
base::Error buildPeersUAPI(std::string& out, const std::vector<Peer>& peers);

// Same endpoint, keepalive and allowed prefixes (in any order).
bool peersEqual(const Peer& a, const Peer& b);

struct uapiDiff {
  std::string text;
  bool changed = false;
};
// Blocks for new and changed peers of `next`, then removals of peers absent from it.
base::Result<uapiDiff> diffPeersUAPI(const PeerMap& prev, const PeerMap& next);
// "abcdefgh→derp:…" for every new or changed peer, "abcdefgh→(removed)" for removed ones; sorted.
std::vector<std::string> diffChangedKeys(const PeerMap& prev, const PeerMap& next);

// Live endpoints by lowercase hex key, as the engine reports them.
using LiveEndpoints = std::unordered_map<std::string, std::string>;
// Appends a block re-pinning every unchanged peer whose live endpoint left the kind of path it is
// configured for (direct versus relay); returns the written-peer entries.
std::vector<std::string> reconcileRoamedPeers(uapiDiff& diff, const PeerMap& prev, const PeerMap& next,
                                              const LiveEndpoints& live);

// Reading back the engine's state text.
std::vector<PeerInfo> parseUAPIPeers(std::string_view text);
std::unordered_map<std::string, PeerStats> parseUAPIPeerStats(std::string_view text);

}  // namespace velmor::wg
