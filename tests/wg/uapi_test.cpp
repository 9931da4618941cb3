/*
 * Checks the conversion between peer maps and key=value configuration text in both directions. The
 * flow follows a tunnel's life: the initial text, the diff between two peer maps, the repair of
 * roamed endpoints, and the parsing of state text. Expected strings are built from the same
 * one-character fill as the inputs, so a key appears as base64 on the peer side and as hex in the
 * text. Comparisons are on exact strings, which makes line order part of what is tested.
 */
#include "wg/uapi.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace velmor::wg {
namespace {

std::string B64(char fill) { return base::Base64Encode(std::string(32, fill)); }
// Gives the hex form of the key that B64 builds from the same fill: 'A' is 0x41, so the result is
// "41" repeated 32 times, 64 digits in total.
std::string Hex(char fill) {
  std::string out;
  const char* d = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    // The cast keeps the shifted value within 0 to 15 even where char is signed and fill is above
    // 0x7f; otherwise the index could be negative.
    out.push_back(d[static_cast<unsigned char>(fill) >> 4]);
    out.push_back(d[fill & 15]);
  }
  return out;
}

Peer P(char fill, std::string endpoint, std::vector<std::string> ips, int keepalive = 0) {
  Peer p;
  p.PublicKey = B64(fill);
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs = std::move(ips);
  p.PersistentKeepalive = keepalive;
  return p;
}
PeerMap M(std::vector<Peer> peers) {
  PeerMap m;
  // A later peer with the same public key replaces the earlier one.
  for (auto& p : peers) m[p.PublicKey] = p;
  return m;
}

