// The detail of a dial that the relay node refused by itself, with a short reason word ("port",
// "not_peer", "tunnel_down"). The node raises it with base::Error::Typed; the relay reads it back
// with As<RelayDialRefusal>() through any wrapping.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor::devtermproto {

struct RelayDialRefusal {
  std::string reason;
};

inline base::Error NewRelayDialRefusal(std::string reason, std::string message) {
  return base::Error::Typed(RelayDialRefusal{std::move(reason)}, std::move(message));
}

}  // namespace velmor::devtermproto
