/*
 * Wraps hashing, MAC, key agreement and signature calls in functions on fixed-size arrays.
 * SHA-256, BLAKE2s and constant-time comparison come from OpenSSL, X25519 and Ed25519 from
 * libsodium. HkdfBlake2s is built on HmacBlake2s, which is built on Blake2s256. The libsodium
 * wrappers here initialise the library themselves on first use.
 */
#include "crypto/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace velmor::crypto {
namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct SodiumInit {
  SodiumInit() {
    // Only a negative result is a failure; 1 means already initialised. After a throw the static
    // in EnsureSodium stays unset, so the next call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
};
void EnsureSodium() { static SodiumInit once; }

}  // namespace

Digest32 Sha256(std::string_view data) {
  Digest32 out;
  SHA256(U(data), data.size(), out.data());
  return out;
}

Digest32 HmacSha256(std::string_view key, std::string_view data) {
  Digest32 out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), out.data(), &len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size check comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Digest32> X25519(const PrivateKey& priv, const PublicKey& peer) {
  EnsureSodium();
  Digest32 out;
  if (crypto_scalarmult_curve25519(out.data(), priv.bytes.data(), peer.bytes.data()) != 0) return std::nullopt;
  return out;
}

Digest32 Blake2s256(std::string_view data) {
  Digest32 out;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2s256(), nullptr);
  return out;
}

Digest32 HmacBlake2s(std::string_view key, std::string_view data) {
  // RFC 2104 with BLAKE2s-256 (block size 64).
  std::array<std::uint8_t, 64> k{};
  // A 65-byte key becomes its 32-byte digest followed by 32 zeros; a key of up to 64 bytes is used
  // as it is, zero-padded.
  if (key.size() > 64) {
    auto d = Blake2s256(key);
    std::copy(d.begin(), d.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::string inner(64, '\0'), outer(64, '\0');
  for (std::size_t i = 0; i < 64; i++) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(data);
  auto ih = Blake2s256(inner);
  outer.append(reinterpret_cast<const char*>(ih.data()), ih.size());
  return Blake2s256(outer);
}

std::string HkdfBlake2s(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  auto prk = HmacBlake2s(salt, secret);
  std::string_view prk_view(reinterpret_cast<const char*>(prk.data()), prk.size());
  std::string out, t;
  // Each round hashes the previous block, info and the counter. For length 80, three rounds give
  // 96 bytes and the resize cuts them to 80. The one-byte counter limits length to 255 * 32 =
  // 8160.
  for (std::uint8_t counter = 1; out.size() < length; counter++) {
    std::string block = t;
    block.append(info);
    block.push_back(static_cast<char>(counter));
    auto d = HmacBlake2s(prk_view, block);
    t.assign(reinterpret_cast<const char*>(d.data()), d.size());
    out += t;
  }
  out.resize(length);
  return out;
}

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  EnsureSodium();
  // libsodium takes no signature length and reads 64 bytes, so other sizes are refused here.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), U(message), message.size(), key.data()) == 0;
}

Ed25519PublicKey Ed25519PublicFromSeed(const std::array<std::uint8_t, 32>& seed) {
  EnsureSodium();
  Ed25519PublicKey pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // The expanded secret key holds the seed, so it is wiped before its stack space is reused.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

Ed25519Signature Ed25519Sign(const std::array<std::uint8_t, 32>& seed, std::string_view message) {
  EnsureSodium();
  Ed25519PublicKey pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, U(message), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

}  // namespace velmor::crypto
