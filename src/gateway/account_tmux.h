// Per-account tmux servers: found under the run directory (and the old shared place under
// /tmp), listed and killed by running the tmux client as each server's owner, never as root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/session_backend.h"

namespace velmor::gateway {

inline const base::Error ErrWebtermUnavailable = base::Error::New("webterm session management unavailable on this host");

struct discoveredSocket {
  std::string Path;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string Origin;
  bool operator==(const discoveredSocket&) const = default;
};

struct UnixCreds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class AccountTmux final : public SessionBackend {
 public:
  struct Hooks {
    std::function<std::optional<UnixCreds>(const std::string& name)> lookup;
    // Runs tmux with `args` as uid/gid with TMUX_TMPDIR=dir; output is stdout and stderr together.
    std::function<base::Error(const base::Context& ctx, uint32_t uid, uint32_t gid, const std::string& dir,
                              const std::vector<std::string>& args, std::string& output)>
        exec;
    std::function<std::vector<discoveredSocket>(const std::string& runDir)> discover;
    std::function<std::string(uint32_t uid)> lookupUser;
    std::function<int64_t()> nowUnix;
    // The time one tmux command may take; a whole listing of the host's servers, which run at
    // once, gets the same bound.
    std::chrono::nanoseconds limit = std::chrono::seconds(5);
    // How many tmux clients one listing runs at once.
    std::size_t concurrency = 32;
  };
  // The hooks of a real host: the user database, tmux from PATH, the socket tree.
  static Hooks ProductionHooks();

  AccountTmux(std::string runDir, Hooks hooks) : runDir_(std::move(runDir)), h_(std::move(hooks)) {}

  base::Result<HostListing> ListAllHostSessions(const base::Context& ctx) override;
  base::Error KillBySocket(const base::Context& ctx, const std::string& socketPath, uint32_t uid, uint32_t gid,
                           const std::string& name) override;

  base::Result<std::vector<Session>> List(const base::Context& ctx, const std::string& account);
  base::Error Kill(const base::Context& ctx, const std::string& account, const std::string& name);
  base::Error KillDeviceSessions(const base::Context& ctx, const std::string& account, const std::string& virtualIP,
                                 const std::string& deviceID);
  base::Error KillDeviceSessionsForAccount(const base::Context& ctx, const std::string& account,
                                           const std::string& virtualIP, const std::string& deviceID) {
    return KillDeviceSessions(ctx, account, virtualIP, deviceID);
  }

 private:
  struct Creds {
    uint32_t uid, gid;
    std::string user, dir;
  };
  std::optional<Creds> creds(const std::string& account) const;
  base::Error run(const base::Context& ctx, const std::string& account, std::vector<std::string> args,
                  std::string& output) const;

  std::string runDir_;
  Hooks h_;
};

// Pure pieces, exposed for tests.
bool parseDropCreds(const std::string& uid, const std::string& gid, uint32_t& outUID, uint32_t& outGID);
std::vector<Session> parseWebtermSessions(std::string_view output, int64_t now);
std::vector<HostWebtermSession> parseHostSessions(std::string_view output, int64_t now);
bool benignTmuxListEmpty(std::string_view output);
bool benignTmuxKillGone(std::string_view output);
// legacyUID < 0 turns the legacy search off.
std::vector<discoveredSocket> discoverWebtermSockets(const std::string& runDir, const std::string& legacyPattern,
                                                     int64_t legacyUID);
int64_t legacyOwnerUID();

// Runs `program` (searched in PATH) as uid/gid with no supplementary groups and exactly the
// environment `env`; kills it when ctx ends first. Output: stdout and stderr together.
base::Error RunAs(const base::Context& ctx, uint32_t uid, uint32_t gid, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env, std::string& output);

}  // namespace velmor::gateway
