// The relay node's configuration, filled by the relay command line and checked before anything
// else happens.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmor::termnet {

// The device agent's WireGuard port; the relay must not take it on the same machine.
inline constexpr int64_t kAgentWGPort = 51820;

struct Config {
  std::string StateDir;        // absolute path of the state directory
  std::string Coord;           // https://host[:port]
  std::string CoordCA;         // PEM file with the CA(s) of coord's server certificate
  std::string JoinToken;       // one-time join token; may be empty once enrolled
  int64_t WGPort = 0;          // UDP port of the WireGuard transport
  std::string StaticEndpoint;  // optional public "ip:port" of that port
  std::string HomeRegion;      // DERP region where the relay registers

  // The first problem found, or no error.
  base::Error validate() const;
};

// Common address error of the configuration check and the coordination client.
base::Error coordAddressError(std::string_view url);

}  // namespace velmor::termnet
