#include "httpx/server.h"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "httpx/bounded_parser.h"
#include "httpx/drained_read.h"
#include "httpx/net_error.h"
#include "httpx/request_head.h"

namespace velmor::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;

Response TextResponse(http::status status, std::string_view text, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  return res;
}

namespace {
enum class ConnState { kNew, kActive, kIdle, kTakenOver, kClosed };
// How long shutdown waits for a new connection's first request header.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn {
    explicit Conn(Socket s) : socket(std::move(s)) {}
    Socket socket;
    // Changed by the connection's own coroutine and by shutdown; atomic, so that a request
    // moves its connection between idle and active without taking the server's lock.
    std::atomic<ConnState> state{ConnState::kNew};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };

  Impl(asio::any_io_executor e, Handler h, ServerOptions o) : ex(std::move(e)), handler(std::move(h)), opts(o) {}

  asio::any_io_executor ex;
  Handler handler;
  ServerOptions opts;
  std::optional<Acceptor> acceptor;
  std::string addr;
  std::size_t next_executor = 0;  // used by the accepting coroutine only

  std::mutex mu;  // guards conns
  std::atomic<bool> shutting_down{false};
  std::list<std::shared_ptr<Conn>> conns;

  // Moves a connection to a new state; closes it when the server is shutting down and it has
  // nothing in flight. Returns false when the connection must stop (also when shutdown has
  // already closed it: it is never brought back). Runs on the connection's executor.
  bool SetState(const std::shared_ptr<Conn>& c, ConnState s) {
    ConnState cur = c->state.load();
    do {
      if (cur == ConnState::kClosed) return false;
    } while (!c->state.compare_exchange_weak(cur, s));
    if (s == ConnState::kIdle && shutting_down.load()) {
      // Shutdown may have closed it in the meantime; either way it is done.
      ConnState idle = ConnState::kIdle;
      if (c->state.compare_exchange_strong(idle, ConnState::kClosed)) {
        boost::system::error_code ec;
        c->socket.close(ec);
      }
      return false;
    }
    return true;
  }

  // Closes the connections with nothing in flight (as Go's server does, a connection that has
  // not finished its first request header counts as such only once it is 5 s old, so that a
  // request on its way when the shutdown begins is still served). True when nothing is left to
  // wait for.
  bool CloseIdle() {
    std::lock_guard l(mu);
    const auto now = std::chrono::steady_clock::now();
    bool quiet = true;
    for (auto& c : conns) {
      ConnState cur = c->state.load();
      const bool closable =
          cur == ConnState::kIdle || (cur == ConnState::kNew && now - c->started >= kNewConnectionGrace);
      // (A connection that just became active keeps its request: the exchange fails and the
      // next look counts it as busy.)
      if (closable && c->state.compare_exchange_strong(cur, ConnState::kClosed)) {
        asio::post(c->socket.get_executor(), [c] {
          boost::system::error_code ignored;
          c->socket.close(ignored);
        });
      } else if (cur == ConnState::kActive || cur == ConnState::kNew) {
        quiet = false;
      }
    }
    return quiet;
  }

  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard l(mu);
    conns.remove(c);
  }

  awaitable<void> ServeConn(std::shared_ptr<Conn> c);
  // Reads, answers and hands over one request; false when the connection is done.
  awaitable<bool> ServeRequest(const std::shared_ptr<Conn>& c, boost::beast::flat_buffer& buf,
                               const std::string& remote, bool first, bool& unread_body);
};

namespace {

// Watches an exchange's connection for the client going away while the handler works.
struct ClientWatch {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  bool active = true;  // false once the exchange is over: the socket is no longer ours to look at
};

// Runs on the connection's strand, like the exchange itself.
void WatchClient(Socket& s, std::shared_ptr<ClientWatch> w) {
  s.async_wait(Socket::wait_read, [&s, w](const boost::system::error_code& ec) {
    if (!w->active) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) w->ctx.Cancel();
      return;
    }
    char byte;
    ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // the next pipelined request: the client is still there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WatchClient(s, std::move(w));
      return;
    }
    w->ctx.Cancel();  // orderly close or error
  });
}

