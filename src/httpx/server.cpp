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

template <class OnTaken>
class ExchangeImpl final : public Exchange {
 public:
  // `on_taken` runs inside TakeOver, so the server stops counting the connection as an active
  // request from that moment on, not only once the handler returns (an upgraded session may run
  // inside the handler for hours).
  ExchangeImpl(Socket& s, beast::flat_buffer& buf, Request req, const std::string& remote, OnTaken on_taken)
      : socket_(s), buffer_(buf), req_(std::move(req)), remote_(remote), on_taken_(std::move(on_taken)) {}

  Request& request() override { return req_; }
  const std::string& remote_addr() const override { return remote_; }
  bool responded() const override { return responded_; }

  awaitable<base::Error> Respond(Response res) override {
    if (responded_ || taken_) co_return base::Error::New("http: response already written");
    responded_ = true;
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, DateNow());
    if (!res.chunked() && res.find(http::field::content_length) == res.end()) res.prepare_payload();
    res.keep_alive(req_.keep_alive() && res.keep_alive());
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
    bool keep = req_.keep_alive() && res.keep_alive();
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

  bool keep_alive() const { return keep_alive_ && !taken_; }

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
  Request req_;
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
  std::string remote = RemoteText(c->socket);
  bool first = true;
  for (;;) {
    beast::error_code ec;
    if (!first) {
      // Idle between keep-alive requests: no time limit until the next request begins.
      if (!SetState(c, ConnState::kIdle)) break;
      if (buf.size() == 0) {
        auto n = co_await AsyncReadSomeDrained(c->socket, buf.prepare(4096), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        buf.commit(n);
      }
    }
    first = false;
    if (c->state.load() == ConnState::kClosed) break;

    // The request header must arrive within the limit; the body has none. A header that is
    // already here whole (the common case on a busy keep-alive connection) needs no timer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser.body_limit(opts.body_limit);
    bool timed_out = false;
    bool parsed = false;
    bool quick = false;  // read by the short way: a whole header, no body
    Request request;
    if (const std::size_t size = WholeHeaderSize(buf)) {
      // Taken in place, without a trip through the event loop.
      const std::string_view head(static_cast<const char*>(buf.data().data()), size);
      if (size <= opts.header_limit && ReadBodilessRequest(head, request)) {
        buf.consume(size);
        quick = parsed = true;
      } else {
        request = {};
        buf.consume(parser.put(buf.data(), ec));
        if (ec == http::error::need_more) ec = {};
        parsed = ec || parser.is_header_done();
      }
    }
    if (!parsed) {
      asio::steady_timer header_timer(c->socket.get_executor());
      header_timer.expires_after(opts.read_header_timeout);
      header_timer.async_wait([c, &timed_out](beast::error_code e) {
        if (e) return;
        timed_out = true;
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
        c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
      });
      co_await http::async_read_header(c->socket, buf, parser, asio::redirect_error(use_awaitable, ec));
      header_timer.cancel();
    }
    if (ec || timed_out) {
      if (ec == http::error::header_limit) {
        auto res = TextResponse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
        res.keep_alive(false);
        co_await http::async_write(c->socket, res, asio::redirect_error(use_awaitable, ec));
      } else if (ec == http::error::body_limit) {  // a Content-Length over the limit
        auto res = TextResponse(http::status::payload_too_large, "413 Request Entity Too Large");
        res.keep_alive(false);
        co_await http::async_write(c->socket, res, asio::redirect_error(use_awaitable, ec));
      } else if (!timed_out && ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        auto res = TextResponse(http::status::bad_request, "400 Bad Request");
        res.keep_alive(false);
        co_await http::async_write(c->socket, res, asio::redirect_error(use_awaitable, ec));
      }
      break;
    }
    if (!SetState(c, ConnState::kActive)) break;
    if (!quick) {
      if (!parser.is_done()) {
        co_await http::async_read(c->socket, buf, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) {
          if (ec == http::error::body_limit) {
            auto res = TextResponse(http::status::payload_too_large, "413 Request Entity Too Large");
            res.keep_alive(false);
            co_await http::async_write(c->socket, res, asio::redirect_error(use_awaitable, ec));
          }
          break;
        }
      }
      request = parser.release();
    }

    bool taken = false;
    ExchangeImpl ex(c->socket, buf, std::move(request), remote, [&] {
      taken = true;
      std::lock_guard l(mu);
      c->state = ConnState::kTakenOver;
      conns.remove(c);
    });
    try {
      co_await handler(ex);
    } catch (const std::exception&) {
      // A failing handler costs its connection, never the server.
      ex.Finish();
      break;
    }
    ex.Finish();
    if (taken) co_return;
    if (!ex.responded()) {
      Response empty{http::status::ok, ex.request().version()};
      empty.set(http::field::content_type, "text/plain; charset=utf-8");
      (void)co_await ex.Respond(std::move(empty));
    }
    if (!ex.keep_alive()) break;
  }
  boost::system::error_code ignored;
  c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
  c->socket.close(ignored);
  c->state.store(ConnState::kClosed);
  Forget(c);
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
