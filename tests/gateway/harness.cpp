/*
 * Starts a gateway on a loopback TCP port and an upstream on a unix socket, both served by two
 * threads on one I/O context, and gives tests a blocking client that runs on their own thread. The
 * constructor opens the listeners before it starts the threads; the destructor closes the servers,
 * stops the context and joins the threads before anything is freed. A proxied request passes from
 * the client through the gateway to the upstream, which records it and then picks an answer by its
 * headers and path. What those threads share with the test is held under a mutex or in atomics,
 * except rawAnswers, which must be filled before the first request.
 */
#include "harness.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <future>
#include <thread>

#include "gateway/server_internal.h"
#include "metrics/metrics.h"
#include "../token/mint.h"

namespace velmor::gateway::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Returns the first match, or an empty string if there is none, so a missing header and an empty
// one look alike; Seen::Has tells them apart.
template <class H>
std::string Find(const H& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return {};
}
}  // namespace

std::string Reply::Header(const std::string& name) const { return Find(headers, name); }
std::string Seen::Header(const std::string& name) const { return Find(headers, name); }
bool Seen::Has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return true;
  }
  return false;
}

// Blocks the calling thread until the context ends or 10 s pass. A timeout is noted as false and
// returned as no error, so the call then goes on as if nothing had been cancelled.
base::Error FakeBackend::WaitForCancel(const base::Context& ctx) {
  // Shared with the callback, so the promise is still there if the callback runs just as the wait
  // gives up.
  auto done = std::make_shared<std::promise<void>>();
  auto reg = ctx.OnDone([done] { done->set_value(); });
  const bool ended = done->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  reg.Reset();
  std::lock_guard l(mu);
  sawCancel.push_back(ended);
  return ended ? ctx.Err() : base::Error();
}

namespace {

// The upstream's streamed answer: `total` bytes of a repeating pattern in 64 KiB pieces; with
// `pauseAfterFirst`, the second piece waits for the client (the gateway) to go away instead.
class PatternBody final : public httpx::BodySource {
 public:
  PatternBody(httpx::Exchange& ex, StreamStats& stats, uint64_t total, bool pauseAfterFirst)
      : ex_(ex), stats_(stats), left_(total), pause_(pauseAfterFirst) {
    for (std::size_t i = 0; i < piece_.size(); i++) piece_[i] = static_cast<char>('a' + i % 26);
  }
  asio::awaitable<base::Result<Piece>> Next() override {
    // With a pause set, the first call finds sent at 0 and delivers the piece; the next one comes
    // here and waits.
    if (pause_ && stats_.sent > 0) {
      // Quiet until the gateway hangs up on us.
      auto ex = co_await asio::this_coro::executor;
      auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(10));
      // The context may end on another thread, and a timer must not be used from two threads at
      // once, so the cancel is posted to the coroutine's executor. The callback shares ownership
      // of the timer and keeps it alive until then.
      auto reg = ex_.Context().OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A cancelled wait sets ec, which means the gateway hung up; a timer that ran out leaves it
      // clear. Both end the body with an error, so a paused body never finishes normally.
      co_return base::Error::New(ec ? "client went away" : "client stayed");
    }
    // For 100000 bytes the first piece is 65546 and the second 34454, after which nothing is left.
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, piece_.size()));
    // Every piece but the last is whole pattern periods, so the body is one unbroken a..z cycle.
    left_ -= n;
    stats_.sent += n;
    // The flag says whether more follows. A paused body has sent all its 1000 bytes by now but
    // still says yes, which brings about the second call that waits. The buffer points into
    // piece_, so this object must outlive the write.
    co_return Piece{asio::buffer(piece_.data(), n), left_ > 0 || pause_};
  }

 private:
  httpx::Exchange& ex_;
  StreamStats& stats_;
  uint64_t left_;
  bool pause_;
  // 2521 is the smallest number of periods that reaches 64 KiB.
  std::array<char, 26 * 2521> piece_;  // 65546 bytes, a whole number of pattern periods
};

}  // namespace

// Members are destroyed in reverse order, so both servers go before the I/O context they run on.
// The mutex guards seen, which the I/O threads fill and tests read.
struct Harness::Impl {
  asio::io_context ioc;
  std::unique_ptr<httpx::Server> gateway, upstream;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<Seen> seen;
  unsigned short port = 0;
  std::string dir;
};

