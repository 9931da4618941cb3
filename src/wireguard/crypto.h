// The primitives of the WireGuard protocol: BLAKE2s hashing, HMAC/HKDF over BLAKE2s, the keyed
// 16-byte BLAKE2s MAC, X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

namespace velmor::wireguard {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;

using Key = std::array<std::uint8_t, kKeyLen>;  // public, private, symmetric keys and hashes
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

// Overwrites secret material so it does not linger in memory.
void SecureZero(std::span<std::uint8_t> bytes);
template <std::size_t N>
void SecureZero(std::array<std::uint8_t, N>& a) {
  SecureZero(std::span<std::uint8_t>(a));
}
bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes b);
void RandomBytes(std::span<std::uint8_t> out);

// BLAKE2s-256 over the concatenation of the parts.
Key Hash(std::initializer_list<Bytes> parts);
Key Hmac(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookies).
Mac Mac16(Bytes key, Bytes data);

// HKDF with HMAC-BLAKE2s producing one, two or three 32-byte outputs.
void Kdf1(Key& t0, Bytes key, Bytes input);
void Kdf2(Key& t0, Key& t1, Bytes key, Bytes input);
void Kdf3(Key& t0, Key& t1, Key& t2, Bytes key, Bytes input);

// X25519.
Key GeneratePrivateKey();              // random and clamped
Key PublicFromPrivate(const Key& priv);  // the standard base point times priv
// The shared secret; false when it is all zeros (a low-order point) or the key is unusable.
bool SharedSecret(Key& out, const Key& priv, const Key& pub);

// One-shot ChaCha20-Poly1305 with a 64-bit counter nonce, as the handshake uses it. `out` holds
// plaintext + 16 bytes; Open's `out` holds ciphertext - 16 bytes.
void AeadSeal(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, Bytes plain, Bytes ad);
bool AeadOpen(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad);

// XChaCha20-Poly1305 for cookie replies.
void XAeadSeal(std::span<std::uint8_t> out, const Key& key, std::span<const std::uint8_t, 24> nonce,
               Bytes plain, Bytes ad);
bool XAeadOpen(std::span<std::uint8_t> out, const Key& key, std::span<const std::uint8_t, 24> nonce,
               Bytes sealed, Bytes ad);

// ChaCha20-Poly1305 keyed once for a whole session: the key schedule is set at construction and
// every packet only resets the nonce. One instance serves one direction; not thread-safe.
class SessionCipher {
 public:
  enum class Direction { kSeal, kOpen };
  SessionCipher(const Key& key, Direction direction);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // Encrypts `len` bytes in place and writes the tag right after them.
  void SealInPlace(std::uint8_t* data, std::size_t len, std::uint64_t counter);
  // Decrypts `len` bytes of ciphertext followed by the tag in place; false on a bad tag.
  bool OpenInPlace(std::uint8_t* data, std::size_t len, std::uint64_t counter);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace velmor::wireguard
