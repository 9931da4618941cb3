/*
 * Makes, derives and parses X25519 keys and turns them into base64 text. New private keys come
 * from OpenSSL's private random generator and are clamped here, while libsodium derives the public
 * half. Both parsers share one template, so they differ only in type and error wording.
 */
#include "crypto/key.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>

#include "base/base64.h"

namespace velmor::crypto {

std::string PublicKey::Base64() const {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool PublicKey::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string PrivateKey::Base64() const {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

PublicKey PrivateKey::Public() const {
  PublicKey pub;
  crypto_scalarmult_curve25519_base(pub.bytes.data(), bytes.data());
  return pub;
}

base::Error RandomBytes(std::span<std::uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Error::New("RAND_priv_bytes failed");
  }
  return {};
}

base::Result<PrivateKey> GenerateKey() {
  PrivateKey k;
  if (auto err = RandomBytes(k.bytes)) return base::Errorf("read random: {}", err);
  // Clears the low three bits (0xFF becomes 0xF8); the next two lines clear the top bit and set
  // the one below it, so a last byte of 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k.bytes[0] &= 248;
  k.bytes[31] &= 127;
  k.bytes[31] |= 64;
  return k;
}

namespace {
template <class K>
base::Result<K> Parse32(std::string_view b64, const char* what) {
  auto raw = base::Base64Decode(b64);
  if (!raw.ok()) return base::Errorf("base64 decode: {}", raw.error());
  // Must come before the copy, which would run past the key's 32-byte array on longer input.
  if (raw->size() != 32) return base::Error::New(std::string(what) + " must be 32 bytes");
  K k;
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}
}  // namespace

base::Result<PrivateKey> ParsePrivateKey(std::string_view b64) { return Parse32<PrivateKey>(b64, "private key"); }
base::Result<PublicKey> ParsePublicKeyBase64(std::string_view b64) { return Parse32<PublicKey>(b64, "public key"); }

}  // namespace velmor::crypto
