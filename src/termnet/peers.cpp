/*
 * Turns coord's wire records into the structures the node works with. A peer list yields tunnel
 * peers and a device lookup, built side by side from the same accepted entries so that the two
 * agree. A key list yields a ticket key set. Bad entries are dropped one at a time and noted or
 * counted, so they do not cost the rest of the list.
 */
#include "termnet/peers.h"

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "devtermproto/origin.h"

namespace velmor::termnet {

TranslatedPeers translatePeers(const std::vector<TermRelayPeer>& peers) {
  TranslatedPeers out;
  std::set<std::array<uint8_t, 16>> seenVIP;
  std::set<std::array<uint8_t, 32>> seenPub;
  for (const auto& p : peers) {
    if (p.DeviceID.empty()) {
      out.skipped.push_back("缺设备 id");
      continue;
    }
    if (out.byDevice.count(p.DeviceID) != 0) {
      out.skipped.push_back(p.DeviceID + ": 设备 id 重复");
      continue;
    }
    auto vip = ParseAddr(p.VirtualIP);
    if (!vip || !vip->v4 || !vip->zone.empty()) {
      out.skipped.push_back(p.DeviceID + ": VIP 不是 IPv4");
      continue;
    }
    auto raw = base::Base64Decode(p.PublicKey);
    if (!raw || raw->size() != 32) {
      out.skipped.push_back(p.DeviceID + ": 公钥坏");
      continue;
    }
    std::array<uint8_t, 32> pub{};
    std::copy(raw->begin(), raw->end(), pub.begin());
    if (seenVIP.count(vip->bytes) != 0 || seenPub.count(pub) != 0) {
      out.skipped.push_back(p.DeviceID + ": VIP 或公钥与别的设备撞");
      continue;
    }
    // Address and key are claimed only after the checks above have passed, so a refused entry does
    // not block a later one that reuses its device id, address or key.
    seenVIP.insert(vip->bytes);
    seenPub.insert(pub);
    out.byDevice[p.DeviceID] = peerEntry{p.DeviceID, *vip, pub, p.HomeRegionID};
    wg::Peer w;
    w.PublicKey = p.PublicKey;
    w.Endpoint = "derp:" + p.PublicKey;
    w.AllowedIPs = {vip->String() + "/32"};
    w.PersistentKeepalive = 0;
    w.KeepLiveDirect = true;
    out.wgPeers.push_back(std::move(w));
  }
  std::sort(out.wgPeers.begin(), out.wgPeers.end(),
            [](const wg::Peer& a, const wg::Peer& b) { return a.PublicKey < b.PublicKey; });
  return out;
}

KeySetResult keySetFrom(const std::vector<DevTermKey>& keys) {
  std::unordered_map<std::string, token::Ed25519PublicKey> kept;
  int skipped = 0;
  for (const auto& k : keys) {
    if (k.Kid.empty() || (k.State != "active" && k.State != "verify")) {
      skipped++;
      continue;
    }
    auto pub = devtermproto::ParsePublicKey(k.Pub);
    if (!pub) {
      skipped++;
      continue;
    }
    // A later usable entry overwrites an earlier one with the same kid, but a later skipped one,
    // such as a retired entry, leaves the earlier key in place.
    kept[k.Kid] = *pub;
  }
  return KeySetResult{token::NewDevtermKeySet(std::move(kept)), skipped};
}

}  // namespace velmor::termnet
