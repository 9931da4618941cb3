/*
 * Follows a relayed terminal connection from Begin to its end and turns it into counters, trail
 * lines and recording calls. A session made by Begin is registered under its slot key, reports
 * nothing until Started, is opened by the device's welcome frame and closed by the first Ended.
 * Sessions hold a reference to their RelayAudit, which must outlive them; it keeps plain pointers
 * back, which the session's destructor removes. The registry is guarded by mu_, but a session's
 * own state has no lock, so calls on one session must not overlap.
 */
#include "audit/relay_audit.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "devtermproto/frame.h"
#include "metrics/metrics.h"

namespace velmor::audit {

namespace dp = devtermproto;

namespace {

struct SessionMetrics {
  metrics::CounterVec& opened = metrics::MustPreheatCounterVec(
      "vpn_velmor_devterm_sessions_opened_total",
      "Device-terminal relay: relayed terminal sessions opened, new or resumed.", "kind", {"new", "resumed"});
  metrics::CounterVec& ended = metrics::MustNewCounterVec(
      "vpn_velmor_devterm_sessions_ended_total",
      "Device-terminal relay: relayed terminal sessions ended, by the category the browser got "
      "(browser_gone when the browser went away).",
      {"category"});
  metrics::Histogram& duration = metrics::MustNewHistogramVec(
      "vpn_velmor_devterm_session_duration_seconds", "Device-terminal relay: length of relayed terminal sessions.", {},
      {1, 10, 60, 300, 900, 1800, 3600, 7200, 14400, 28800, 86400})
      .WithLabelValues({});
};

SessionMetrics& Metrics() {
  static SessionMetrics m;
  return m;
}

// The newline between fields keeps device "ab" with viewer "c" apart from device "a" with viewer
// "bc".
std::string SlotKey(const RelaySessionInfo& i) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", i.device, i.viewer, i.role, i.share, i.slot);
}

}  // namespace

RelaySessionInfo InfoOf(const dp::OpenClaims& open, const dp::Hello& hello, std::string client) {
  RelaySessionInfo i;
  i.device = open.Device;
  i.viewer = open.Viewer;
  i.role = open.Role;
  i.share = open.Share;
  i.slot = open.Slot;
  i.client = std::move(client);
  i.ua = hello.Client.UA;
  if (hello.Resume) i.resumeSid = hello.Resume->SID;
  i.cols = hello.Cols;
  i.rows = hello.Rows;
  return i;
}

void RelayAudit::DeclareMetrics() { (void)Metrics(); }

RelayAudit::RelayAudit(std::string relayID, std::shared_ptr<Trail> trail, std::shared_ptr<Recorder> recorder)
    : relayID_(std::move(relayID)), trail_(std::move(trail)), recorder_(std::move(recorder)) {
  // Registers the metrics up front, so they exist before the first session opens.
  DeclareMetrics();
}

std::unique_ptr<RelaySession> RelayAudit::Begin(RelaySessionInfo info) {
  // The number is drawn and the pointer appended under one lock, so a slot's list stays sorted by
  // seq_, which takerOf relies on.
  std::lock_guard l(mu_);
  auto s = std::make_unique<RelaySession>(*this, std::move(info), nextSeq_++);
  bySlot_[s->slotKey_].push_back(s.get());
  return s;
}

// Walks from the newest end, so the first higher number is the latest: with 3, 5 and 8 on a slot,
// session 3 gets the id of 8. The id is copied under the lock that forget also takes, so the other
// session cannot be destroyed meanwhile. Empty when no later session is still registered.
std::string RelayAudit::takerOf(const RelaySession& s) {
  std::lock_guard l(mu_);
  const auto& list = bySlot_[s.slotKey_];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->seq_ > s.seq_) return (*it)->id_;
  }
  return {};
}

void RelayAudit::forget(const RelaySession& s) {
  std::lock_guard l(mu_);
  auto it = bySlot_.find(s.slotKey_);
  if (it == bySlot_.end()) return;
  std::erase(it->second, &s);
  // Drops the key with its last session, so the map holds only slots in use.
  if (it->second.empty()) bySlot_.erase(it);
}

RelaySession::RelaySession(RelayAudit& owner, RelaySessionInfo info, uint64_t seq)
    : owner_(owner),
      info_(std::move(info)),
      seq_(seq),
      id_(NewSessionID()),
      slotKey_(SlotKey(info_)),
      cols_(info_.cols),
      rows_(info_.rows) {}

RelaySession::~RelaySession() { owner_.forget(*this); }

