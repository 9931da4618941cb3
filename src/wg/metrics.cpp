/*
 * Creates the drop counters in a function-local static, which C++ initialises once even when
 * several threads make the first call.
 */
#include "wg/metrics.h"

namespace velmor::wg {

const Metrics& RegisterMetrics() {
  // Initialisers follow the member order of Metrics; swapping the two counter vectors would still
  // compile but count under the wrong names.
  static const Metrics m{
      metrics::MustPreheatCounterVec("vpn_agent_derp_recv_dropped_total",
                                     "Relayed frames dropped on the receive path, by reason.", "reason",
                                     {"oversize"}),
      metrics::MustPreheatCounterVec(
          "vpn_agent_derp_send_dropped_total",
          "Packets dropped on the relay send path because no region accepted them, by reason.", "reason",
          {"all_regions_failed"}),
      metrics::MustNewCounter("vpn_agent_devterm_inbound_dropped_total",
                              "Packets from device-terminal relay peers dropped by the inbound filter (only TCP to "
                              "the terminal port is allowed)."),
  };
  return m;
}

}  // namespace velmor::wg
