/*
 * Translates between peer settings and the line-based key=value text of the WireGuard engine,
 * where keys are hex while the settings hold base64. buildUAPI writes a full configuration, and
 * diffPeersUAPI writes only what differs between two peer maps. reconcileRoamedPeers then appends
 * to that same diff, so it needs the same prev and next maps. In the other direction, parsePeers
 * reads the engine's state text for both parseUAPIPeers and parseUAPIPeerStats.
 */
#include "wg/uapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/gofmt.h"

namespace velmor::wg {
namespace {

constexpr std::string_view kArrow = "→";

// Go's encoding/hex decoder and its error texts.
base::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    const char bad = hi < 0 ? hex[i] : hex[i + 1];
    if (hi < 0 || lo < 0) {
      return base::Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                          fmt::format("'{}'", bad)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The loop leaves one digit over when the length is odd. An invalid last character is reported
  // ahead of the odd length.
  if (hex.size() % 2 == 1) {
    if (nibble(hex[i]) < 0) {
      return base::Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                                          static_cast<unsigned char>(hex[i]), hex[i]));
    }
    return base::Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string KeyShort(const std::string& b64) { return b64.substr(0, 8); }

// One peer block as the diff writes it.
base::Error writePeerBlock(std::string& out, const std::string& key, const Peer& p, bool force_endpoint) {
  // Converted before anything is appended, so a bad key leaves out unchanged.
  auto hex = base64ToHex(key);
  if (!hex.ok()) return base::Errorf("peer public key: {}", hex.error());
  out += "public_key=" + *hex + "\n";
  if (!p.Endpoint.empty() || force_endpoint) out += "endpoint=" + p.Endpoint + "\n";
  // Makes the allowed_ip lines below the peer's whole list; without it the engine would add them
  // to the old ones and removed prefixes would stay.
  out += "replace_allowed_ips=true\n";
  for (const auto& ip : p.AllowedIPs) out += "allowed_ip=" + ip + "\n";
  if (p.PersistentKeepalive > 0) out += fmt::format("persistent_keepalive_interval={}\n", p.PersistentKeepalive);
  return {};
}

bool isRelay(std::string_view endpoint) { return endpoint.starts_with("derp:"); }

// Stores a value only when the entire text is a number that fits T. For "12x", an empty value or
// an overflow, out keeps what it had.
template <class T>
void ParseNumber(std::string_view v, T& out) {
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size()) out = n;
}

struct parsedPeer {
  PeerInfo info;
  std::int64_t sec = 0, nsec = 0;
};

// Walks the state text peer by peer; lines of a peer whose key does not convert count for none.
std::vector<parsedPeer> parsePeers(std::string_view text) {
  std::vector<parsedPeer> peers;
  // Points into the vector, which push_back may reallocate, so it is set again after each push.
  parsedPeer* cur = nullptr;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto b64 = hexToBase64(value);
      if (!b64.ok()) {
        // Without this reset, the lines that follow a bad key would be credited to the peer before
        // it.
        cur = nullptr;
        continue;
      }
      peers.push_back({});
      cur = &peers.back();
      cur->info.PublicKey = *b64;
      continue;
    }
    if (cur == nullptr) continue;
    if (key == "endpoint") {
      cur->info.Endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      cur->info.AllowedIPs.emplace_back(value);
    } else if (key == "rx_bytes") {
      ParseNumber(value, cur->info.RxBytes);
    } else if (key == "tx_bytes") {
      ParseNumber(value, cur->info.TxBytes);
    } else if (key == "last_handshake_time_sec") {
      ParseNumber(value, cur->sec);
    } else if (key == "last_handshake_time_nsec") {
      ParseNumber(value, cur->nsec);
    }
  }
  for (auto& p : peers) {
    // Both parts zero means no handshake yet, and LastHandshake stays at the epoch.
    if (p.sec != 0 || p.nsec != 0) {
      p.info.LastHandshake = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(p.sec) +
                                                                          std::chrono::nanoseconds(p.nsec)));
    }
  }
  return peers;
}

}  // namespace

// Requires exactly 32 decoded bytes, so a key that is valid base64 but of the wrong size fails
// here and not in the engine.
base::Result<std::string> base64ToHex(std::string_view b64) {
  auto raw = base::Base64Decode(b64);
  if (!raw.ok()) return base::Errorf("base64 decode: {}", raw.error());
  if (raw->size() != 32) return base::Errorf("key must be 32 bytes, got {}", raw->size());
  return base::Hex(*raw);
}

base::Result<std::string> hexToBase64(std::string_view hex) {
  auto raw = HexDecode(hex);
  if (!raw.ok()) return raw.error();
  if (raw->size() != 32) return base::Errorf("key must be 32 bytes, got {}", raw->size());
  return base::Base64Encode(*raw);
}

// Writes no replace_allowed_ips line, unlike writePeerBlock: in buildUAPI the preceding
// replace_peers=true has already cleared the old peers. On an error, out still holds the peers
// written before the bad one.
base::Error buildPeersUAPI(std::string& out, const std::vector<Peer>& peers) {
  for (const auto& p : peers) {
    auto hex = base64ToHex(p.PublicKey);
    if (!hex.ok()) return base::Errorf("peer public key: {}", hex.error());
    out += "public_key=" + *hex + "\n";
    if (!p.Endpoint.empty()) out += "endpoint=" + p.Endpoint + "\n";
    for (const auto& ip : p.AllowedIPs) out += "allowed_ip=" + ip + "\n";
    if (p.PersistentKeepalive > 0) out += fmt::format("persistent_keepalive_interval={}\n", p.PersistentKeepalive);
  }
  return {};
}