// The size of the request header at the start of `buf` when it is there whole, else 0.
std::size_t WholeHeaderSize(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos || end == 0 || data.front() == '\r' || data.front() == '\n') return 0;
  return end + 4;
}

}  // namespace

const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = base::HTTPTime(now);
  }
  return text;
}

bool BodyAllowed(http::verb method, unsigned status) {
  return method != http::verb::head && status >= 200 && status != 204 && status != 304;
}

WriteRest WriteNow(Socket& s, std::array<asio::const_buffer, 2> buffers, boost::system::error_code& ec) {
  WriteRest rest(buffers);
  while (asio::buffer_size(rest) > 0) {
    const std::size_t n = s.write_some(rest, ec);
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) ec = {};
      break;
    }
    rest.consume(n);
  }
  return rest;
}

namespace {

using RequestParser = BoundedRequestParser<http::string_body>;

// Arms a deadline for the reads of one phase of a request: when it passes, the connection's
// pending reads end and `expired` says why.
class ReadDeadline {
 public:
  ReadDeadline(Socket& s, std::chrono::nanoseconds limit) : timer_(s.get_executor()) {
    timer_.expires_after(limit);
    timer_.async_wait([&s, state = state_](boost::system::error_code e) {
      if (e || *state != kArmed) return;
      *state = kExpired;
      boost::system::error_code ignored;
      s.cancel(ignored);
    });
  }
  ~ReadDeadline() {
    if (*state_ == kArmed) *state_ = kDisarmed;
    timer_.cancel();
  }
  bool expired() const { return *state_ == kExpired; }

