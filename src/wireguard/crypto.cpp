/*
 * Puts OpenSSL and libsodium behind small functions that work on fixed-size keys and MACs. The
 * hashing side builds upwards: Hmac runs on handles shared through Algs, and the Kdf functions
 * chain Hmac calls. Sealing through OpenSSL throws when an operation fails, while the opening
 * functions and SharedSecret return false, because a wrong tag or an unusable key is an expected
 * outcome. SessionCipher keeps one keyed context for many packets, whereas the Aead functions set
 * up a new one on each call.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace velmor::wireguard {
namespace {

// Algorithm handles fetched once per process; fetching is expensive.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  Algorithms() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result
    // counts as failure.
    if (blake2s == nullptr || hmac == nullptr || blake2smac == nullptr || sodium_init() < 0) {
      throw std::runtime_error("wireguard: crypto primitives unavailable");
    }
  }
};
// The function-local static makes the first call thread-safe. If the constructor throws, the next
// call tries again.
const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

// OpenSSL reports failure as 0 or as a negative number, so anything but 1 throws.
void Check(int ok) {
  if (ok != 1) throw std::runtime_error("wireguard: crypto operation failed");
}

const unsigned char kEmpty[1] = {0};
// An empty span may carry a null pointer, which EVP_MAC_init would take as "no key given" instead
// of a key of length zero. Callers pass the size separately, so the placeholder byte is not read.
const unsigned char* Ptr(Bytes b) { return b.empty() ? kEmpty : b.data(); }

// Builds the 12-byte nonce as four zero bytes and then the counter in little-endian order: counter
// 0x0102 gives nonce[4] = 0x02, nonce[5] = 0x01 and zeros elsewhere. A counter must not repeat
// under the same key when sealing.
void NonceFor(unsigned char nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void SecureZero(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Only the contents are compared in constant time; a length mismatch returns at once. Two empty
// spans are equal.
bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(Ptr(a), Ptr(b), a.size()) == 0;
}

// ORs all bytes together without an early exit, so the time does not show where the first non-zero
// byte is. An empty span counts as zero.
bool IsZero(Bytes b) {
  std::uint8_t acc = 0;
  for (auto x : b) acc |= x;
  return acc == 0;
}

void RandomBytes(std::span<std::uint8_t> out) {
  Check(RAND_bytes(out.data(), static_cast<int>(out.size())));
}

// Parts are fed in with no separators or lengths, so {"ab", "c"} and {"abc"} give the same hash.
Key Hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Check(EVP_DigestInit_ex(ctx, Algs().blake2s, nullptr));
  for (Bytes p : parts) Check(EVP_DigestUpdate(ctx, Ptr(p), p.size()));
  Key out;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx, out.data(), &n));
  EVP_MD_CTX_free(ctx);
  return out;
}

Key Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().hmac);
  char digest[] = "BLAKE2S-256";
  // A size of 0 makes OpenSSL take the length of the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx, Ptr(key), key.size(), params));
  for (Bytes p : parts) Check(EVP_MAC_update(ctx, Ptr(p), p.size()));
  Key out;
  std::size_t n = 0;
  Check(EVP_MAC_final(ctx, out.data(), &n, out.size()));
  EVP_MAC_CTX_free(ctx);
  return out;
}

Mac Mac16(Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().blake2smac);
  std::size_t size = 16;
  // The output length is mixed into the BLAKE2s state, so a 16-byte MAC is not the first half of a
  // 32-byte one. It therefore has to be set at init, not applied by truncating.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx, Ptr(key), key.size(), params));
  Check(EVP_MAC_update(ctx, Ptr(data), data.size()));
  Mac out;
  std::size_t n = 0;
  Check(EVP_MAC_final(ctx, out.data(), &n, out.size()));
  EVP_MAC_CTX_free(ctx);
  return out;
}

void Kdf1(Key& t0, Bytes key, Bytes input) {
  // The key and input are fully consumed before t0 is written, so either may be the same object as
  // t0. Kdf2 and Kdf3 keep this order too.
  Key prk = Hmac(key, {input});
  const std::uint8_t one = 1;
  t0 = Hmac(prk, {Bytes(&one, 1)});
  SecureZero(prk);
}

void Kdf2(Key& t0, Key& t1, Bytes key, Bytes input) {
  Key prk = Hmac(key, {input});
  const std::uint8_t one = 1, two = 2;
  t0 = Hmac(prk, {Bytes(&one, 1)});
  // Each further output is an HMAC over the previous output plus a counter byte, so t0 has to be
  // final before t1 is computed.
  t1 = Hmac(prk, {t0, Bytes(&two, 1)});
  SecureZero(prk);
}

void Kdf3(Key& t0, Key& t1, Key& t2, Bytes key, Bytes input) {
  Key prk = Hmac(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  t0 = Hmac(prk, {Bytes(&one, 1)});
  t1 = Hmac(prk, {t0, Bytes(&two, 1)});
  t2 = Hmac(prk, {t1, Bytes(&three, 1)});
  SecureZero(prk);
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamping clears the low three bits, making the scalar a multiple of 8, then clears the top bit
  // and sets the one below it. For example, a last byte of 0x00 becomes 0x40 and 0xFF becomes
  // 0x7F.
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

Key PublicFromPrivate(const Key& priv) {
  Key pub{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (pkey == nullptr) throw std::runtime_error("wireguard: bad private key");
  std::size_t n = pub.size();
  Check(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &n));
  EVP_PKEY_free(pkey);
  return pub;
}

bool SharedSecret(Key& out, const Key& priv, const Key& pub) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (mine != nullptr && theirs != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    std::size_t n = out.size();
    // OpenSSL refuses an all-zero result itself; the explicit check below keeps the rule visible.
    ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == out.size();
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  // On failure the output is wiped, so a caller never sees a partial secret.
  if (!ok || IsZero(out)) {
    out.fill(0);
    return false;
  }
  return true;
}

struct SessionCipher::Ctx {
  CipherCtx c{EVP_CIPHER_CTX_new()};
  bool seal = true;
};

SessionCipher::SessionCipher(const Key& key, Direction direction) : ctx_(std::make_unique<Ctx>()) {
  ctx_->seal = direction == Direction::kSeal;
  // Sets the cipher and key without a nonce; the per-packet calls pass null for both and supply
  // only the nonce.
  Check(EVP_CipherInit_ex(ctx_->c.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                          ctx_->seal ? 1 : 0));
}

SessionCipher::~SessionCipher() = default;

// The buffer needs kTagLen writable bytes after len. With len 0 there is nothing to encrypt and
// only the tag is written.
void SessionCipher::SealInPlace(std::uint8_t* data, std::size_t len, std::uint64_t counter) {
  EVP_CIPHER_CTX* c = ctx_->c.get();
  unsigned char nonce[12];
  NonceFor(nonce, counter);
  Check(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1));
  int n = 0;
  if (len > 0) Check(EVP_CipherUpdate(c, data, &n, data, static_cast<int>(len)));
  Check(EVP_CipherFinal_ex(c, data + n, &n));
  Check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, data + len));
}

// Here len includes the tag: 48 bytes means 32 of ciphertext and 16 of tag. Decryption overwrites
// the buffer before the tag is checked, so after a false result its contents must not be used.
bool SessionCipher::OpenInPlace(std::uint8_t* data, std::size_t len, std::uint64_t counter) {
  if (len < kTagLen) return false;
  EVP_CIPHER_CTX* c = ctx_->c.get();
  const std::size_t plain = len - kTagLen;
  unsigned char nonce[12];
  NonceFor(nonce, counter);
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  int n = 0;
  if (plain > 0 && EVP_CipherUpdate(c, data, &n, data, static_cast<int>(plain)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, data + plain) != 1) return false;
  return EVP_CipherFinal_ex(c, data + n, &n) == 1;
}

void AeadSeal(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, Bytes plain, Bytes ad) {
  // The tag is written at out + plain.size(), so a shorter output would be overrun.
  if (out.size() != plain.size() + kTagLen) throw std::logic_error("AeadSeal: output size");
  CipherCtx c(EVP_CIPHER_CTX_new());
  unsigned char nonce[12];
  NonceFor(nonce, counter);
  Check(EVP_EncryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce));
  int n = 0;
  // A null output pointer marks the input as associated data, which must go in before any
  // plaintext.
  if (!ad.empty()) Check(EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())));
  if (!plain.empty()) Check(EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())));
  Check(EVP_EncryptFinal_ex(c.get(), out.data() + plain.size(), &n));
  Check(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plain.size()));
}

// As with OpenInPlace, out already holds unauthenticated bytes when the tag check fails.
bool AeadOpen(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad) {
  if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen) return false;
  CipherCtx c(EVP_CIPHER_CTX_new());
  unsigned char nonce[12];
  NonceFor(nonce, counter);
  if (EVP_DecryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1) return false;
  int n = 0;
  if (!ad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!out.empty() &&
      EVP_DecryptUpdate(c.get(), out.data(), &n, sealed.data(), static_cast<int>(out.size())) != 1) {
    return false;
  }
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + out.size(), kTagLen);
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  std::uint8_t scratch[16];
  return EVP_DecryptFinal_ex(c.get(), scratch, &n) == 1;
}

void XAeadSeal(std::span<std::uint8_t> out, const Key& key, std::span<const std::uint8_t, 24> nonce,
               Bytes plain, Bytes ad) {
  if (out.size() != plain.size() + kTagLen) throw std::logic_error("XAeadSeal: output size");
  // Called for its side effect: the first use runs sodium_init.
  Algs();
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, Ptr(plain), plain.size(), Ptr(ad), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAeadOpen(std::span<std::uint8_t> out, const Key& key, std::span<const std::uint8_t, 24> nonce,
               Bytes sealed, Bytes ad) {
  // The plaintext is exactly kTagLen shorter than the sealed input, so 48 sealed bytes need a
  // 32-byte out.
  if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen) return false;
  Algs();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(),
                                                    Ptr(ad), ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace velmor::wireguard
