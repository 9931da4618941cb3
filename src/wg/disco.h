// Disco datagrams: tiny path probes (ping and pong) between overlay nodes, sent directly over the
// WireGuard socket or relayed. Layout: magic FF 00 FF 00, a type byte, a big-endian 64-bit
// transaction id and the sender's 32-byte public key; anything after byte 45 is ignored.
// WireGuard's own datagrams start with a type byte 1-4 and three zeros, so they never match.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmor::wg::disco {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0xFF, 0x00, 0xFF, 0x00};
inline constexpr std::size_t kHeaderLen = 45;
inline constexpr std::uint8_t kTypePing = 1;
inline constexpr std::uint8_t kTypePong = 2;

inline const base::Error ErrTooShort = base::Error::New("disco: packet too short");
inline const base::Error ErrBadMagic = base::Error::New("disco: bad magic");

struct Message {
  std::uint8_t Type = 0;
  std::uint64_t TxID = 0;
  std::array<std::uint8_t, 32> Key{};
};

// True when the datagram starts with the disco magic (and so is never WireGuard's).
bool HasMagic(std::span<const std::uint8_t> datagram);
// The length is checked before the magic.
base::Result<Message> Decode(std::span<const std::uint8_t> datagram);
// A 45-byte datagram.
std::array<std::uint8_t, kHeaderLen> Encode(const Message& m);

}  // namespace velmor::wg::disco
