// Canonical web origins ("https://host[:port]") and the Ed25519 public keys the coordination
// server publishes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::devtermproto {

// Reduces a bare origin to lower-case scheme, host and a non-default port; refuses anything
// that carries user-info, a path, a query or a fragment, and plain http except for loopback.
base::Result<std::string> NormalizeOrigin(std::string_view text);

using PublicKey = std::array<uint8_t, 32>;
// Standard padded base64 of a 32-byte Ed25519 public key.
base::Result<PublicKey> ParsePublicKey(std::string_view text);

}  // namespace velmor::devtermproto
