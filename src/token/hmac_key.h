// HMAC-SHA256 under one fixed key, with the keyed inner and outer digest states computed once:
// each MAC then costs two digest-state copies and the hashing of the data itself.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct evp_md_ctx_st;

namespace velmor::token {

class HmacSha256Key {
 public:
  using Mac = std::array<std::uint8_t, 32>;

  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(HmacSha256Key&& other) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) = delete;
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  // Safe to call from several threads at once: the keyed states are only read.
  Mac Sum(std::string_view data) const;

 private:
  evp_md_ctx_st* inner_ = nullptr;
  evp_md_ctx_st* outer_ = nullptr;
};

}  // namespace velmor::token
