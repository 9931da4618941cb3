// The overlay's key type: 32-byte X25519 private and public keys.
#pragma once

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::crypto {

struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  // Standard base64 with padding (44 characters).
  std::string Base64() const;
  bool IsZero() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

struct PrivateKey {
  std::array<std::uint8_t, 32> bytes{};
  PublicKey Public() const;
  std::string Base64() const;
  friend bool operator==(const PrivateKey&, const PrivateKey&) = default;
};

// 32 random bytes from the system's source, clamped for X25519. Fails with "read random: %w".
base::Result<PrivateKey> GenerateKey();
// Standard base64 of exactly 32 bytes ("base64 decode: %w", "private key must be 32 bytes").
base::Result<PrivateKey> ParsePrivateKey(std::string_view b64);
// The same rules for a public key ("public key must be 32 bytes").
base::Result<PublicKey> ParsePublicKeyBase64(std::string_view b64);

// Fills `out` from the system's cryptographic source.
base::Error RandomBytes(std::span<std::uint8_t> out);

}  // namespace velmor::crypto
