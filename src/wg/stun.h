// The part of STUN (RFC 5389) the tunnel needs to learn its public address: a Binding request
// without attributes, and reading XOR-MAPPED-ADDRESS out of the answer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "wireguard/ip.h"

namespace velmor::wg::stun {

inline constexpr std::array<std::uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};
inline constexpr std::size_t kHeaderLen = 20;
using TxID = std::array<std::uint8_t, 12>;

// True when the datagram could be a STUN message: 20 bytes or more, the magic cookie at 4..7.
bool LooksLikeSTUN(std::span<const std::uint8_t> datagram);

// A Binding request (class request, no attributes) with the given transaction id.
std::vector<std::uint8_t> BindingRequest(const TxID& tx);
// A fresh random transaction id.
base::Result<TxID> NewTxID();

struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
};

// A decoded message; attribute values point into the datagram it was parsed from.
struct Message {
  std::uint16_t type = 0;  // method and class bits
  TxID tx{};
  std::vector<Attribute> attrs;
};

// Checks the header (leading zero bits, cookie, length) and walks the attributes.
base::Result<Message> Parse(std::span<const std::uint8_t> datagram);

inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

// The XOR-MAPPED-ADDRESS attribute of `m`; "attribute not found" when absent.
base::Result<wireguard::AddrPort> XorMappedAddress(const Message& m);

// A Binding success answer carrying `mapped` (for tests and tools).
std::vector<std::uint8_t> BindingSuccess(const TxID& tx, const wireguard::AddrPort& mapped);

}  // namespace velmor::wg::stun
