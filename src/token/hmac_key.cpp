#include "token/hmac_key.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmor::token {

namespace {

constexpr std::size_t kBlock = 64;

const EVP_MD* Sha256() {
  // Fetched once: the implicit fetch behind EVP_sha256() costs more than hashing a token.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void Check(int ok) {
  if (ok != 1) throw std::runtime_error("token: SHA-256 digest failed");
}

// A digest state that has absorbed the key block xor-ed with `pad`.
EVP_MD_CTX* PaddedState(const std::array<unsigned char, kBlock>& key, unsigned char pad) {
  std::array<unsigned char, kBlock> block;
  for (std::size_t i = 0; i < kBlock; i++) block[i] = key[i] ^ pad;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  Check(EVP_DigestInit_ex(ctx, Sha256(), nullptr));
  Check(EVP_DigestUpdate(ctx, block.data(), block.size()));
  return ctx;
}

// One scratch state per thread, so a MAC allocates nothing.
EVP_MD_CTX* Scratch() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  if (h.ctx == nullptr) throw std::bad_alloc();
  return h.ctx;
}

}  // namespace

HmacSha256Key::HmacSha256Key(std::string_view key) {
  // Keys longer than a block are hashed first; shorter ones are padded with zeros.
  std::array<unsigned char, kBlock> block{};
  if (key.size() > kBlock) {
    unsigned int n = 0;
    Check(EVP_Digest(key.data(), key.size(), block.data(), &n, Sha256(), nullptr));
  } else {
    for (std::size_t i = 0; i < key.size(); i++) block[i] = static_cast<unsigned char>(key[i]);
  }
  inner_ = PaddedState(block, 0x36);
  outer_ = PaddedState(block, 0x5c);
}

HmacSha256Key::~HmacSha256Key() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
}

HmacSha256Key::HmacSha256Key(HmacSha256Key&& other) noexcept : inner_(other.inner_), outer_(other.outer_) {
  other.inner_ = nullptr;
  other.outer_ = nullptr;
}

HmacSha256Key::Mac HmacSha256Key::Sum(std::string_view data) const {
  EVP_MD_CTX* s = Scratch();
  Mac inner_sum, out;
  unsigned int n = 0;
  Check(EVP_MD_CTX_copy_ex(s, inner_));
  Check(EVP_DigestUpdate(s, data.data(), data.size()));
  Check(EVP_DigestFinal_ex(s, inner_sum.data(), &n));
  Check(EVP_MD_CTX_copy_ex(s, outer_));
  Check(EVP_DigestUpdate(s, inner_sum.data(), inner_sum.size()));
  Check(EVP_DigestFinal_ex(s, out.data(), &n));
  return out;
}

}  // namespace velmor::token
