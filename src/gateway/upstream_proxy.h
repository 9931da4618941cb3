// The reverse proxy to the local ttyd: over a unix socket or loopback TCP, plain requests and
// WebSocket upgrades alike, with the browser's credentials and forwarding headers stripped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "audit/gateway_audit.h"
#include "base/error.h"
#include "httpx/server.h"

namespace velmor::gateway {

// "unix:/abs/path.sock" or host:port with a numeric port 1-65535.
base::Error CheckUpstream(std::string_view upstream);

// "/ui/admin/terminal" and everything under it map onto the root; other paths are unchanged.
std::string stripLegacyPrefix(std::string_view path);

// The operator-facing 502 text for a failure to reach ttyd.
std::string upstreamFailureText(const base::Error& err, bool unix);

// Detail carried by a failed dial, so the 502 text can name the cause.
struct DialFailure {
  int errno_value = 0;
};

class UpstreamProxy {
 public:
  // `upstream` has passed CheckUpstream; joined WebSockets are reported to `audit` when set.
  explicit UpstreamProxy(std::string upstream, std::shared_ptr<audit::GatewayAudit> audit = nullptr);
  ~UpstreamProxy();
  UpstreamProxy(const UpstreamProxy&) = delete;
  UpstreamProxy& operator=(const UpstreamProxy&) = delete;

  // Forwards the exchange's request to ttyd as `target` (path and query, already rewritten) and
  // answers the client: ttyd's answer, a joined connection after 101, or 502. `who` names a
  // WebSocket for the audit trail.
  boost::asio::awaitable<void> Forward(httpx::Exchange& ex, std::string target,
                                       std::unique_ptr<audit::GatewaySessionInfo> who = nullptr);

  bool unix() const;
  // Closes the idle connections to ttyd (before the I/O contexts they belong to go away).
  void CloseIdle();
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmor::gateway
