// The relay-side series this package exports. The client itself updates none of them; they exist
// from the start of whatever uses DERP (value 0, every listed label value present) so dashboards
// see them, and not in a process that does not (the gateway).
#pragma once

#include "metrics/metrics.h"

namespace velmor::derp {

struct Metrics {
  metrics::Gauge& clientsActive;
  metrics::CounterVec& packetsForwarded;  // direction
  metrics::CounterVec& bytesForwarded;    // direction
  metrics::CounterVec& droppedPackets;    // reason
  metrics::Counter& registerTimeout;
  metrics::CounterVec& acceptRetry;  // reason
  metrics::CounterVec& tlsHandshakes;  // result
  metrics::CounterVec& certReload;     // result
  metrics::Counter& popGraceAccept;
  metrics::Counter& popReject;
  metrics::Counter& popProofTimeout;
  metrics::Counter& popVerifyFail;
};

// Registers the series in the process registry on first call (also done at process start by
// linking this package); later calls return the same set.
const Metrics& RegisterMetrics();

}  // namespace velmor::derp
