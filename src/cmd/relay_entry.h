// Relay mode: flags and environment, refusal of a gateway environment, the start-up checks, the
// relay node, the relay's HTTP front on a unix socket behind the front web server, and the
// orderly stop on SIGINT/SIGTERM.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "httpx/server.h"

namespace velmor::cmd {

using RelayGetenv = std::function<std::string(const std::string&)>;

inline constexpr int64_t kDefaultRelayWGPort = 51825;

struct relayFlags {
  std::string listen, stateDir, coord, coordCA, staticEndpoint, homeRegion, metricsAddr;
  int64_t wgPort = 0;
  // The audit trail and the recording of device output.
  std::string auditLog, recordDir, recordSessionMax, recordTotalMax;
};

// Declares the relay flags on `fs`, their defaults replaced by non-empty environment values; the
// pointers stay valid as long as `fs` lives.
struct RelayFlagRefs {
  std::string *listen, *stateDir, *coord, *coordCA, *staticEndpoint, *homeRegion, *metricsAddr;
  int64_t* wgPort;
  std::string *auditLog, *recordDir, *recordSessionMax, *recordTotalMax;
  relayFlags Values() const {
    return {*listen,      *stateDir, *coord,     *coordCA,          *staticEndpoint, *homeRegion,
            *metricsAddr, *wgPort,   *auditLog, *recordDir, *recordSessionMax, *recordTotalMax};
  }
};
RelayFlagRefs registerRelayFlags(base::FlagSet& fs, const RelayGetenv& lookup);

base::Error validate(const relayFlags& f);
// Refuses to run with a gateway-mode variable set to a non-empty value.
base::Error rejectTTYDEnv(const RelayGetenv& lookup);
base::Error checkRelaySocketPath(const std::string& path);
// Listens on `path` (mode 0660), replacing a stale socket but nothing else.
base::Result<httpx::Acceptor> listenRelaySocket(boost::asio::any_io_executor ex, const std::string& path);

// The whole relay mode; `args` are those after "relay".
base::Error runRelayWith(const std::vector<std::string>& args, const RelayGetenv& lookup);

// The process entry's name for it.
inline base::Error RunRelay(const std::vector<std::string>& args, const RelayGetenv& lookup) {
  return runRelayWith(args, lookup);
}

}  // namespace velmor::cmd
