/*
 * Turns the life of one proxied terminal WebSocket into an opened and an ended audit line with
 * matching metrics. The GatewaySession constructor reports the opening, the two tallies collect
 * copied bytes, and Ended or the destructor reports the close with duration and totals. A shared
 * session id ties the two lines together. A session refers back to its GatewayAudit, which must
 * therefore outlive it.
 */
#include "audit/gateway_audit.h"

#include <boost/json/object.hpp>

#include <cmath>

#include "metrics/metrics.h"

namespace velmor::audit {

namespace {

// The label values must stay in step with the strings used below: the directions in the session
// constructor, "gateway" in the destructor, and what callers pass to Ended.
struct GatewayMetrics {
  metrics::Counter& opened = metrics::MustNewCounter(
      "vpn_velmor_terminal_ws_opened_total", "velmor terminal WebSockets joined to ttyd.");
  metrics::CounterVec& ended = metrics::MustPreheatCounterVec(
      "vpn_velmor_terminal_ws_ended_total", "velmor terminal WebSockets ended, by the side that let go first.",
      "ended_by", {"browser", "ttyd", "gateway"});
  metrics::Histogram& duration = metrics::MustNewHistogramVec(
      "vpn_velmor_terminal_ws_duration_seconds", "velmor length of terminal WebSockets joined to ttyd.", {},
      {1, 10, 60, 300, 900, 1800, 3600, 7200, 14400, 28800, 86400})
      .WithLabelValues({});
  metrics::CounterVec& bytes = metrics::MustPreheatCounterVec(
      "vpn_velmor_terminal_ws_bytes_total", "velmor bytes copied between terminal WebSockets and ttyd, by direction.",
      "dir", {"to_ttyd", "to_browser"});
};

// The static is built on the first call and once per process, so further GatewayAudit objects
// reuse the same metrics.
GatewayMetrics& Metrics() {
  static GatewayMetrics m;
  return m;
}

}  // namespace

void GatewayAudit::DeclareMetrics() { (void)Metrics(); }

GatewayAudit::GatewayAudit(std::string hostID, std::shared_ptr<Trail> trail)
    : hostID_(std::move(hostID)), trail_(std::move(trail)) {
  DeclareMetrics();
}

std::unique_ptr<GatewaySession> GatewayAudit::Opened(GatewaySessionInfo info) {
  return std::make_unique<GatewaySession>(*this, std::move(info));
}

// The session total is a plain integer, so calls on one tally must not overlap.
void ByteTally::Add(std::size_t n) {
  total_ += n;
  counter_.Add(static_cast<double>(n));
}

GatewaySession::GatewaySession(GatewayAudit& owner, GatewaySessionInfo info)
    : toTTYD(Metrics().bytes.WithLabelValues({"to_ttyd"})),
      toBrowser(Metrics().bytes.WithLabelValues({"to_browser"})),
      owner_(owner),
      info_(std::move(info)),
      id_(NewSessionID()),
      start_(std::chrono::steady_clock::now()) {
  // Counted before the trail check, so the metric moves even with no trail.
  Metrics().opened.Inc();
  if (!owner_.trail_) return;
  owner_.trail_->Write(std::chrono::system_clock::now(),
                       boost::json::object{{"event", "opened"},
                                           {"mode", "gateway"},
                                           {"session", id_},
                                           {"host", owner_.hostID_},
                                           {"account", info_.account},
                                           {"terminal", info_.terminal},
                                           {"auth", info_.auth},
                                           {"client", info_.client},
                                           {"xff", info_.xff},
                                           {"path", info_.path}});
}

// Does nothing when a side was already named.
GatewaySession::~GatewaySession() { Ended("gateway"); }

void GatewaySession::Ended(std::string_view endedBy) {
  // The first caller wins: Ended("browser") and then Ended("ttyd") records the browser alone, and
  // the destructor adds no second line.
  if (ended_) return;
  ended_ = true;
  // The steady clock keeps wall clock changes out of the duration. The metric gets the full value
  // and the line gets milliseconds: 12.34567 becomes 12346 / 1000 = 12.346.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  Metrics().ended.WithLabelValues({std::string(endedBy)}).Inc();
  Metrics().duration.Observe(seconds);
  if (!owner_.trail_) return;
  owner_.trail_->Write(std::chrono::system_clock::now(),
                       boost::json::object{{"event", "ended"},
                                           {"mode", "gateway"},
                                           {"session", id_},
                                           {"host", owner_.hostID_},
                                           {"account", info_.account},
                                           {"terminal", info_.terminal},
                                           {"duration_s", std::round(seconds * 1000) / 1000},
                                           {"bytes_to_ttyd", toTTYD.total()},
                                           {"bytes_to_browser", toBrowser.total()},
                                           {"ended_by", endedBy}});
}

}  // namespace velmor::audit
