/*
 * Checks the key type and the cryptographic primitives against published or separately computed
 * values, and checks that bad input is refused. Binary results are compared as hex, with FromHex
 * preparing the inputs and HexOf the outputs, so a mismatch prints readable text.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/gofmt.h"
#include "crypto/key.h"
#include "crypto/primitives.h"

namespace velmor::crypto {
namespace {

std::string HexOf(std::span<const std::uint8_t> b) {
  return base::Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Reads N bytes from the first 2 * N digits and ignores the rest. Input short by a whole byte
// makes substr or std::stoi throw.
template <std::size_t N>
std::array<std::uint8_t, N> FromHex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; i++) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(Key, GenerateClampsAndRoundTrips) {
  auto k = GenerateKey();
  ASSERT_TRUE(k.ok());
  // Clamping clears the low three bits of the first byte and the top bit of the last, and sets the
  // bit below it, so the last byte lies between 64 and 127.
  EXPECT_EQ(k->bytes[0] & 7, 0);
  EXPECT_EQ(k->bytes[31] & 128, 0);
  EXPECT_EQ(k->bytes[31] & 64, 64);
  // 32 bytes make 11 groups of up to three, and 11 * 4 is 44 characters with padding.
  EXPECT_EQ(k->Base64().size(), 44u);
  auto back = ParsePrivateKey(k->Base64());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *k);
  // "AAAA" is valid base64 for three bytes, so the length check answers; "!!!!" already fails in
  // decoding.
  EXPECT_EQ(ParsePrivateKey("AAAA").error().Message(), "private key must be 32 bytes");
  EXPECT_EQ(ParsePrivateKey("!!!!").error().Message(), "base64 decode: illegal base64 data at input byte 0");
}

TEST(Key, X25519MatchesRfc7748) {
  PrivateKey alice{FromHex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb")};
  PublicKey bob{FromHex<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")};
  EXPECT_EQ(HexOf(alice.Public().bytes), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = X25519(alice, bob);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(HexOf(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(X25519(alice, PublicKey{}).has_value());  // low-order point
}

TEST(Primitives, Blake2sMacAndHkdfMatchPythonHmac) {
  // Reference values from Python's hmac module with hashlib.blake2s.
  EXPECT_EQ(HexOf(HmacBlake2s("key", "data")), "84f646acda0776ee848b7f9dc5771c7d8cf023999c0c3dd84dc78636a146e805");
  // The key is longer than the 64-byte BLAKE2s block, so HMAC hashes it first, a path that the
  // short key above does not take.
  EXPECT_EQ(HexOf(HmacBlake2s(std::string(100, 'k'), "x")), "efbc75afb241b50c28897aff243e4556445ffed599aecbb6752b26007dbf9c43");
  // 40 bytes exceed one 32-byte output, so the expansion needs a second block, of which 8 bytes
  // are used.
  std::string okm = HkdfBlake2s("secret", "salt", "info", 40);
  EXPECT_EQ(base::Hex(okm), "77b37c1209bf49bac17cae009851551a95f635c35e9509843c93f6d6ac0448ae1470a6878a4198e3");
}

TEST(Primitives, Ed25519SignVerifyAndRfc8032Vector) {
  // RFC 8032 test 1: empty message.
  auto seed = FromHex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = Ed25519PublicFromSeed(seed);
  EXPECT_EQ(HexOf(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(seed, "");
  EXPECT_EQ(HexOf(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pub, "", sig));
  sig[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, "", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "", std::span<const std::uint8_t>(sig.data(), 63)));
}

TEST(Primitives, HashesAndConstantTimeCompare) {
  EXPECT_EQ(HexOf(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexOf(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Different lengths compare as unequal even when one string is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace velmor::crypto
