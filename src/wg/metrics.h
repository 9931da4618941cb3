// The data plane's series. They exist from the start of relay mode (value 0, every listed label
// value present) so dashboards see them before the first drop; the gateway has none of them.
#pragma once

#include "metrics/metrics.h"

namespace velmor::wg {

struct Metrics {
  metrics::CounterVec& derpRecvDropped;  // reason: oversize
  metrics::CounterVec& derpSendDropped;  // reason: all_regions_failed
  metrics::Counter& inboundDropped;
};

// Registers the series in the process registry on first call (also done at process start by
// linking this package); later calls return the same set.
const Metrics& RegisterMetrics();

}  // namespace velmor::wg
