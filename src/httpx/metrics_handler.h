// The metrics listener both modes run: /metrics answers the registry's exposition, any other path 404.
#pragma once

#include <memory>
#include <string>

#include "httpx/server.h"

namespace velmor::httpx {

// The exposition handler for any path (the registry's text, a 10-second limit on the scrape).
boost::asio::awaitable<void> ServeMetrics(Exchange& ex);
// A handler with /metrics only.
Handler MetricsMux();

// Starts the metrics listener of a mode on `ex`: logs "<word>: metrics serving on <addr>", serves
// MetricsMux(), and logs "<word>: metrics listener error: <err>" if serving ends by itself (the
// process goes on without metrics). The returned server stops with Close().
std::unique_ptr<Server> StartMetricsListener(boost::asio::any_io_executor ex, std::string addr, std::string word);

}  // namespace velmor::httpx
