/*
 * Builds the relay's metric series on the first call and hands out one shared set from then on.
 * Labelled series are given their label values up front, while the gauge and plain counters carry
 * no labels. The returned reference is const, but that covers only the struct: its members are
 * references, so callers can still update the metrics through it.
 */
#include "derp/metrics.h"

namespace velmor::derp {

const Metrics& RegisterMetrics() {
  using metrics::MustNewCounter;
  using metrics::MustNewGauge;
  using metrics::MustPreheatCounterVec;
  // A function-local static is initialised once even when several threads make the first call
  // together. The initialisers are positional and must follow the field order of Metrics. Swapping
  // two neighbours of the same type, such as the packet and byte vectors, would still compile but
  // count under the wrong name. A label value used by an updater should match the spelling listed
  // here.
  static const Metrics m{
      MustNewGauge("vpn_derp_clients_active", "Number of clients currently registered with this DERP instance."),
      MustPreheatCounterVec(
          "vpn_derp_packets_forwarded_total",
          "Forwarded packets by direction (ingress=received from client, egress=sent to client).", "direction",
          {"ingress", "egress"}),
      MustPreheatCounterVec("vpn_derp_bytes_forwarded_total",
                            "Forwarded bytes by direction (ingress=received from client, egress=sent to client).",
                            "direction", {"ingress", "egress"}),
      MustPreheatCounterVec("vpn_derp_dropped_packets_total",
                            "Packets dropped (received as SEND but not forwarded), by reason.", "reason",
                            {"unknown_peer", "client_disconnected", "slow_client"}),
      MustNewCounter("vpn_derp_register_timeout_total",
                     "Connections closed because REGISTER did not arrive before the registration deadline."),
      MustPreheatCounterVec("vpn_derp_accept_retry_total",
                            "Accept errors retried after backoff instead of terminating the listener, by errno.",
                            "reason", {"emfile", "enfile", "enobufs", "enomem", "etimedout", "pending_net_error"}),
      MustPreheatCounterVec("vpn_derp_tls_handshakes_total",
                            "TLS handshakes by outcome (only counted when --tls-cert is set).", "result",
                            {"ok", "error"}),
      MustPreheatCounterVec("vpn_derp_cert_reload_total", "Certificate reloads on SIGHUP, by outcome.",
                            "result", {"ok", "error"}),
      MustNewCounter("vpn_derp_pop_grace_accept_total", "REGISTERs admitted in grace mode without a valid PoP."),
      MustNewCounter("vpn_derp_pop_reject_total", "REGISTERs rejected in enforce mode for missing/invalid PoP."),
      MustNewCounter("vpn_derp_pop_proof_timeout_total",
                     "Enforce-mode registrations dropped because REGISTER_PROOF did not arrive in time."),
      MustNewCounter("vpn_derp_pop_verify_fail_total", "Proofs present but failing VerifyPoP."),
  };
  return m;
}

}  // namespace velmor::derp
