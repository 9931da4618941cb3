// The relay node's metrics, registered in the process registry on first use (the relay command
// line touches them at start-up so they are exported from the beginning).
#pragma once

#include "metrics/metrics.h"

namespace velmor::termnet {

struct NodeMetrics {
  metrics::Gauge& peers;
  metrics::CounterVec& coordRejected;  // label "layer": "http_401", "tls"
  metrics::Gauge& certNotAfter;
};

NodeMetrics& nodeMetrics();

}  // namespace velmor::termnet
