// The pieces of the node's background loops that need nothing of the tunnel: the peer-list loop
// with its back-off, the cancellable pause, and the client-certificate renewal with its
// pending-save retry. The node wires them to its tunnel and peer table.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "termnet/coord_client.h"
#include "termnet/protocol.h"

namespace velmor::termnet {

inline constexpr std::chrono::seconds kRetryFirst{1};
inline constexpr std::chrono::seconds kRetryCap{30};
inline constexpr std::chrono::seconds kRejectedWait{60};
inline constexpr std::chrono::seconds kNoVersionPause{5};
inline constexpr std::chrono::seconds kRegionPeriod{300};
inline constexpr std::chrono::seconds kRenewCheckPeriod{3600};

// Waits `d` unless the context ends first; true when the full time passed.
using PauseFunc = std::function<bool(const base::Context&, std::chrono::nanoseconds)>;
bool sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d);

// Retry delay of the peer-list loop: 1 s, doubling after each failure up to 30 s.
class RetryDelay {
 public:
  std::chrono::seconds current() const { return delay_; }
  void failed() { delay_ = std::min(delay_ * 2, std::chrono::seconds(kRetryCap)); }
  void reset() { delay_ = kRetryFirst; }

 private:
  std::chrono::seconds delay_ = kRetryFirst;
};

// Applies one peer-list answer (the node's applyPeerList).
using ApplyPeerListFunc = std::function<base::Error(const TermRelayPeerList&)>;

// Fetches the peer list with a version cursor and applies each answer until the context ends.
void syncLoop(const base::Context& ctx, relayCoord& coord, const ApplyPeerListFunc& apply, const PauseFunc& pause);

// Renewal is due once two thirds of the certificate's validity have passed.
base::Result<bool> renewDue(std::string_view certPEM, std::chrono::system_clock::time_point now);

// The renewal loop's state: the certificate in use and a renewed one not yet saved.
class CertRenewer {
 public:
  CertRenewer(relayCoord& coord, std::string stateDir, std::string certPEM)
      : coord_(coord), stateDir_(std::move(stateDir)), certPEM_(std::move(certPEM)) {}

  base::Error renewOnce(const base::Context& ctx, std::chrono::system_clock::time_point now);
  base::Error flushPendingCert();
  // One pass of the loop: flush, renew, log failures.
  void pass(const base::Context& ctx, std::chrono::system_clock::time_point now);

  const std::string& certPEM() const { return certPEM_; }
  const std::optional<ClientCertBundle>& pendingCert() const { return pendingCert_; }

 private:
  relayCoord& coord_;
  const std::string stateDir_;
  std::string certPEM_;
  std::optional<ClientCertBundle> pendingCert_;
};

}  // namespace velmor::termnet