 private:
  enum State { kArmed, kDisarmed, kExpired };
  std::shared_ptr<State> state_ = std::make_shared<State>(kArmed);
  asio::steady_timer timer_;
};

// Feeds `parser` from `buf` and the socket until `done(parser)`; the parser's own errors (limits,
// malformed input) come back as they are.
template <class Done>
awaitable<beast::error_code> ParseUntil(Socket& s, beast::flat_buffer& buf, RequestParser& parser, Done done) {
  beast::error_code ec;
  for (;;) {
    while (buf.size() > 0 && !done(parser)) {
      const std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (done(parser)) co_return ec;
    const std::size_t n =
        co_await s.async_read_some(buf.prepare(std::max<std::size_t>(4096, buf.capacity() - buf.size())),
                                   asio::redirect_error(use_awaitable, ec));
    buf.commit(n);
    if (ec == asio::error::eof) {
      // The end of the stream ends a body that runs to it, and nothing else; before any byte of
      // a message it is the client's orderly goodbye.
      if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
      parser.put_eof(ec);
      if (!ec && done(parser)) co_return ec;
      co_return ec ? ec : beast::error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool ExpectsContinue(const Request& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Answers that end the connection, written whatever happens to them.
awaitable<void> RefuseRequest(Socket& s, http::status status, unsigned version = 11) {
  auto res = TextResponse(status, fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status)),
                          version);
  res.set(http::field::date, DateNow());
  res.keep_alive(false);
  beast::error_code ec;
  co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
}

template <class OnTaken>
class ExchangeImpl final : public Exchange {
 public:
  // `on_taken` runs inside TakeOver, so the server stops counting the connection as an active
  // request from that moment on, not only once the handler returns (an upgraded session may run
  // inside the handler for hours).
  // `parser` is the one that read the head, for the body; null when there is no body.
  ExchangeImpl(Socket& s, beast::flat_buffer& buf, Request& req, RequestParser* parser, const ServerOptions& opts,
               const std::string& remote, OnTaken on_taken)
      : socket_(s),
        buffer_(buf),
        req_(req),
        parser_(parser),
        opts_(opts),
        remote_(remote),
        on_taken_(std::move(on_taken)) {}

  Request& request() override { return req_; }

  awaitable<base::Error> ReadBody(std::size_t limit) override { return Read(limit, false); }
  awaitable<base::Error> ReadBodyPrefix(std::size_t limit) override { return Read(limit, true); }

  awaitable<base::Error> Read(std::size_t limit, bool prefix) {
    if (!parser_ || parser_->is_done() || prefix_read_) co_return body_error_;
    if (taken_ || responded_) co_return base::Error::New("http: body read after the response");
    if (!prefix && req_.has_content_length() && parser_->content_length_remaining().value_or(0) > limit) {
      body_error_ = ErrBodyTooLarge;  // refused before the client sends it
      co_return body_error_;
    }
    if (ExpectsContinue(req_)) {
      beast::error_code ec;
      co_await asio::async_write(socket_, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return body_error_ = base::Error::New(ec.message());
    }
    if (!prefix) parser_->body_limit(limit);
    ReadDeadline deadline(socket_, opts_.read_body_timeout);
    auto ec = co_await ParseUntil(socket_, buffer_, *parser_, [prefix, limit](const RequestParser& p) {
      return p.is_done() || (prefix && p.get().body().size() >= limit);
    });
    if (!ec) {
      // (The parser's message is the request itself.)
      if (prefix && !parser_->is_done()) {
        prefix_read_ = true;  // the rest stays unread, and the connection closes after the answer
        req_.body().resize(limit);
      }
      co_return base::Error();
    }
    if (ec == http::error::body_limit) {
      body_error_ = ErrBodyTooLarge;
    } else if (deadline.expired()) {
      body_error_ = base::Error::New("http: request body timeout");
    } else if (ec.category() == http::make_error_code(http::error::partial_message).category() &&
               ec != http::error::partial_message) {
      responded_ = true;  // malformed: chunk lines, sizes
      co_await RefuseRequest(socket_, http::status::bad_request, req_.version());
      body_error_ = base::Error::New(ec.message());
    } else {
      body_error_ = base::Error::New(ec.message());
    }
    co_return body_error_;
  }
  // Whether the connection can carry another request once this one is answered.
  bool body_consumed() const { return !parser_ || (parser_->is_done() && !body_error_); }
  // Whether reading the body failed on the client's side (gone, too slow, malformed): nothing
  // more is written to it.
  bool body_failed() const { return body_error_ && body_error_ != ErrBodyTooLarge; }
  const std::string& remote_addr() const override { return remote_; }
  bool responded() const override { return responded_; }

  awaitable<base::Error> Respond(Response res) override {
    if (responded_ || taken_) co_return base::Error::New("http: response already written");
    responded_ = true;
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, DateNow());
    if (!res.chunked() && res.find(http::field::content_length) == res.end()) res.prepare_payload();
    res.keep_alive(req_.keep_alive() && res.keep_alive() && body_consumed());
    keep_alive_ = res.keep_alive();
    beast::error_code ec;
    co_await http::async_write(socket_, res, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      keep_alive_ = false;
      co_return base::Error::New(ec.message());
    }
    co_return base::Error();
  }

  awaitable<base::Error> RespondStream(ResponseHeader head, BodySource& body) override {
    if (responded_ || taken_) co_return base::Error::New("http: response already written");
    responded_ = true;
    http::response<http::buffer_body> res{std::move(head)};
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, DateNow());
    const bool has_body = BodyAllowed(req_.method(), res.result_int());
    bool keep = req_.keep_alive() && res.keep_alive() && body_consumed();
    // (Not chunked(false): Beast drops Content-Length along with it.)
    res.erase(http::field::transfer_encoding);
    if (has_body && res.find(http::field::content_length) == res.end()) {
      if (req_.version() >= 11) {
        res.chunked(true);
      } else {
        keep = false;  // the end of the body is the end of the connection
      }
    }
    res.keep_alive(keep);
    keep_alive_ = false;  // until the whole body is out
    http::response_serializer<http::buffer_body> sr{res};
    beast::error_code ec;
    if (!has_body) {
      co_await http::async_write_header(socket_, sr, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return base::Error::New(ec.message());
      // Whatever the source still holds is not sent; drain it so it can finish cleanly.
      for (;;) {
        auto piece = co_await body.Next();
        if (!piece) co_return piece.error();
        if (!piece->more) break;
      }
      keep_alive_ = keep;
      co_return base::Error();
    }
    for (;;) {
      auto piece = co_await body.Next();
      if (!piece) co_return piece.error();
      const bool empty = piece->data.size() == 0;
      res.body().data = empty ? nullptr : const_cast<void*>(piece->data.data());
      res.body().size = piece->data.size();
      res.body().more = piece->more;
      if (empty && piece->more) continue;
      co_await http::async_write(socket_, sr, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return base::Error::New(ec.message());
      if (!piece->more) break;
    }
    keep_alive_ = keep;
    co_return base::Error();
  }

  awaitable<base::Error> RespondRaw(std::string_view head, BodySource& body, bool keep_alive) override {
    if (responded_ || taken_) co_return base::Error::New("http: response already written");
    responded_ = true;
    keep_alive_ = false;  // until the whole body is out
    beast::error_code ec;
    for (bool first = true;; first = false) {
      auto piece = co_await body.Next();
      if (!piece) co_return piece.error();
      if (first) {
        // The header goes out with the first piece (often the whole body) in one write, at once
        // when the socket takes it.
        auto rest = WriteNow(socket_, {asio::buffer(head), piece->data}, ec);
        if (!ec && asio::buffer_size(rest) > 0) {
          co_await asio::async_write(socket_, rest, asio::redirect_error(use_awaitable, ec));
        }
      } else if (piece->data.size() > 0) {
        co_await asio::async_write(socket_, piece->data, asio::redirect_error(use_awaitable, ec));
      }
      if (ec) co_return base::Error::New(ec.message());
      if (!piece->more) break;
    }
    keep_alive_ = keep_alive && req_.keep_alive();
    co_return base::Error();
  }

  const base::Context& Context() override {
    if (!watch_) {
      watch_ = std::make_shared<ClientWatch>();
      if (!taken_) WatchClient(socket_, watch_);
    }
    return watch_->ctx;
  }

  Socket TakeOver(beast::flat_buffer& buffered) override {
    StopWatching();
    taken_ = true;
    on_taken_();
    buffered = std::move(buffer_);
    return std::move(socket_);
  }

  // The handler has returned.
  void Finish() {
    StopWatching();
    if (watch_) watch_->ctx.Cancel();
  }

  bool keep_alive() const { return keep_alive_ && !taken_ && body_consumed(); }

 private:
  void StopWatching() {
    if (!watch_ || !watch_->active) return;
    watch_->active = false;
    if (!taken_) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Request& req_;
  RequestParser* parser_;
  const ServerOptions& opts_;
  base::Error body_error_;
  bool prefix_read_ = false;
  const std::string& remote_;
  OnTaken on_taken_;
  bool taken_ = false;
  bool responded_ = false;
  bool keep_alive_ = true;
  std::shared_ptr<ClientWatch> watch_;
};

std::string RemoteText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "@";
  if (ep.protocol().family() == AF_INET || ep.protocol().family() == AF_INET6) {
    asio::ip::tcp::endpoint tcp;
    tcp.resize(ep.size());
    std::memcpy(tcp.data(), ep.data(), ep.size());
    auto a = tcp.address();
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), tcp.port()) : fmt::format("{}:{}", a.to_string(), tcp.port());
  }
  return "@";
}

}  // namespace

awaitable<void> Server::Impl::ServeConn(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  buf.reserve(4096);  // read requests in one go rather than growing from Beast's 512 bytes
  const std::string remote = RemoteText(c->socket);
  bool unread_body = false;
  try {
    for (bool first = true;; first = false) {
      if (!co_await ServeRequest(c, buf, remote, first, unread_body)) break;
    }
  } catch (const std::exception& e) {
    // Nothing a request carries may end more than its own connection.
    base::Logf("http: connection from {} failed: {}", remote, base::Quote(e.what()));
  }
  boost::system::error_code ignored;
  c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
  if (unread_body && c->state.load() != ConnState::kClosed) {
    // Closing with the client's body still arriving would reset the connection, and the client
    // could lose the answer: take what it still sends for a moment, as a lingering close does.
    ReadDeadline linger(c->socket, std::chrono::seconds(2));
    std::array<char, 16384> sink;
    for (std::size_t taken = 0; taken < (1u << 20);) {
      boost::system::error_code ec;
      taken += co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }
  c->socket.close(ignored);
  c->state.store(ConnState::kClosed);
  Forget(c);
}

awaitable<bool> Server::Impl::ServeRequest(const std::shared_ptr<Conn>& c, beast::flat_buffer& buf,
                                           const std::string& remote, bool first, bool& unread_body) {
  beast::error_code ec;
  if (!first) {
    // Idle between keep-alive requests, for at most the idle limit.
    if (!SetState(c, ConnState::kIdle)) co_return false;
    if (buf.size() == 0) {
      ReadDeadline idle(c->socket, opts.idle_timeout);
      auto n = co_await AsyncReadSomeDrained(c->socket, buf.prepare(4096), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      buf.commit(n);
    }
  }
  if (c->state.load() == ConnState::kClosed) co_return false;

  // The request header must arrive within its limit. A header that is already here whole (the
  // common case on a busy keep-alive connection) and announces no body is taken in place.
  std::optional<RequestParser> parser;
  Request quick_request;
  Request* request = nullptr;
  if (const std::size_t size = WholeHeaderSize(buf)) {
    const std::string_view head(static_cast<const char*>(buf.data().data()), size);
    if (size <= opts.header_limit && ReadBodilessRequest(head, quick_request)) {
      buf.consume(size);
      request = &quick_request;
    }
  }
  bool timed_out = false;
  if (!request) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser->body_limit(boost::none);  // each handler sets its own when it reads the body
    ReadDeadline deadline(c->socket, opts.read_header_timeout);
    ec = co_await ParseUntil(c->socket, buf, *parser, [](const RequestParser& p) { return p.is_header_done(); });
    timed_out = deadline.expired();
    request = &parser->get();
  }
  if (ec || timed_out) {
    if (ec == http::error::header_limit) {
      co_await RefuseRequest(c->socket, http::status::request_header_fields_too_large);
    } else if (!timed_out && ec != http::error::partial_message && ec != http::error::end_of_stream &&
               ec != asio::error::eof &&
               ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
      co_await RefuseRequest(c->socket, http::status::bad_request);
    }
    co_return false;
  }
  if (const unsigned refused = NormalizeRequestHead(*request)) {
    co_await RefuseRequest(c->socket, static_cast<http::status>(refused), request->version());
    co_return false;
  }
  if (!SetState(c, ConnState::kActive)) co_return false;
  RequestParser* body = parser && !parser->is_done() ? &*parser : nullptr;

  bool taken = false;
  ExchangeImpl ex(c->socket, buf, *request, body, opts, remote, [&] {
    taken = true;
    std::lock_guard l(mu);
    c->state = ConnState::kTakenOver;
    conns.remove(c);
  });
  try {
    co_await handler(ex);
  } catch (const std::exception& e) {
    // A failing handler costs its connection, never the server.
    base::Logf("http: handler for {} failed: {}", remote, base::Quote(e.what()));
    ex.Finish();
    co_return false;
  }
  ex.Finish();
  if (taken) co_return false;
  if (ex.body_failed()) co_return false;
  if (!ex.responded()) {
    Response empty{http::status::ok, ex.request().version()};
    empty.set(http::field::content_type, "text/plain; charset=utf-8");
    (void)co_await ex.Respond(std::move(empty));
  }
  unread_body = !ex.body_consumed();
  co_return ex.keep_alive();
}

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler), opts)) {}

