// The relay's side of the audit trail: one connection's opened, taken-over and ended lines, its
// session metrics, and its recording when recording is on. The relay session calls in at four
// points (before the dial, when relaying starts, for each delivered frame, at the end).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/recorder.h"
#include "audit/trail.h"
#include "devtermproto/claims.h"
#include "devtermproto/hello.h"

namespace velmor::audit {

// Who a relayed connection is, as its verified open ticket and hello tell.
struct RelaySessionInfo {
  std::string device, viewer, role, share;
  int64_t slot = 0;
  std::string client;     // X-Forwarded-For as the front proxy gave it
  std::string ua;         // the browser's platform tag
  std::string resumeSid;  // the session the browser asked to continue, if any
  uint16_t cols = 0, rows = 0;
};

// From the verified open ticket, the hello and the front proxy's X-Forwarded-For.
RelaySessionInfo InfoOf(const devtermproto::OpenClaims& open, const devtermproto::Hello& hello, std::string client);

class RelaySession;

class RelayAudit {
 public:
  // Either may be null: no trail, no recording. The metrics are kept regardless.
  RelayAudit(std::string relayID, std::shared_ptr<Trail> trail, std::shared_ptr<Recorder> recorder);
  // A connection about to dial its device; nothing is written unless relaying starts.
  std::unique_ptr<RelaySession> Begin(RelaySessionInfo info);
  // Registers the relay's session metrics (once).
  static void DeclareMetrics();

 private:
  friend class RelaySession;
  // The newest connection for the same device session slot that began after `s`: the one that
  // took `s` over, when it came through this relay.
  std::string takerOf(const RelaySession& s);
  void forget(const RelaySession& s);

  const std::string relayID_;
  const std::shared_ptr<Trail> trail_;
  const std::shared_ptr<Recorder> recorder_;
  std::mutex mu_;
  uint64_t nextSeq_ = 0;
  std::map<std::string, std::vector<const RelaySession*>> bySlot_;  // in order of Begin
};

class RelaySession {
 public:
  using Clock = std::chrono::system_clock;
  RelaySession(RelayAudit& owner, RelaySessionInfo info, uint64_t seq);
  ~RelaySession();
  const std::string& id() const { return id_; }

  // The device leg is up: relaying starts.
  void Started();
  // A frame delivered to the device (`toDevice`) or to the browser.
  void Relayed(bool toDevice, std::string_view frame);
  // The end: which side's event ended it ("browser", "device" or "relay"), the category and
  // close code the browser got ("browser_gone" and the browser's own code, 0 for none, when the
  // browser went away).
  void Ended(std::string_view endedBy, std::string_view category, int code);

 private:
  friend class RelayAudit;
  void welcome(std::string_view frame);
  void opened();
  boost::json::object fields(std::string_view event) const;

  RelayAudit& owner_;
  const RelaySessionInfo info_;
  const uint64_t seq_;
  const std::string id_;
  const std::string slotKey_;
  bool started_ = false, opened_ = false, ended_ = false;
  Clock::time_point startTime_;
  std::chrono::steady_clock::time_point startSteady_;
  std::string sid_, user_;
  bool resumed_ = false;
  uint64_t bytesToDevice_ = 0, bytesToBrowser_ = 0, framesToDevice_ = 0, framesToBrowser_ = 0;
  uint16_t cols_, rows_;
  std::shared_ptr<Recording> recording_;
};

}  // namespace velmor::audit