Harness::Harness(Options opts) : impl_(std::make_unique<Impl>()) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/velmor-gw-XXXXXX";
  impl_->dir = mkdtemp(tmpl);
  upstreamPath = impl_->dir + "/ttyd.sock";
  // The issuer, the server and OpenTicket all work from the harness's fake clock, so a test
  // decides what time tokens are judged by.
  issuer = token::Issuer::NewIssuerWithSecrets({kSecret}, clock);
  Config cfg{"h1", opts.upstreamOverride.empty() ? "unix:" + upstreamPath : opts.upstreamOverride, issuer,
             opts.sessions ? opts.sessions : backend, opts.secureCookie, opts.coordEntry, opts.audit};
  server = *Server::NewServer(cfg, clock);

  auto* impl = impl_.get();
  // With the upstream switched off the gateway still points at upstreamPath by default, but
  // nothing listens there.
  if (opts.upstreamRunning) {
    auto& stream = this->stream;
    impl->upstream = std::make_unique<httpx::Server>(impl->ioc.get_executor(), [this, impl, &stream](httpx::Exchange& ex) -> asio::awaitable<void> {
      auto& req = ex.request();
      // A body over 8 MiB or a failed read ends the exchange before the request is recorded.
      if (co_await ex.ReadBody(8 << 20)) co_return;
      Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        // The inner scope frees the mutex before the next co_await, after which the coroutine may
        // resume on the other thread.
        std::lock_guard l(impl->mu);
        impl->seen.push_back(s);
      }
      if (req[http::field::upgrade] == "websocket") {
        beast::flat_buffer buf;
        auto sock = ex.TakeOver(buf);
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);
        char data[1024];
        boost::system::error_code ec;
        for (;;) {
          auto n = co_await sock.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          // Every read gets its own prefix, so a payload that arrives in two reads comes back with
          // two. The bytes are echoed as they are, without WebSocket framing.
          std::string echo = "echo:" + std::string(data, n);
          co_await asio::async_write(sock, asio::buffer(echo), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        co_return;
      }
      std::string_view target = req.target();
      // The key is the path without its query: /x?a=1 looks up /x.
      if (auto raw = rawAnswers.find(std::string(target.substr(0, target.find('?')))); raw != rawAnswers.end()) {
        beast::flat_buffer buf;
        auto sock = ex.TakeOver(buf);
        boost::system::error_code ec;
        co_await asio::async_write(sock, asio::buffer(raw->second), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && raw->second.find("\r\nConnection: close\r\n") != std::string::npos) {
          // Said so, but left open: the proxy must not send another request on it.
          char data[512];
          // Waits until the proxy closes the connection, which sets ec, or sends more bytes, which
          // counts as one misplaced request.
          auto n = co_await sock.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) requestsAfterClose += n > 0;
        }
        co_return;
      }
      if (target.starts_with("/big") || target.starts_with("/trickle")) {
        // /big?n=BYTES (Content-Length), /big-chunked?n=BYTES, /trickle (one piece, then quiet)
        const bool trickle = target.starts_with("/trickle");
        // Takes the digits after "n=", so /big?n=100000 streams 100000 bytes. The parameter must
        // be there, since std::stoull throws when it finds no number.
        const uint64_t n = trickle ? 1000 : std::stoull(std::string(target.substr(target.find("n=") + 2)));
        httpx::ResponseHeader head;
        head.result(http::status::ok);
        head.set(http::field::content_type, "application/octet-stream");
        // The question mark in the prefix keeps /big-chunked out, so that answer goes without a
        // declared length.
        if (target.starts_with("/big?")) head.set(http::field::content_length, std::to_string(n));
        PatternBody body(ex, stream, n, trickle);
        auto err = co_await ex.RespondStream(std::move(head), body);
        stream.ended = err ? 2 : 1;
        co_return;
      }
      httpx::Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.set("X-Upstream", "ttyd");
      // Echoes the target, so a test can read from the answer which path and query the gateway
      // passed on.
      res.body() = "upstream:" + std::string(req.target());
      co_await ex.Respond(std::move(res));
    });
    if (auto err = impl->upstream->ListenUnix(upstreamPath)) throw std::runtime_error(err.Message());
    asio::co_spawn(impl->ioc, impl->upstream->Serve(), asio::detached);
  }
  impl->gateway = std::make_unique<httpx::Server>(impl->ioc.get_executor(), server->Handler());
  if (auto err = impl->gateway->ListenTCP("127.0.0.1:0")) throw std::runtime_error(err.Message());
  std::string addr = impl->gateway->Addr();
  impl->port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  asio::co_spawn(impl->ioc, impl->gateway->Serve(), asio::detached);
  // Started last, because a throw above would otherwise destroy a running std::thread and end the
  // process. The servers' coroutines, spawned earlier, begin to run here.
  for (int i = 0; i < 2; i++) impl->threads.emplace_back([impl] { impl->ioc.run(); });
}

