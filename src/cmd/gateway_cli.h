// Process entry and gateway mode: flags and environment, start-up checks and warnings, the
// metrics and main listeners, and the orderly stop on SIGINT/SIGTERM.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "cmd/build_info.h"
#include "token/issuer.h"

namespace velmor::cmd {

inline constexpr std::size_t kMinSecret = 32;

using Getenv = std::function<std::string(const std::string&)>;
// The process environment (empty text when unset).
std::string ProcessEnv(const std::string& name);

struct cliFlags {
  std::string addr, hostID, upstream, metricsAddr, runDir;
  bool insecureCookie = false;
  std::string coordEntry;
  std::string auditLog;

  bool secureCookie() const { return !insecureCookie; }
  std::string insecureCookieWarning() const;
};

// Declares the gateway flags on `fs` with their environment-derived defaults; the returned
// pointers stay valid as long as `fs` lives.
struct FlagRefs {
  std::string *addr, *hostID, *upstream, *metricsAddr, *runDir;
  bool* insecureCookie;
  std::string* coordEntry;
  std::string* auditLog;
  cliFlags Values() const {
    return {*addr, *hostID, *upstream, *metricsAddr, *runDir, *insecureCookie, *coordEntry, *auditLog};
  }
};
FlagRefs registerFlags(base::FlagSet& fs, const Getenv& env);

base::Error validateSecrets(const std::string& secret);
std::vector<std::string> secretPool(const std::string& current, const std::string& previous);
std::shared_ptr<const token::Issuer> issuerFromSecrets(const std::string& current, const std::string& previous);
std::string tcpUpstreamWarning(const std::string& upstream);

// Gateway mode with the process arguments (program name first). Exits the process with status
// 2 on a bad flag and 0 on -h, as a command-line tool does.
base::Error run(const std::vector<std::string>& args, const Getenv& env = ProcessEnv);

// Dispatches "relay" to relay mode; anything else is gateway mode.
base::Error runMain(const std::vector<std::string>& args);

}  // namespace velmor::cmd
