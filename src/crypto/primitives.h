// Thin wrappers over OpenSSL and libsodium for the primitives the protocols need.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/key.h"

namespace velmor::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 Sha256(std::string_view data);
Digest32 HmacSha256(std::string_view key, std::string_view data);
// Constant-time comparison of equal-length byte strings (false for different lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// X25519 shared secret; nullopt for a low-order peer key (all-zero result).
std::optional<Digest32> X25519(const PrivateKey& priv, const PublicKey& peer);

// BLAKE2s-256 digest, its HMAC (RFC 2104 over BLAKE2s) and HKDF (RFC 5869) over that HMAC.
Digest32 Blake2s256(std::string_view data);
Digest32 HmacBlake2s(std::string_view key, std::string_view data);
std::string HkdfBlake2s(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);

// Ed25519.
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);
// A 32-byte seed's key pair; sign with the seed (used by test peers and the testbed).
Ed25519PublicKey Ed25519PublicFromSeed(const std::array<std::uint8_t, 32>& seed);
Ed25519Signature Ed25519Sign(const std::array<std::uint8_t, 32>& seed, std::string_view message);

}  // namespace velmor::crypto