Harness::~Harness() {
  impl_->gateway->Close();
  if (impl_->upstream) impl_->upstream->Close();
  // Makes run() return even with work pending; without it the joins below could wait forever.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Pooled connections to the upstream belong to the I/O context, which goes before `server`.
  server->CloseIdleUpstreams();
  std::string cmd = "rm -rf " + impl_->dir;
  (void)std::system(cmd.c_str());
}

// Opens a new connection for every call and blocks until the whole answer is read. Network errors
// surface as exceptions.
Reply Harness::Do(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), impl_->port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "gw.example");
  // insert adds a field without replacing one of the same name, so a test can send repeated
  // headers.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Gives a POST a Content-Length even when its body is empty, while a GET without a body carries
  // none.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  Reply r;
  r.status = res.result_int();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  return r;
}

void Harness::SendAndHangUp(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                            const std::function<void()>& before) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), impl_->port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "gw.example");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(sock, req);
  // Runs with the request fully written and the connection still open, so it can wait for the
  // gateway to reach a certain point before the close below.
  if (before) before();
  sock.close();
}

unsigned short Harness::port() const { return impl_->port; }

std::string Harness::WebSocketEcho(const std::string& target, const std::string& cookie, const std::string& payload,
                                   int* status) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), impl_->port});
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: gw\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: " + cookie +
                    "\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  // Tells the parser to expect no body, so that it is done once the header is read.
  p.skip(true);
  http::read_header(sock, buf, p);
  *status = p.get().result_int();
  if (*status != 101) return {};
  asio::write(sock, asio::buffer(payload));
  // The header read may have pulled in bytes that follow the 101, so the result starts with what
  // is left in the buffer.
  std::string got = beast::buffers_to_string(buf.data());
  char data[256];
  // The 5 is the length of "echo:": for the payload hi the loop runs until it has 7 bytes. If the
  // connection ends early, read_some throws and the loop does not spin.
  while (got.size() < payload.size() + 5) {
    auto n = sock.read_some(asio::buffer(data));
    got.append(data, n);
  }
  return got;
}

// Returns a copy made under the lock, so the caller can go through it while requests still arrive.
std::vector<Seen> Harness::upstreamSeen() {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::string Harness::Bearer(const std::string& host) {
  return "Bearer " + token::testing::HmacToken("HS256", kSecret,
                                               boost::json::object{{"aud", "velmor-internal"}, {"thost", host}});
}

// Expires 600 s after the fake clock's present time, so a test can outdate it by moving the clock.
std::string Harness::OpenTicket(const std::string& sub, const std::string& jti) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return token::testing::NodeHmac(
      "HS256", kSecret,
      boost::json::object{{"aud", "velmor-open"}, {"thost", "h1"}, {"sub", sub}, {"jti", jti}, {"exp", now + 600}});
}

std::string Harness::SessionCookie(const std::string& account) {
  return server->sessionCookieName() + "=" + issuer->IssueVelmorSession(account, "h1", {})->token;
}

// The counter is reached through a free function and does not belong to this harness, so tests
// should compare the value before and after a request. A label pair not yet counted gives 0.
double Harness::AuthCount(const std::string& outcome, const std::string& reason) {
  for (const auto& [labels, v] : AuthTotal().Collect()) {
    if (labels == std::vector<std::string>{outcome, reason}) return v;
  }
  return 0;
}

}  // namespace velmor::gateway::testing
