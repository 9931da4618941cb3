/*
 * Builds the relay's two gauges and its rejection counter on the first call and gives every caller
 * the same references; C++ runs the static's initialiser once even under concurrent first calls.
 */
#include "termnet/metrics.h"

namespace velmor::termnet {

NodeMetrics& nodeMetrics() {
  // Values are matched to fields by position: swapping the two gauges would still compile.
  static NodeMetrics m{
      metrics::MustNewGauge("vpn_velmor_relay_peers",
                            "Devices currently injected as WireGuard peers of this device-terminal relay."),
      metrics::MustPreheatCounterVec(
          "vpn_velmor_relay_coord_rejected_total",
          "Calls from this device-terminal relay that coord rejected for identity reasons, by layer (http_401 = "
          "certificate accepted at TLS but refused by coord; tls = certificate refused during the TLS handshake, e.g. "
          "expired).",
          "layer", {"http_401", "tls"}),
      metrics::MustNewGauge(
          "vpn_velmor_relay_client_cert_not_after_seconds",
          "NotAfter (Unix seconds) of the client certificate this device-terminal relay currently presents to coord."),
  };
  return m;
}

}  // namespace velmor::termnet
