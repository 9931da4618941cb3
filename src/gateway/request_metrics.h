// The gateway's metrics beside the authentication counter: requests by route class and status,
// their durations, the proxied WebSockets open, and failures to reach the web terminal by cause.
#pragma once

#include <chrono>
#include <string_view>

#include "httpx/server.h"

namespace velmor::gateway {

enum class RouteClass { kTerminal, kOpen, kAPI };

// Registers the families, so that a scrape shows them before the first request.
void DeclareGatewayMetrics();

// One failure to get an answer from the web terminal, by cause: "no_socket", "refused" and
// "dial_error" (no connection), "exchange" (the request or the answer's header failed),
// "answer_broken" (the answer broke off after its header had gone to the browser).
void CountUpstreamFailure(std::string_view cause);

// One request as the browser sees it: forwards to the server's exchange and notes the status of
// the answer that goes out; when it ends, the request is counted with its route class, status
// and duration. A connection taken over for a WebSocket counts when it is taken over (status
// 101) and stays in the open-WebSocket gauge until the exchange ends.
class MeteredExchange final : public httpx::Exchange {
 public:
  explicit MeteredExchange(httpx::Exchange& inner);
  ~MeteredExchange() override;
  MeteredExchange(const MeteredExchange&) = delete;
  MeteredExchange& operator=(const MeteredExchange&) = delete;

  void SetRoute(RouteClass route) { route_ = route; }

  httpx::Request& request() override { return inner_.request(); }
  const std::string& remote_addr() const override { return inner_.remote_addr(); }
  boost::asio::awaitable<base::Error> ReadBody(std::size_t limit) override;
  boost::asio::awaitable<base::Error> ReadBodyPrefix(std::size_t limit) override;
  boost::asio::awaitable<base::Error> Respond(httpx::Response res) override;
  boost::asio::awaitable<base::Error> RespondStream(httpx::ResponseHeader head, httpx::BodySource& body) override;
  boost::asio::awaitable<base::Error> RespondRaw(std::string_view head, httpx::BodySource& body,
                                                 bool keep_alive) override;
  const base::Context& Context() override { return inner_.Context(); }
  httpx::Socket TakeOver(boost::beast::flat_buffer& buffered) override;
  bool responded() const override { return inner_.responded(); }

 private:
  void Record();

  httpx::Exchange& inner_;
  const std::chrono::steady_clock::time_point start_;
  RouteClass route_ = RouteClass::kTerminal;
  unsigned status_ = 0;  // 0: no answer went out (the browser left first)
  bool recorded_ = false;
  bool websocket_ = false;
};

}  // namespace velmor::gateway
