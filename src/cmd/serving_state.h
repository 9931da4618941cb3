// What a mode's serving coroutine waits for: the server's Serve ending by itself, or a stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "base/error.h"

namespace velmor::cmd {

// Everything here is touched on one executor only (a strand, or a context run by one thread),
// to which the serving task and the stop notice post. `wake` is cancelled after each change and
// the waiter checks the state before every wait, so no change goes unnoticed. (Not an Asio
// channel: in Boost 1.81 a receive cancelled by `a || b` leaves a buffered channel refusing
// try_send, so Serve's result could be lost and a later wait for it would hang.)
struct ServingState {
  explicit ServingState(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}

  std::optional<base::Error> served;  // how Serve ended, once it has
  bool stopRequested = false;
  boost::asio::steady_timer wake;

  void Served(base::Error err) {
    served = std::move(err);
    wake.cancel();
  }
  void RequestStop() {
    stopRequested = true;
    wake.cancel();
  }
  boost::asio::awaitable<void> NextChange() {
    wake.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Until Serve has ended or a stop was asked for.
  boost::asio::awaitable<void> ServedOrStopped() {
    while (!served && !stopRequested) co_await NextChange();
  }
  // Until Serve has ended (after a shutdown, the serving task still uses the server until then).
  boost::asio::awaitable<void> ServeEnded() {
    while (!served) co_await NextChange();
  }
};

}  // namespace velmor::cmd
