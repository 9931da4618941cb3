// The four WireGuard messages on the wire (all integers little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "wireguard/crypto.h"

namespace velmor::wireguard {

// The values are the first byte on the wire, so they must not be renumbered.
enum class MessageType : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
// A keepalive has an empty payload, leaving just the header and the tag: 16 + 16 = 32 bytes.
inline constexpr std::size_t kMinTransportSize = kTransportHeaderSize + kTagLen;
inline constexpr std::size_t kMaxMessageSize = 65535;
// Eight bytes of seconds and four of nanoseconds.
inline constexpr std::size_t kTimestampLen = 12;

using Tai64n = std::array<std::uint8_t, kTimestampLen>;

// The fields stand in wire order, after the four-byte type header.
struct Initiation {
  std::uint32_t sender = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kKeyLen + kTagLen> encrypted_static{};
  std::array<std::uint8_t, kTimestampLen + kTagLen> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};
  // The bytes before mac1: 8 + 32 + 48 + 28 = 116. Adding its 16 bytes gives 132 for mac2, which
  // ends at 148. A change to a field's size must be carried into these offsets and
  // kInitiationSize.
  static constexpr std::size_t kMac1Offset = 116;
  static constexpr std::size_t kMac2Offset = 132;
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Key ephemeral{};
  // The plaintext is empty, so this is a bare authentication tag.
  std::array<std::uint8_t, kTagLen> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};
  // 12 + 32 + 16 = 60, and 16 more for mac2.
  static constexpr std::size_t kMac1Offset = 60;
  static constexpr std::size_t kMac2Offset = 76;
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, 24> nonce{};
  // A 16-byte cookie and its tag.
  std::array<std::uint8_t, 16 + kTagLen> encrypted_cookie{};
};

// Shifts give the same bytes on hosts of either byte order: 0x01020304 is stored as 04 03 02 01.
// The caller provides the four bytes.
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
  // the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts at the most significant byte, p[7], and shifts it up as the others follow.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The message type of a datagram: its first byte, with the three reserved bytes zero.
std::optional<MessageType> PeekType(std::span<const std::uint8_t> d);

// The fixed-extent spans make the buffer size part of the type, so the writers need no length
// check.
void Marshal(const Initiation& m, std::span<std::uint8_t, kInitiationSize> out);
void Marshal(const Response& m, std::span<std::uint8_t, kResponseSize> out);
void Marshal(const CookieReply& m, std::span<std::uint8_t, kCookieReplySize> out);
// Each accepts exactly its message size and type.
std::optional<Initiation> ParseInitiation(std::span<const std::uint8_t> d);
std::optional<Response> ParseResponse(std::span<const std::uint8_t> d);
std::optional<CookieReply> ParseCookieReply(std::span<const std::uint8_t> d);

}  // namespace velmor::wireguard