Server::~Server() { Close(); }

base::Error Server::ListenTCP(const std::string& addr) {
  auto ep = ResolveListenAddr(addr);
  if (!ep.ok()) return base::Errorf("listen tcp {}: {}", addr, ep.error());
  Acceptor acc(impl_->ex);
  boost::system::error_code ec;
  asio::generic::stream_protocol::endpoint gep(ep->data(), ep->size());
  acc.open(gep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    acc.bind(gep, ec);
    if (ec) return base::Error::New(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(ec)));
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New(fmt::format("listen tcp {}: {}", addr, ErrnoText(ec)));
  return Adopt(std::move(acc));
}

base::Error Server::ListenUnix(const std::string& path) {
  asio::local::stream_protocol::endpoint lep(path);
  asio::generic::stream_protocol::endpoint gep(lep);
  Acceptor acc(impl_->ex);
  boost::system::error_code ec;
  acc.open(gep.protocol(), ec);
  if (!ec) {
    acc.bind(gep, ec);
    if (ec) return base::Error::New(fmt::format("listen unix {}: bind: {}", path, ErrnoText(ec)));
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New(fmt::format("listen unix {}: {}", path, ErrnoText(ec)));
  return Adopt(std::move(acc));
}

base::Error Server::Adopt(Acceptor acceptor) {
  boost::system::error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  if (ec) return base::Error::New(ErrnoText(ec));
  impl_->addr = EndpointText(ep);
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::string Server::Addr() const { return impl_->addr; }

awaitable<base::Error> Server::Serve() {
  auto impl = impl_;
  if (!impl->acceptor) co_return base::Error::New("http: Serve called before Listen");
  for (;;) {
    boost::system::error_code ec;
    // Each connection runs on a strand of its own (or a single-threaded context), so that
    // Shutdown and Close can reach its socket safely.
    const auto& pool = impl->opts.connection_executors;
    asio::any_io_executor conn_ex =
        pool.empty() ? asio::any_io_executor(asio::make_strand(impl->ex)) : pool[impl->next_executor++ % pool.size()];
    // The accept starts under the lock that Close and Shutdown hold to close the listener, which
    // they may do from another thread; a closed listener ends the loop at once.
    auto token = asio::redirect_error(use_awaitable, ec);
    Socket s = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, Socket)>(
        [&impl, &conn_ex](auto handler) {
          std::lock_guard l(impl->mu);
          if (impl->shutting_down || !impl->acceptor->is_open()) {
            const boost::system::error_code aborted = asio::error::operation_aborted;
            asio::post(conn_ex, asio::append(std::move(handler), aborted, Socket(conn_ex)));
            return;
          }
          impl->acceptor->async_accept(conn_ex, std::move(handler));
        },
        token);
    {
      std::lock_guard l(impl->mu);
      if (impl->shutting_down) {
        boost::system::error_code ignored;
        s.close(ignored);
        co_return ErrServerClosed;
      }
    }
    if (ec) {
      // Running out of descriptors is temporary: wait a little, as Go does, and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer t(impl->ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      co_return base::Error::New(fmt::format("accept: {}", ErrnoText(ec)));
    }
    // Writes are tried at once before waiting (WriteNow).
    s.non_blocking(true, ec);
    // Answers go out as soon as they are written, as small as they may be; reads know when they
    // have drained the connection.
    if (int family = s.local_endpoint(ec).protocol().family(); !ec && (family == AF_INET || family == AF_INET6)) {
      int one = 1;
      ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      EnableDrainedReads(s.native_handle());
    }
    auto conn = std::make_shared<Impl::Conn>(std::move(s));
    {
      std::lock_guard l(impl->mu);
      impl->conns.push_back(conn);
    }
    // The connection's coroutine runs on its strand too.
    auto strand = conn->socket.get_executor();
    asio::co_spawn(strand, impl->ServeConn(conn), asio::detached);
  }
}

awaitable<base::Error> Server::Shutdown(std::chrono::nanoseconds grace) {
  auto impl = impl_;
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard l(impl->mu);
    impl->shutting_down = true;
    boost::system::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  }
  // Wait for the requests in flight, checking with a growing interval like Go's server does.
  auto interval = std::chrono::milliseconds(1);
  asio::steady_timer timer(impl->ex);
  for (;;) {
    if (impl->CloseIdle()) co_return base::Error();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return base::ErrDeadlineExceeded;
    timer.expires_at(std::min(deadline, now + interval));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    interval = std::min<std::chrono::milliseconds>(interval * 2, std::chrono::milliseconds(500));
  }
}

void Server::Close() {
  if (!impl_) return;
  std::lock_guard l(impl_->mu);
  impl_->shutting_down = true;
  boost::system::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  for (auto& c : impl_->conns) {
    c->state = ConnState::kClosed;
    asio::post(c->socket.get_executor(), [c] {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    });
  }
}

void Server::Abandon() {
  if (!impl_) return;
  decltype(impl_->conns) open;
  {
    std::lock_guard l(impl_->mu);
    open.swap(impl_->conns);
  }
}

}  // namespace velmor::httpx
