/*
 * Turns received peer and key lists into the forms the node works with and checks what survives.
 * translatePeers gives sorted tunnel peers, a lookup by device and a list of skip reasons;
 * keySetFrom gives a key set and a count of skips. A bad entry costs only itself, so the tests mix
 * good and bad entries in one list and check both the survivors and the reasons.
 */
#include "termnet/peers.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/key.h"

namespace velmor::termnet {
namespace {

std::string Key(uint8_t fill) { return base::Base64Encode(std::string(32, char(fill))); }

TEST(TranslatePeers, SkipReasonsAndTheTunnelPeerShape) {
  std::vector<TermRelayPeer> list = {
      {"dev-b", Key(2), "100.64.0.2", "", "fra"},
      {"", Key(3), "100.64.0.3", "", ""},
      {"dev-b", Key(4), "100.64.0.4", "", ""},                          // repeated device id
      {"dev-v6", Key(5), "fd7a::5", "", ""},                            // not IPv4
      {"dev-mapped", Key(6), "::ffff:100.64.0.6", "", ""},              // mapped form is not IPv4
      {"dev-short", base::Base64Encode(std::string(31, 'x')), "100.64.0.7", "", ""},
      {"dev-url", "_-_-", "100.64.0.8", "", ""},                         // not standard base64
      {"dev-samevip", Key(9), "100.64.0.2", "", ""},
      {"dev-samekey", Key(2), "100.64.0.10", "", ""},
      {"dev-a", Key(1), "100.64.0.1", "198.51.100.1:41641", ""},
  };
  auto t = translatePeers(list);
  // Reasons keep the order of the list, and eight skips out of ten entries leave dev-b and dev-a.
  // An entry without a device id has no name to put in front of its reason.
  EXPECT_EQ(t.skipped, (std::vector<std::string>{
                           "缺设备 id",
                           "dev-b: 设备 id 重复",
                           "dev-v6: VIP 不是 IPv4",
                           "dev-mapped: VIP 不是 IPv4",
                           "dev-short: 公钥坏",
                           "dev-url: 公钥坏",
                           "dev-samevip: VIP 或公钥与别的设备撞",
                           "dev-samekey: VIP 或公钥与别的设备撞",
                       }));
  ASSERT_EQ(t.wgPeers.size(), 2u);
  // Sorted by key text; every peer starts on its relay endpoint with exactly its /32.
  EXPECT_EQ(t.wgPeers[0].PublicKey, Key(1));
  // dev-a came with a static endpoint, yet its tunnel endpoint is still the derp: form built from
  // its key.
  EXPECT_EQ(t.wgPeers[0].Endpoint, "derp:" + Key(1));
  EXPECT_EQ(t.wgPeers[0].AllowedIPs, std::vector<std::string>{"100.64.0.1/32"});
  EXPECT_TRUE(t.wgPeers[0].KeepLiveDirect);
  EXPECT_EQ(t.wgPeers[0].PersistentKeepalive, 0);
  EXPECT_FALSE(t.wgPeers[0].Inbound.Restrict);
  EXPECT_EQ(t.wgPeers[1].AllowedIPs, std::vector<std::string>{"100.64.0.2/32"});
  ASSERT_EQ(t.byDevice.size(), 2u);
  EXPECT_EQ(t.byDevice.at("dev-b").Region, "fra");
  EXPECT_EQ(t.byDevice.at("dev-b").VIP.String(), "100.64.0.2");
  EXPECT_EQ(t.byDevice.at("dev-a").Pub, (std::array<uint8_t, 32>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));

  auto empty = translatePeers({});
  EXPECT_TRUE(empty.wgPeers.empty());
  EXPECT_TRUE(empty.byDevice.empty());
}

TEST(KeySetFrom, KeepsActiveAndVerifyKeysOnly) {
  auto r = keySetFrom({
      {"k1", Key(1), "active"},
      {"k2", Key(2), "verify"},
      {"k3", Key(3), "retired"},
      {"", Key(4), "active"},
      {"k5", "not-a-key", "active"},
      {"k6", Key(6), "Active"},
      {"k1", Key(7), "active"},  // a later entry with the same kid wins
  });
  // The skips are the retired key, the empty kid, the undecodable key and "Active", since states
  // are compared with case. The second k1 is not a skip: seven entries less four leave three,
  // which share two kids.
  EXPECT_EQ(r.skipped, 4);
  ASSERT_NE(r.set, nullptr);
  EXPECT_EQ(r.set->Len(), 2u);
  ASSERT_NE(r.set->Find("k1"), nullptr);
  EXPECT_EQ((*r.set->Find("k1"))[0], 7);
  EXPECT_NE(r.set->Find("k2"), nullptr);
  EXPECT_EQ(r.set->Find("k3"), nullptr);
  // An empty list still yields a set that can be used, not a null pointer.
  EXPECT_EQ(keySetFrom({}).set->Len(), 0u);
}

}  // namespace
}  // namespace velmor::termnet