void RelaySession::Started() {
  started_ = true;
  startTime_ = Clock::now();
  // The steady clock measures the duration, so a wall clock adjustment cannot distort it;
  // startTime_ only dates the opened line.
  startSteady_ = std::chrono::steady_clock::now();
}

boost::json::object RelaySession::fields(std::string_view event) const {
  return boost::json::object{{"event", event},       {"mode", "relay"},         {"session", id_},
                             {"relay", owner_.relayID_}, {"device", info_.device}, {"slot", info_.slot},
                             {"viewer", info_.viewer}};
}

void RelaySession::Relayed(bool toDevice, std::string_view frame) {
  if (frame.empty()) return;
  if (toDevice) {
    framesToDevice_++;
    bytesToDevice_ += frame.size();
    // ReadResize comes before the recording_ test so that a resize sent ahead of the welcome still
    // updates cols_ and rows_, which welcome then hands to the recorder.
    if (static_cast<dp::FrameType>(frame[0]) == dp::kFrameResize &&
        dp::ReadResize(frame.substr(1), cols_, rows_) && recording_) {
      recording_->Resize(cols_, rows_, Clock::now());
    }
    return;
  }
  framesToBrowser_++;
  bytesToBrowser_ += frame.size();
  // Only the first welcome opens the session, and it is not recorded itself; output frames before
  // it are counted but have no recording to go to.
  if (!opened_ && static_cast<dp::FrameType>(frame[0]) == dp::kFrameWelcome) {
    welcome(frame);
  } else if (recording_) {
    recording_->Output(frame, Clock::now());
  }
}

void RelaySession::welcome(std::string_view frame) {
  if (auto v = base::JsonParseFirst(frame.substr(1)); v.ok() && v->is_object()) {
    sid_ = base::JsonString(v->get_object(), "sid");
    user_ = base::JsonString(v->get_object(), "user");
  }
  // The empty check matters: with no resume request and an unreadable welcome both ids are empty
  // and would compare equal.
  resumed_ = !info_.resumeSid.empty() && sid_ == info_.resumeSid;
  if (owner_.recorder_) {
    const std::string title = fmt::format("{} slot {} ({})", info_.device, info_.slot, info_.viewer);
    recording_ = owner_.recorder_->Attach(info_.device, sid_.empty() ? "c" + id_ : sid_, title, cols_, rows_,
                                          Clock::now());
    if (recording_) recording_->Resize(cols_, rows_, Clock::now());
  }
  opened();
}

void RelaySession::opened() {
  opened_ = true;
  Metrics().opened.WithLabelValues({resumed_ ? "resumed" : "new"}).Inc();
  if (!owner_.trail_) return;
  auto o = fields("opened");
  o["role"] = info_.role;
  o["share"] = info_.share;
  o["client"] = info_.client;
  o["ua"] = info_.ua;
  o["sid"] = sid_;
  o["resumed"] = resumed_;
  o["user"] = user_;
  o["recording"] = recording_ ? recording_->name() : std::string();
  // Dated at the start of relaying, not at the welcome that triggers the line.
  owner_.trail_->Write(startTime_, o);
}

void RelaySession::Ended(std::string_view endedBy, std::string_view category, int code) {
  // A connection that never started leaves no trace, and a second call is ignored, so the first
  // reason given stands.
  if (!started_ || ended_) return;
  ended_ = true;
  if (!opened_) opened();  // the device ended it before its welcome
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startSteady_).count();
  auto& m = Metrics();
  m.ended.WithLabelValues({std::string(category)}).Inc();
  m.duration.Observe(seconds);
  if (!owner_.trail_) return;
  const auto now = Clock::now();
  // A takeover yields two lines with the same time, this one first and then the usual ended line.
  if (category == "taken_over") {
    auto t = fields("taken_over");
    t["sid"] = sid_;
    t["by"] = owner_.takerOf(*this);
    owner_.trail_->Write(now, t);
  }
  auto o = fields("ended");
  o["sid"] = sid_;
  // Rounds to milliseconds: 12.34567 becomes 12.346.
  o["duration_s"] = std::round(seconds * 1000) / 1000;
  o["bytes_to_device"] = bytesToDevice_;
  o["bytes_to_browser"] = bytesToBrowser_;
  o["frames_to_device"] = framesToDevice_;
  o["frames_to_browser"] = framesToBrowser_;
  o["category"] = category;
  o["code"] = code;
  o["ended_by"] = endedBy;
  o["recording"] = recording_ ? recording_->name() : std::string();
  o["recording_truncated"] = recording_ ? recording_->truncated() : false;
  owner_.trail_->Write(now, o);
}

}  // namespace velmor::audit
