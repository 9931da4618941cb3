// The metrics listener both modes run: /metrics answers the registry's exposition, any other path 404.
#pragma once

#include "httpx/server.h"

namespace velmor::httpx {

// The exposition handler for any path (the registry's text, a 10-second limit on the scrape).
boost::asio::awaitable<void> ServeMetrics(Exchange& ex);
// A handler with /metrics only.
Handler MetricsMux();

}  // namespace velmor::httpx
