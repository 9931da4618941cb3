// What the management API needs from the host's tmux servers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::gateway {

struct Session {
  std::string Name;
  bool Attached = false;
  int64_t IdleSeconds = 0;
  bool operator==(const Session&) const = default;
};

struct HostWebtermSession {
  std::string Name;
  bool Attached = false;
  int64_t IdleSeconds = 0;
  std::string SocketPath;
  uint32_t OwnerUID = 0;
  uint32_t OwnerGID = 0;
  std::string OwnerUser;
  int64_t CreatedUnix = 0;
  std::string Origin;  // "account" or "legacy"
  bool operator==(const HostWebtermSession&) const = default;
};

// A tmux server whose sessions could not be listed (it did not answer in time, or tmux failed
// otherwise): whatever a call is after may be running there.
struct UnlistedSocket {
  std::string SocketPath;
  uint32_t OwnerUID = 0;
  uint32_t OwnerGID = 0;
  std::string OwnerUser;
  base::Error Err;
};

struct HostListing {
  std::vector<HostWebtermSession> Sessions;
  std::vector<UnlistedSocket> Unlisted;  // in the order the sockets were found
};

// Implemented by AccountTmux. Calls block (they run tmux); callers keep them off the I/O threads.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual base::Error KillBySocket(const base::Context& ctx, const std::string& socketPath, uint32_t uid, uint32_t gid,
                                   const std::string& name) = 0;
  // An error only when `ctx` ended; a server that cannot be listed is reported in the listing.
  virtual base::Result<HostListing> ListAllHostSessions(const base::Context& ctx) = 0;
};

}  // namespace velmor::gateway
