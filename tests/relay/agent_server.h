// The testbed device agent (a real shell in a pseudo-terminal) served on 127.0.0.1 by a thread
// of its own, for tests that run sessions through the relay to it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testbed/agent/agent.h"
#include "tests/relay/harness.h"

namespace velmor::relay::testing {

class AgentServer {
 public:
  explicit AgentServer(std::shared_ptr<const token::DevtermKeySet> keys)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    testbed::AgentConfig cfg;
    cfg.DeviceID = "dev-1";
    cfg.Keys = [keys] { return keys; };
    cfg.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    agent_ = std::make_unique<testbed::Agent>(io_.get_executor(), cfg);
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await acceptor_.async_accept(asio::use_awaitable);
        asio::co_spawn(io_, agent_->ServeConn(NewSocketConn(asio::generic::stream_protocol::socket(std::move(s)))),
                       asio::detached);
      }
    }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AgentServer() {
    asio::post(io_, [this] { agent_.reset(); io_.stop(); });
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<testbed::Agent> agent_;
  std::thread thread_;
};

}  // namespace velmor::relay::testing
