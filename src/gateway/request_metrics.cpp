/*
 * Measures each gateway request by wrapping the server's exchange. The wrapper remembers the
 * status of the answer passing through it, and its destructor turns route, status and elapsed time
 * into one counter step and one histogram sample. A WebSocket takeover does this early, and a flag
 * keeps the destructor from counting the request again. The metric families and the table of
 * looked-up series are function-local statics, built on first use.
 */
#include "gateway/request_metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <string>

#include "metrics/metrics.h"

namespace velmor::gateway {

namespace {

struct GatewayMetrics {
  metrics::CounterVec& requests = metrics::MustNewCounterVec(
      "vpn_velmor_gateway_requests_total",
      "velmor gateway requests by route class (open, api, terminal) and answer status (0: the browser left first).",
      {"route", "code"});
  metrics::HistogramVec& duration = metrics::MustNewHistogramVec(
      "vpn_velmor_gateway_request_duration_seconds",
      "velmor gateway request durations by route class, to the end of the answer (to the upgrade for WebSockets).",
      {"route"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  metrics::Gauge& websockets = metrics::MustNewGauge("vpn_velmor_gateway_websockets_open",
                                                     "velmor gateway: proxied WebSocket connections currently open.");
  // A new cause passed to CountUpstreamFailure belongs in this list too.
  metrics::CounterVec& upstreamFailures = metrics::MustPreheatCounterVec(
      "vpn_velmor_gateway_upstream_failures_total",
      "velmor gateway: failures to get an answer from the web terminal, by cause.", "cause",
      {"no_socket", "refused", "dial_error", "exchange", "answer_broken"});
};

GatewayMetrics& Metrics() {
  static GatewayMetrics m;
  return m;
}

std::string_view RouteName(RouteClass r) {
  switch (r) {
    case RouteClass::kOpen: return "open";
    case RouteClass::kAPI: return "api";
    case RouteClass::kTerminal: break;
  }
  return "terminal";
}

constexpr unsigned kStatusSlots = 600;  // 0 and 100-599; anything else shares slot 0's label text
// Must equal the number of RouteClass values, which index both arrays of SeriesCache.
constexpr std::size_t kRoutes = 3;

// Each request finds its counter and histogram here without the families' lock: the series of a
// (route, status) pair is looked up once and kept, as series are never removed.
struct SeriesCache {
  // Histograms are resolved up front for each route, so Record reads these pointers without
  // atomics; a counter stays null until its status is first seen.
  SeriesCache() {
    for (auto r : {RouteClass::kTerminal, RouteClass::kOpen, RouteClass::kAPI}) {
      duration[static_cast<std::size_t>(r)] = &Metrics().duration.WithLabelValues({std::string(RouteName(r))});
    }
  }
  std::array<std::atomic<metrics::Counter*>, kRoutes * kStatusSlots> requests{};
  std::array<metrics::Histogram*, kRoutes> duration{};
};

// The status code of a serialized answer's status line ("HTTP/1.1 200 OK"); 0 when malformed.
unsigned StatusOfHead(std::string_view head) {
  unsigned code = 0;
  // In "HTTP/1.1 200 OK" the space is at index 8 and the digits at 9 to 11. Parsing must consume
  // all three characters, so "20 " gives 0.
  if (head.size() < 12 || head[8] != ' ') return 0;
  auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, code);
  return ec == std::errc() && p == head.data() + 12 ? code : 0;
}

SeriesCache& Cache() {
  static SeriesCache c;
  return c;
}

}  // namespace

// Building the cache builds Metrics() first, so this one call registers all the families above.
void DeclareGatewayMetrics() { (void)Cache(); }

void CountUpstreamFailure(std::string_view cause) {
  Metrics().upstreamFailures.WithLabelValues({std::string(cause)}).Inc();
}

MeteredExchange::MeteredExchange(httpx::Exchange& inner) : inner_(inner), start_(std::chrono::steady_clock::now()) {}

// Requests that got no answer are counted here too, with status 0. The gauge goes down only if
// TakeOver raised it.
MeteredExchange::~MeteredExchange() {
  Record();
  if (websocket_) Metrics().websockets.Dec();
}

// A malformed body is answered (400) by the server's exchange itself.
boost::asio::awaitable<base::Error> MeteredExchange::ReadBody(std::size_t limit) {
  auto err = co_await inner_.ReadBody(limit);
  if (err && status_ == 0 && inner_.responded()) status_ = 400;
  co_return err;
}

boost::asio::awaitable<base::Error> MeteredExchange::ReadBodyPrefix(std::size_t limit) {
  auto err = co_await inner_.ReadBodyPrefix(limit);
  if (err && status_ == 0 && inner_.responded()) status_ = 400;
  co_return err;
}

boost::asio::awaitable<base::Error> MeteredExchange::Respond(httpx::Response res) {
  // Read before `res` is moved from and set before the send, so an answer that fails on its way
  // out still counts under its status.
  status_ = res.result_int();
  co_return co_await inner_.Respond(std::move(res));
}

boost::asio::awaitable<base::Error> MeteredExchange::RespondStream(httpx::ResponseHeader head,
                                                                   httpx::BodySource& body) {
  status_ = head.result_int();
  co_return co_await inner_.RespondStream(std::move(head), body);
}

boost::asio::awaitable<base::Error> MeteredExchange::RespondRaw(std::string_view head, httpx::BodySource& body,
                                                                bool keep_alive) {
  status_ = StatusOfHead(head);
  co_return co_await inner_.RespondRaw(head, body, keep_alive);
}

httpx::Socket MeteredExchange::TakeOver(boost::beast::flat_buffer& buffered) {
  // The gateway takes a connection over only to join it to the web terminal's 101.
  status_ = 101;
  // Recorded now so that the duration ends at the upgrade, not when the connection closes.
  Record();
  websocket_ = true;
  Metrics().websockets.Inc();
  return inner_.TakeOver(buffered);
}

void MeteredExchange::Record() {
  if (recorded_) return;
  recorded_ = true;
  SeriesCache& cache = Cache();
  const auto route = static_cast<std::size_t>(route_);
  // Statuses of 600 and up count under code 0, which keeps the index inside the table. API is
  // route 2, so its 404s sit at 2 * 600 + 404 = 1604.
  const unsigned status = status_ < kStatusSlots ? status_ : 0;
  auto& slot = cache.requests[route * kStatusSlots + status];
  metrics::Counter* counter = slot.load(std::memory_order_acquire);
  // Two threads may both find null and look the series up; they then store the same pointer. The
  // release store pairs with the acquire load above, so whoever sees the pointer also sees the
  // finished counter.
  if (counter == nullptr) {
    std::array<char, 8> code{};
    auto end = std::to_chars(code.data(), code.data() + code.size(), status).ptr;
    counter = &Metrics().requests.WithLabelValues({std::string(RouteName(route_)), std::string(code.data(), end)});
    slot.store(counter, std::memory_order_release);
  }
  counter->Inc();
  cache.duration[route]->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

}  // namespace velmor::gateway
