#include "derp/pop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/gofmt.h"

namespace velmor::derp {
namespace {

std::string HexOf(std::span<const std::uint8_t> b) {
  return base::Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The tag must match an implementation that shares no code with ours, so a mistake made the same
// way on both sides (client and our relay) cannot hide.
TEST(PoP, MatchesIndependentImplementation) {
  if (RunCommand("python3 -c 'import cryptography' && echo ok") != "ok") GTEST_SKIP() << "python3 cryptography missing";
  const char* src = std::getenv("VELMOR_SOURCE_DIR");  // (__FILE__ may be relative to the build directory)
  std::string script = src ? std::string(src) + "/tests/derp/pop_crosscheck.py"
                           : (std::filesystem::path(__FILE__).parent_path() / "pop_crosscheck.py").string();
  std::string cmd = fmt::format("python3 {} {}", script, kPopLabel);
  std::string want;
  for (int i = 0; i < 8; ++i) {
    auto client = crypto::GenerateKey();
    auto secret = NewChallenge();
    ASSERT_TRUE(client && secret);
    auto tag = SignPoP(*client, secret->challenge);
    ASSERT_TRUE(tag) << tag.error().Message();
    // The relay side accepts exactly that tag.
    EXPECT_TRUE(VerifyPoP(*secret, client->Public().bytes, tag->Tag));
    cmd += fmt::format(" {} {} {}", HexOf(client->bytes), HexOf(secret->challenge.ServerPub),
                       HexOf(secret->challenge.Nonce));
    want += (want.empty() ? "" : "\n") + HexOf(tag->Tag);
  }
  std::string got = RunCommand(cmd);
  ASSERT_FALSE(got.empty()) << "cross-check script failed";
  EXPECT_EQ(got, want);
}

TEST(PoP, VerifyRejectsOtherKeysAndTags) {
  auto client = crypto::GenerateKey();
  auto other = crypto::GenerateKey();
  auto secret = NewChallenge();
  ASSERT_TRUE(client && other && secret);
  auto tag = SignPoP(*client, secret->challenge);
  ASSERT_TRUE(tag);
  EXPECT_FALSE(VerifyPoP(*secret, other->Public().bytes, tag->Tag));  // someone else's key
  Key flipped = tag->Tag;
  flipped[5] ^= 1;
  EXPECT_FALSE(VerifyPoP(*secret, client->Public().bytes, flipped));
  auto fresh = NewChallenge();  // a replayed tag does not answer a new nonce
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(VerifyPoP(*fresh, client->Public().bytes, tag->Tag));
}

TEST(PoP, LowOrderServerKeyIsRefused) {
  auto client = crypto::GenerateKey();
  ASSERT_TRUE(client);
  RegisterChallenge c;  // an all-zero ServerPub makes the shared value zero
  auto tag = SignPoP(*client, c);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Message().rfind("derp: pop x25519: ", 0), 0u) << tag.error().Message();
}

}  // namespace
}  // namespace velmor::derp
