// Shared between the route table and the management API (both parts of Server).
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <string>

#include "base/gofmt.h"
#include "gateway/server.h"
#include "metrics/metrics.h"

namespace velmor::gateway {

struct Server::Req {
  std::string rawPath;   // as sent, before stripping
  std::string path;      // decoded, legacy prefix stripped
  bool prefixStripped = false;  // the decoded path had the legacy prefix
  std::string rawQuery;  // after '?', as sent
  base::UrlValues query;
  const std::string* remote = nullptr;  // the client's address with its port (logs only)
};

// Blocking tmux work runs here, never on the I/O threads.
struct Server::Pool {
  boost::asio::thread_pool threads{2};
};

metrics::CounterVec& AuthTotal();

}  // namespace velmor::gateway
