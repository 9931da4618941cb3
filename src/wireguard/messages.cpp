/*
 * Converts the handshake and cookie messages between structs and their fixed wire layouts. Each
 * Marshal writes the type header and the indexes at fixed offsets, then moves a cursor through the
 * byte arrays in wire order; the matching parser reads them back in the same order. Type and size
 * are checked once, up front, because the cursor helpers do no bounds checks. Nothing here
 * verifies a MAC or decrypts.
 */
#include "wireguard/messages.h"

namespace velmor::wireguard {
namespace {

void PutHeader(std::uint8_t* p, MessageType t) {
  p[0] = static_cast<std::uint8_t>(t);
  p[1] = p[2] = p[3] = 0;
}

// Copies the array and moves the caller's cursor past it, so the order of the calls is the wire
// layout.
template <std::size_t N>
void Put(std::uint8_t*& p, const std::array<std::uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
  p += N;
}
template <std::size_t N>
void Get(const std::uint8_t*& p, std::array<std::uint8_t, N>& a) {
  std::memcpy(a.data(), p, N);
  p += N;
}

// The size must match exactly; the raw pointer reads in the parsers rest on this check.
bool HasType(std::span<const std::uint8_t> d, MessageType t, std::size_t size) {
  auto type = PeekType(d);
  return type && *type == t && d.size() == size;
}

}  // namespace

std::optional<MessageType> PeekType(std::span<const std::uint8_t> d) {
  // The size test comes first, so short or empty input is not indexed.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  // Keeps the cast below within the four named values.
  if (d[0] < 1 || d[0] > 4) return std::nullopt;
  return static_cast<MessageType>(d[0]);
}

// Writes 8 + 32 + 48 + 28 + 16 + 16 = 148 bytes. The macs are copied as they stand in `m`; Peer
// leaves them zero and fills them in on the wire bytes afterwards.
void Marshal(const Initiation& m, std::span<std::uint8_t, kInitiationSize> out) {
  std::uint8_t* p = out.data();
  PutHeader(p, MessageType::kInitiation);
  PutU32(p + 4, m.sender);
  p += 8;
  Put(p, m.ephemeral);
  Put(p, m.encrypted_static);
  Put(p, m.encrypted_timestamp);
  Put(p, m.mac1);
  Put(p, m.mac2);
}

void Marshal(const Response& m, std::span<std::uint8_t, kResponseSize> out) {
  std::uint8_t* p = out.data();
  PutHeader(p, MessageType::kResponse);
  PutU32(p + 4, m.sender);
  PutU32(p + 8, m.receiver);
  // Two indexes precede the arrays here, so the cursor starts at 12, not 8.
  p += 12;
  Put(p, m.ephemeral);
  Put(p, m.encrypted_nothing);
  Put(p, m.mac1);
  Put(p, m.mac2);
}

void Marshal(const CookieReply& m, std::span<std::uint8_t, kCookieReplySize> out) {
  std::uint8_t* p = out.data();
  PutHeader(p, MessageType::kCookieReply);
  PutU32(p + 4, m.receiver);
  p += 8;
  Put(p, m.nonce);
  Put(p, m.encrypted_cookie);
}

std::optional<Initiation> ParseInitiation(std::span<const std::uint8_t> d) {
  if (!HasType(d, MessageType::kInitiation, kInitiationSize)) return std::nullopt;
  Initiation m;
  m.sender = GetU32(d.data() + 4);
  const std::uint8_t* p = d.data() + 8;
  Get(p, m.ephemeral);
  Get(p, m.encrypted_static);
  Get(p, m.encrypted_timestamp);
  Get(p, m.mac1);
  Get(p, m.mac2);
  return m;
}

// Fills the struct without looking at the macs or at whether `receiver` is known, which is left to
// the caller.
std::optional<Response> ParseResponse(std::span<const std::uint8_t> d) {
  if (!HasType(d, MessageType::kResponse, kResponseSize)) return std::nullopt;
  Response m;
  m.sender = GetU32(d.data() + 4);
  m.receiver = GetU32(d.data() + 8);
  const std::uint8_t* p = d.data() + 12;
  Get(p, m.ephemeral);
  Get(p, m.encrypted_nothing);
  Get(p, m.mac1);
  Get(p, m.mac2);
  return m;
}

std::optional<CookieReply> ParseCookieReply(std::span<const std::uint8_t> d) {
  if (!HasType(d, MessageType::kCookieReply, kCookieReplySize)) return std::nullopt;
  CookieReply m;
  m.receiver = GetU32(d.data() + 4);
  const std::uint8_t* p = d.data() + 8;
  Get(p, m.nonce);
  Get(p, m.encrypted_cookie);
  return m;
}

}  // namespace velmor::wireguard