TEST(Uapi, KeyConversions) {
  EXPECT_EQ(*base64ToHex(B64('A')), Hex('A'));
  EXPECT_EQ(*hexToBase64(Hex('A')), B64('A'));
  // This input is valid base64, so the error comes from the length check and not from decoding.
  EXPECT_EQ(base64ToHex(base::Base64Encode("short")).error().Message(), "key must be 32 bytes, got 5");
  EXPECT_EQ(base64ToHex("!!!!").error().Message(), "base64 decode: illegal base64 data at input byte 0");
  EXPECT_EQ(hexToBase64("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexToBase64("zz").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(hexToBase64("abcd").error().Message(), "key must be 32 bytes, got 2");
}

TEST(Uapi, InitialText) {
  // Port 0 leaves out the listen_port line, while replace_peers=true is written even with no
  // peers.
  EXPECT_EQ(*buildUAPI(B64('k'), 0, {}), "private_key=" + Hex('k') + "\nreplace_peers=true\n");
  // Peer b has no endpoint, no prefixes and a zero keepalive, so its block shrinks to the
  // public_key line.
  EXPECT_EQ(*buildUAPI(B64('k'), 51820, {P('a', "1.2.3.4:5", {"10.0.0.2/32", "fd00::2/128"}, 25), P('b', "", {})}),
            "private_key=" + Hex('k') + "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + Hex('a') +
                "\nendpoint=1.2.3.4:5\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                "persistent_keepalive_interval=25\npublic_key=" + Hex('b') + "\n");
  EXPECT_EQ(buildUAPI("bad", 0, {}).error().Message(), "private key: base64 decode: illegal base64 data at input byte 0");
}

TEST(Uapi, DiffWritesOnlyChangesThenRemovals) {
  const PeerMap prev = M({P('a', "derp:x", {"10.0.0.1/32", "10.0.0.2/32"}), P('b', "1.1.1.1:1", {}), P('z', "", {})});
  // a: same prefixes reordered (unchanged); b: new endpoint; c: new; z: removed.
  Peer a2 = P('a', "derp:x", {"10.0.0.2/32", "10.0.0.1/32"});
  // Neither this flag nor the inbound rule has a line in the text, so a must still count as
  // unchanged.
  a2.KeepLiveDirect = true;
  a2.Inbound.Restrict = true;
  const PeerMap next = M({a2, P('b', "2.2.2.2:2", {"10.0.0.3/32"}, 5), P('c', "", {})});
  // Each written block carries replace_allowed_ips=true before its prefixes, even for c, which has
  // none. The removed peer's block holds just remove=true.
  auto d = diffPeersUAPI(prev, next);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->changed);
  // Peers in ascending order of their base64 keys: "Y2Nj…" (c) before "YmJi…" (b).
  EXPECT_EQ(d->text, "public_key=" + Hex('c') + "\nreplace_allowed_ips=true\n"
                         "public_key=" + Hex('b') +
                         "\nendpoint=2.2.2.2:2\nreplace_allowed_ips=true\nallowed_ip=10.0.0.3/32\n"
                         "persistent_keepalive_interval=5\n"
                         "public_key=" + Hex('z') + "\nremove=true\n");
  // Each entry is the first eight characters of the base64 key, an arrow and the endpoint, with
  // "-" standing for an empty endpoint.
  auto keys = diffChangedKeys(prev, next);
  EXPECT_EQ(keys, (std::vector<std::string>{B64('c').substr(0, 8) + "→-", B64('b').substr(0, 8) + "→2.2.2.2:2",
                                            B64('z').substr(0, 8) + "→(removed)"}));

  EXPECT_FALSE(diffPeersUAPI(next, next)->changed);
  EXPECT_TRUE(diffPeersUAPI(next, next)->text.empty());

  PeerMap bad = next;
  bad["%%%"] = P('q', "", {});
  // P can produce only well-formed keys, so the broken one is put in afterwards, in both the map
  // key and the field.
  bad["%%%"].PublicKey = "%%%";
  EXPECT_EQ(diffPeersUAPI(prev, bad).error().Message(),
            "peer public key: base64 decode: illegal base64 data at input byte 0");
}

TEST(Uapi, RoamReconciliationRepinsThePathKind) {
  Peer relay = P('a', "derp:" + B64('a'), {"10.0.0.1/32"});
  Peer relay_keep = P('b', "derp:" + B64('b'), {"10.0.0.2/32"});
  relay_keep.KeepLiveDirect = true;
  Peer direct = P('c', "1.2.3.4:5", {"10.0.0.3/32"});
  Peer no_handshake = P('d', "derp:" + B64('d'), {"10.0.0.4/32"});
  Peer same_kind = P('e', "derp:" + B64('e'), {});
  const PeerMap peers = M({relay, relay_keep, direct, no_handshake, same_kind});
  // Live endpoints are keyed by hex. Against the configuration, a moved from relay to direct and c
  // from direct to relay, so both are rewritten. b moved too but has KeepLiveDirect, d has an
  // empty live endpoint, and e is still on a relay.
  const LiveEndpoints live = {{Hex('a'), "127.0.0.1:999"},
                              {Hex('b'), "127.0.0.1:998"},
                              {Hex('c'), "derp:" + B64('c')},
                              {Hex('d'), ""},
                              {Hex('e'), "derp:" + B64('e')}};
  uapiDiff d;
  // Passing the same map as previous and next means the diff has nothing to write, which leaves
  // each peer open to reconciliation. c precedes a because "Y2Nj" sorts before "YWFh".
  auto written = reconcileRoamedPeers(d, peers, peers, live);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(written, (std::vector<std::string>{B64('c').substr(0, 8) + "→1.2.3.4:5",
                                               B64('a').substr(0, 8) + "→derp:" + B64('a')}));
  EXPECT_EQ(d.text, "public_key=" + Hex('c') + "\nendpoint=1.2.3.4:5\nreplace_allowed_ips=true\n"
                        "allowed_ip=10.0.0.3/32\n"
                        "public_key=" + Hex('a') + "\nendpoint=derp:" + B64('a') +
                        "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\n");

  // Changed peers are written by the diff already and are not reconciled again.
  uapiDiff d2;
  EXPECT_TRUE(reconcileRoamedPeers(d2, {}, peers, live).empty());
  EXPECT_FALSE(d2.changed);
}

TEST(Uapi, ReadingBackTheStateText) {
  // The block with the unconvertible key sits between two good ones, so a parser that kept filling
  // the previous peer would overwrite a's endpoint and its rx_bytes of 10 with 99.
  const std::string text = "private_key=" + Hex('k') + "\nlisten_port=1\n"
                           "public_key=" + Hex('a') + "\nendpoint=1.2.3.4:5\nallowed_ip=10.0.0.1/32\n"
                           "allowed_ip=fd00::1/128\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=1700000000\n"
                           "last_handshake_time_nsec=5\nnoise without equals\n"
                           "public_key=nothex\nendpoint=9.9.9.9:9\nrx_bytes=99\n"
                           "public_key=" + Hex('b') + "\nrx_bytes=notanumber\ntx_bytes=7\n"
                           "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n";
  auto peers = parseUAPIPeers(text);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].PublicKey, B64('a'));
  EXPECT_EQ(peers[0].Endpoint, "1.2.3.4:5");
  EXPECT_EQ(peers[0].AllowedIPs, (std::vector<std::string>{"10.0.0.1/32", "fd00::1/128"}));
  EXPECT_EQ(peers[0].RxBytes, 10u);
  EXPECT_EQ(peers[0].TxBytes, 20u);
  // Seconds and nanoseconds arrive on separate lines and are added into one time point.
  EXPECT_EQ(peers[0].LastHandshake.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(peers[1].PublicKey, B64('b'));
  EXPECT_EQ(peers[1].Endpoint, "") << "lines of an unconvertible key count for no peer";
  // A number that does not parse leaves the field at zero, and the lines after it are still read.
  EXPECT_EQ(peers[1].RxBytes, 0u);
  EXPECT_EQ(peers[1].TxBytes, 7u);
  EXPECT_EQ(peers[1].LastHandshake.time_since_epoch().count(), 0);

  auto stats = parseUAPIPeerStats(text);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[B64('a')].TxBytes, 20u);
}

}  // namespace
}  // namespace velmor::wg
