/*
 * Answers scrapes with the text of the default metrics registry and runs the listener that offers
 * them. StartMetricsListener builds a Server around MetricsMux and serves it from a detached
 * coroutine. The mux passes a matching path to ServeMetrics, which gathers on a separate thread
 * and races that against a timer.
 */
#include "httpx/metrics_handler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>


#include "base/log.h"
#include "metrics/metrics.h"

namespace velmor::httpx {

namespace asio = boost::asio;

asio::awaitable<void> ServeMetrics(Exchange& ex) {
  using namespace asio::experimental::awaitable_operators;
  // Gathering reads /proc and runs collectors: do it off the network threads, and give up after
  // ten seconds like a scrape time-out.
  static asio::thread_pool gatherers(1);
  // The pool has one thread, so overlapping scrapes gather one after another. Nothing starts here:
  // with use_awaitable the work begins when the || below awaits it.
  auto gather = asio::co_spawn(
      gatherers, []() -> asio::awaitable<std::string> { co_return metrics::Registry::Default().Gather(); },
      asio::use_awaitable);
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
  // The index follows the operand order: 0 holds the gathered text, 1 means the timer came first.
  auto outcome = co_await (std::move(gather) || limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_await ex.Respond(TextResponse(http::status::service_unavailable, "Exceeded configured timeout of 10s.", ex.request().version()));
    co_return;
  }
  Response res{http::status::ok, ex.request().version()};
  res.set(http::field::content_type, metrics::kContentType);
  res.body() = std::get<0>(std::move(outcome));
  co_await ex.Respond(std::move(res));
}

Handler MetricsMux() {
  return [](Exchange& ex) -> asio::awaitable<void> {
    // Only the query is cut: "/metrics?x=1" matches, while "/metrics/" gets the 404.
    std::string_view target = ex.request().target();
    target = target.substr(0, target.find('?'));
    if (target == "/metrics") {
      co_await ServeMetrics(ex);
    } else {
      co_await ex.Respond(TextResponse(http::status::not_found, "404 page not found", ex.request().version()));
    }
  };
}

std::unique_ptr<Server> StartMetricsListener(asio::any_io_executor ex, std::string addr, std::string word) {
  auto server = std::make_unique<Server>(ex, MetricsMux());
  // The coroutine holds the server by plain pointer, so the caller must keep the returned object
  // alive until serving has ended.
  asio::co_spawn(
      ex,
      [srv = server.get(), addr = std::move(addr), word = std::move(word)]() -> asio::awaitable<void> {
        base::Logf("{}: metrics serving on {}", word, addr);
        base::Error err = srv->ListenTCP(addr);
        // A failed listen skips Serve and falls through to the same log line.
        if (!err) err = co_await srv->Serve();
        if (err && err != ErrServerClosed) base::Logf("{}: metrics listener error: {}", word, err);
      },
      asio::detached);
  return server;
}

}  // namespace velmor::httpx
