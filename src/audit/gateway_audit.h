// The gateway's side of the audit trail: each terminal WebSocket proxied to ttyd gets an opened
// line when ttyd accepts the upgrade and an ended line when either side lets go, with matching
// metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audit/trail.h"

namespace velmor::metrics {
class Counter;
}

namespace velmor::audit {

// Who a proxied terminal WebSocket is.
struct GatewaySessionInfo {
  std::string auth;      // "cookie" or "bearer"
  std::string account;   // the session cookie's account; empty for the internal bearer
  std::string terminal;  // the terminal argument ttyd gets (the slot argument)
  std::string client;    // the TCP peer's address, as in the auth lines
  std::string xff;       // X-Forwarded-For as received
  std::string path;
};

class GatewaySession;

class GatewayAudit {
 public:
  // `trail` may be null (metrics only).
  GatewayAudit(std::string hostID, std::shared_ptr<Trail> trail);
  // ttyd accepted the upgrade: the opened line.
  std::unique_ptr<GatewaySession> Opened(GatewaySessionInfo info);
  static void DeclareMetrics();

 private:
  friend class GatewaySession;
  const std::string hostID_;
  const std::shared_ptr<Trail> trail_;
};

// Bytes copied in one direction, counted for the session and its metric as they pass.
class ByteTally {
 public:
  explicit ByteTally(metrics::Counter& c) : counter_(c) {}
  void Add(std::size_t n);
  uint64_t total() const { return total_; }

 private:
  metrics::Counter& counter_;
  uint64_t total_ = 0;
};

class GatewaySession {
 public:
  GatewaySession(GatewayAudit& owner, GatewaySessionInfo info);
  ~GatewaySession();
  ByteTally toTTYD, toBrowser;
  // Which side let go first: "browser" or "ttyd". Written once; the destructor writes
  // "gateway" when nothing was said.
  void Ended(std::string_view endedBy);

 private:
  GatewayAudit& owner_;
  const GatewaySessionInfo info_;
  const std::string id_;
  const std::chrono::steady_clock::time_point start_;
  bool ended_ = false;
};

}  // namespace velmor::audit
