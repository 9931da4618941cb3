// The device agent's terminal endpoint: an HTTP/1.1 WebSocket endpoint at /devterm/v1/attach that
// checks the bearer device ticket, runs a shell in a pseudo-terminal per session slot, and speaks
// the device side of the frame protocol (W/S/O/X out, I/R/A/Q in) with output positions, resume
// by session id and a snapshot after a gap. The transport is any relay::Conn, so the same endpoint
// serves plain TCP today and TCP over the overlay later.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "devtermproto/claims.h"
#include "relay/conn.h"
#include "token/devterm.h"

namespace velmor::testbed {

struct AgentConfig {
  std::string DeviceID;
  // The coordination server's published keys.
  std::function<std::shared_ptr<const token::DevtermKeySet>()> Keys;
  std::function<std::chrono::system_clock::time_point()> Now;  // wall clock when empty
  std::string Shell = "/bin/sh";
  // Output kept per session for resume and snapshots.
  std::size_t KeepBytes = 256 * 1024;
};

class Agent {
 public:
  // All work runs on `ex`, which must not run handlers concurrently (one thread or a strand).
  Agent(boost::asio::any_io_executor ex, AgentConfig cfg);
  ~Agent();
  // Serves one incoming connection until it ends.
  boost::asio::awaitable<void> ServeConn(std::unique_ptr<relay::Conn> conn);
  std::size_t Sessions() const;

  struct Shell;

 private:
  boost::asio::awaitable<void> PumpOutput(std::shared_ptr<Shell> sh, devtermproto::SessionKey key);
  boost::asio::awaitable<void> WatchExit(std::shared_ptr<Shell> sh);
  boost::asio::any_io_executor ex_;
  AgentConfig cfg_;
  std::map<devtermproto::SessionKey, std::shared_ptr<Shell>> shells_;
  uint64_t nextID_ = 1;
};

}  // namespace velmor::testbed