// The device settings must come first, because lines after a public_key belong to that peer. A
// listen_port of 0 or less is left out.
base::Result<std::string> buildUAPI(std::string_view private_key_b64, int listen_port,
                                    const std::vector<Peer>& peers) {
  auto hex = base64ToHex(private_key_b64);
  if (!hex.ok()) return base::Errorf("private key: {}", hex.error());
  std::string out = "private_key=" + *hex + "\n";
  if (listen_port > 0) out += fmt::format("listen_port={}\n", listen_port);
  out += "replace_peers=true\n";
  if (auto err = buildPeersUAPI(out, peers)) return err;
  return out;
}

// Compares just the fields that end up in the engine's text, so a change to Inbound or
// KeepLiveDirect alone does not count. AllowedIPs are sorted as copies: order is ignored, but
// duplicates still matter.
bool peersEqual(const Peer& a, const Peer& b) {
  if (a.Endpoint != b.Endpoint || a.PersistentKeepalive != b.PersistentKeepalive) return false;
  if (a.AllowedIPs.size() != b.AllowedIPs.size()) return false;
  auto x = a.AllowedIPs, y = b.AllowedIPs;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

namespace {
bool unchanged(const PeerMap& prev, const std::string& key, const Peer& p) {
  auto it = prev.find(key);
  return it != prev.end() && peersEqual(it->second, p);
}
}  // namespace

// New and altered peers get a full block, and peers found only in prev get a remove line. With
// prev {A, B} and next {B altered, C}, the text holds blocks for B and C and a removal of A. One
// unusable key fails the whole diff.
base::Result<uapiDiff> diffPeersUAPI(const PeerMap& prev, const PeerMap& next) {
  uapiDiff d;
  for (const auto& [key, p] : next) {
    if (unchanged(prev, key, p)) continue;
    if (auto err = writePeerBlock(d.text, key, p, false)) return err;
    d.changed = true;
  }
  for (const auto& [key, p] : prev) {
    if (next.contains(key)) continue;
    auto hex = base64ToHex(key);
    if (!hex.ok()) return base::Errorf("peer public key: {}", hex.error());
    d.text += "public_key=" + *hex + "\nremove=true\n";
    d.changed = true;
  }
  return d;
}

// Picks the same peers as diffPeersUAPI, so the log matches the text sent, but converts no keys
// and cannot fail.
std::vector<std::string> diffChangedKeys(const PeerMap& prev, const PeerMap& next) {
  std::vector<std::string> out;
  for (const auto& [key, p] : next) {
    if (unchanged(prev, key, p)) continue;
    out.push_back(KeyShort(key) + std::string(kArrow) + (p.Endpoint.empty() ? "-" : p.Endpoint));
  }
  for (const auto& [key, p] : prev) {
    if (!next.contains(key)) out.push_back(KeyShort(key) + std::string(kArrow) + "(removed)");
  }
  // Gives log lines a stable order, with removed peers mixed in among the changed ones.
  std::sort(out.begin(), out.end());
  return out;
}

// Rewrites the endpoint of peers whose settings did not change but whose live endpoint switched
// between relay and direct. The plain diff misses these, since it compares only the two desired
// states.
std::vector<std::string> reconcileRoamedPeers(uapiDiff& diff, const PeerMap& prev, const PeerMap& next,
                                              const LiveEndpoints& live) {
  std::vector<std::string> written;
  for (const auto& [key, p] : next) {
    // A changed peer already has its block in the diff, and an empty endpoint gives nothing to
    // restore.
    if (p.Endpoint.empty() || !unchanged(prev, key, p)) continue;
    auto hex = base64ToHex(key);
    if (!hex.ok()) continue;
    // The live map is keyed by hex, as in the engine's text, not by the base64 used in PeerMap.
    auto it = live.find(*hex);
    if (it == live.end() || it->second.empty()) continue;
    // Only the kind of path matters: a direct peer that moved to another direct address is left
    // there, while one wanted as direct but now on "derp:" is written again.
    if (isRelay(p.Endpoint) == isRelay(it->second)) continue;
    // Leaves a direct path in place of the configured relay when the peer allows it; the opposite
    // switch is still corrected.
    if (isRelay(p.Endpoint) && p.KeepLiveDirect) continue;
    if (writePeerBlock(diff.text, key, p, true)) continue;
    written.push_back(KeyShort(key) + std::string(kArrow) + p.Endpoint);
    diff.changed = true;
  }
  return written;
}

std::vector<PeerInfo> parseUAPIPeers(std::string_view text) {
  std::vector<PeerInfo> out;
  for (auto& p : parsePeers(text)) out.push_back(std::move(p.info));
  return out;
}

std::unordered_map<std::string, PeerStats> parseUAPIPeerStats(std::string_view text) {
  std::unordered_map<std::string, PeerStats> out;
  for (auto& p : parsePeers(text)) {
    // If a key appears twice in the text, the later block replaces the earlier one, whereas
    // parseUAPIPeers returns both.
    out[p.info.PublicKey] = PeerStats{p.info.LastHandshake, p.info.RxBytes, p.info.TxBytes};
  }
  return out;
}

}  // namespace velmor::wg
