#include "gateway/upstream_proxy.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/gofmt.h"
#include "gateway/answer_head.h"
#include "gateway/request_metrics.h"
#include "base/log.h"
#include "httpx/bounded_parser.h"
#include "httpx/drained_read.h"
#include "httpx/head_lines.h"
#include "httpx/net_error.h"

namespace velmor::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using httpx::Socket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLegacyPrefix = "/ui/admin/terminal";
// The Host that ttyd sees for a unix-socket upstream.
constexpr std::string_view kUnixPlaceholderHost = "localhost";
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxIdle = 64;

// Hop-by-hop headers, plus any the Connection header names.
void RemoveHopByHop(http::fields& h) {
  std::vector<std::string> named;
  for (auto it = h.find(http::field::connection); it != h.end() && it->name() == http::field::connection; ++it) {
    httpx::head::ForEachToken(it->value(), [&](std::string_view t) { named.emplace_back(t); });
  }
  for (const auto& n : named) h.erase(n);
  for (auto f : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                 http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                 http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    h.erase(f);
  }
}

base::Error DialError(std::string_view network, std::string_view addr, const boost::system::error_code& ec) {
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  if (ec == asio::error::operation_aborted) err = ETIMEDOUT;
  std::string text = err == ETIMEDOUT ? std::string("i/o timeout") : "connect: " + httpx::ErrnoText(ec);
  return base::Error::Typed(DialFailure{err}, fmt::format("dial {} {}: {}", network, addr, text));
}

// Copies until reading `from` or writing `to` fails; true when reading ended it.
awaitable<bool> Pump(Socket& from, Socket& to, audit::ByteTally* tally) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await httpx::AsyncReadSomeDrained(from, asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      boost::system::error_code wec;
      co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, wec));
      if (wec) co_return false;
      if (tally) tally->Add(n);
    }
    if (ec) co_return true;
  }
}

}  // namespace

base::Error CheckUpstream(std::string_view upstream) {
  if (upstream.substr(0, 5) == "unix:") {
    auto path = upstream.substr(5);
    if (path.empty()) return base::Error::New("unix: form needs a socket path (unix:/abs/path.sock)");
    if (path.front() != '/') return base::Errorf("unix socket path must be absolute, got {}", base::Quote(path));
    return {};
  }
  std::string host, port;
  bool ok = httpx::SplitHostPort(upstream, host, port) && !host.empty() && !port.empty() && port.size() <= 5 &&
            port.find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    int p = std::stoi(port);
    ok = p >= 1 && p <= 65535;
  }
  if (!ok) {
    return base::Errorf("want host:port (numeric port 1-65535) or unix:/abs/path.sock, got {}", base::Quote(upstream));
  }
  return {};
}

std::string stripLegacyPrefix(std::string_view path) {
  if (path == kLegacyPrefix) return "/";
  if (path.starts_with(kLegacyPrefix) && path.substr(kLegacyPrefix.size()).starts_with('/')) {
    return std::string(path.substr(kLegacyPrefix.size()));
  }
  return std::string(path);
}

std::string upstreamFailureText(const base::Error& err, bool unix) {
  if (!unix) return "终端服务未就绪(ttyd 未运行?)";
  if (const auto* d = err.As<DialFailure>()) {
    if (d->errno_value == ENOENT) {
      return "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件不存在:ttyd 未起,或 ttyd unit 与 --upstream 指的路径不同)";
    }
    if (d->errno_value == ECONNREFUSED) {
      return "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件在、无人监听:ttyd 未起,残留 socket)";
    }
  }
  return "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(unix socket 拨号失败,详见服务端日志)";
}

// One connection to ttyd with the buffers that go with it, kept together in the idle pool so a
// request allocates no buffers of its own.
struct UpstreamConn {
  explicit UpstreamConn(Socket s) : sock(std::move(s)) { buf.reserve(16 * 1024); }
  Socket sock;
  beast::flat_buffer buf;               // read from ttyd, not yet parsed
  std::array<char, 32 * 1024> piece;    // answer body on its way to the browser
  std::string request;                  // the request as ttyd gets it
  std::string answer_head;              // ttyd's answer header as the browser gets it
};

struct UpstreamProxy::Impl {
  std::shared_ptr<audit::GatewayAudit> audit;
  std::string upstream;
  bool unix = false;
  std::string socket_path;  // unix form
  std::string host, port;   // TCP form
  std::string host_header;

  // Idle connections by the I/O context they were made on: a connection handed to a request on
  // another thread would have its readiness reported to the wrong one.
  std::mutex mu;
  std::vector<std::pair<const void*, std::vector<std::unique_ptr<UpstreamConn>>>> idle;

  awaitable<base::Result<Socket>> Dial() {
    auto ex = co_await asio::this_coro::executor;
    Socket s(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(kDialTimeout);
    // The timer's handler may already be queued when the connect completes (then cancel does not
    // stop it) and run after this frame is gone: it reaches the socket only while the dial waits.
    auto dialing = std::make_shared<Socket*>(&s);
    auto timed_out = std::make_shared<bool>(false);
    timer.async_wait([dialing, timed_out](boost::system::error_code ec) {
      if (ec || *dialing == nullptr) return;
      *timed_out = true;
      boost::system::error_code ignored;
      (*dialing)->close(ignored);
    });
    struct StopDialing {
      std::shared_ptr<Socket*> dialing;
      ~StopDialing() { *dialing = nullptr; }
    } stop{dialing};
    boost::system::error_code ec;
    if (unix) {
      co_await s.async_connect(asio::local::stream_protocol::endpoint(socket_path), asio::redirect_error(use_awaitable, ec));
      timer.cancel();
      if (ec || *timed_out) co_return DialError("unix", socket_path, *timed_out ? asio::error::timed_out : ec);
      co_return std::move(s);
    }
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      timer.cancel();
      co_return base::Errorf("dial tcp {}: lookup {}: {}", upstream, host, ec.message());
    }
    for (const auto& r : results) {
      if (*timed_out) break;
      boost::system::error_code ignored;
      s.close(ignored);
      co_await s.async_connect(Socket::endpoint_type(r.endpoint()), asio::redirect_error(use_awaitable, ec));
      if (!ec) break;
    }
    timer.cancel();
    if (ec || *timed_out) co_return DialError("tcp", upstream, *timed_out ? asio::error::timed_out : ec);
    httpx::EnableDrainedReads(s.native_handle());
    co_return std::move(s);
  }

  static const void* ContextOf(Socket& s) {
    return &asio::query(s.get_executor(), asio::execution::context);
  }

  std::vector<std::unique_ptr<UpstreamConn>>& IdleFor(const void* ctx) {
    for (auto& [c, list] : idle) {
      if (c == ctx) return list;
    }
    return idle.emplace_back(ctx, std::vector<std::unique_ptr<UpstreamConn>>{}).second;
  }

  std::unique_ptr<UpstreamConn> TakeIdle(const asio::any_io_executor& ex) {
    std::lock_guard l(mu);
    auto& list = IdleFor(&asio::query(ex, asio::execution::context));
    if (list.empty()) return nullptr;
    auto c = std::move(list.back());
    list.pop_back();
    return c;
  }

  void PutIdle(std::unique_ptr<UpstreamConn> c) {
    std::lock_guard l(mu);
    auto& list = IdleFor(ContextOf(c->sock));
    if (list.size() < kMaxIdle) list.push_back(std::move(c));
  }
};

UpstreamProxy::UpstreamProxy(std::string upstream, std::shared_ptr<audit::GatewayAudit> audit)
    : impl_(std::make_shared<Impl>()) {
  impl_->audit = std::move(audit);
  impl_->upstream = upstream;
  if (upstream.substr(0, 5) == "unix:") {
    impl_->unix = true;
    impl_->socket_path = upstream.substr(5);
    impl_->host_header = kUnixPlaceholderHost;
  } else {
    httpx::SplitHostPort(upstream, impl_->host, impl_->port);
    impl_->host_header = upstream;
  }
}

UpstreamProxy::~UpstreamProxy() = default;

bool UpstreamProxy::unix() const { return impl_->unix; }

void UpstreamProxy::CloseIdle() {
  std::lock_guard l(impl_->mu);
  impl_->idle.clear();
}

namespace {

// Names of request headers that never reach ttyd: hop-by-hop ones, the browser's credentials and
// Host, and forwarding headers.
bool DroppedRequestHeader(http::field f, std::string_view name) {
  switch (f) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
    case http::field::host:
    case http::field::cookie:
    case http::field::authorization:
    case http::field::forwarded:
      return true;
    default:
      break;
  }
  return beast::iequals(name, "X-Forwarded-For") || beast::iequals(name, "X-Forwarded-Host") ||
         beast::iequals(name, "X-Forwarded-Proto");
}

// The request as ttyd gets it: same method, body and end-to-end headers; no credentials, no
// forwarding headers, ttyd's own Host; `target` as rewritten.
void SerializeRequest(std::string& out, const httpx::Request& in, std::string_view target, std::string_view host) {
  using namespace std::string_view_literals;
  bool wants_upgrade = false, te_trailers = false;
  boost::container::small_vector<std::string_view, 4> named;  // further hop-by-hop headers the client named
  for (const auto& f : in) {
    if (f.name() == http::field::connection) {
      httpx::head::ForEachToken(f.value(), [&](std::string_view t) {
        wants_upgrade = wants_upgrade || beast::iequals(t, "upgrade");
        named.push_back(t);
      });
    } else if (f.name() == http::field::te) {
      httpx::head::ForEachToken(f.value(), [&](std::string_view t) { te_trailers = te_trailers || beast::iequals(t, "trailers"); });
    }
  }
  const std::string_view upgrade = wants_upgrade ? std::string_view(in[http::field::upgrade]) : std::string_view();
  const bool has_body = !in.body().empty() || in.has_content_length();

  out.clear();
  out += in.method_string();
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: "sv;
  out += host;
  out += "\r\n"sv;
  for (const auto& f : in) {
    if (DroppedRequestHeader(f.name(), f.name_string())) continue;
    if (has_body && f.name() == http::field::content_length) continue;  // set below from the body
    bool is_named = false;
    for (auto n : named) is_named = is_named || beast::iequals(n, f.name_string());
    if (is_named) continue;
    out += f.name_string();
    out += ": "sv;
    out += f.value();
    out += "\r\n"sv;
  }
  if (!upgrade.empty()) {
    out += "Connection: Upgrade\r\nUpgrade: "sv;
    out += upgrade;
    out += "\r\n"sv;
  }
  if (te_trailers) out += "TE: trailers\r\n"sv;
  if (has_body) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", in.body().size());
  out += "\r\n"sv;
}

// Interim answers (1xx other than 101) carry no body and are not passed on.
bool IsInterim(std::string_view head) {
  return head.size() > 12 && head.substr(0, 7) == "HTTP/1." && head[8] == ' ' && head[9] == '1' &&
         head.substr(9, 3) != "101";
}

constexpr std::size_t kAnswerHeaderLimit = 1 << 20;
// The web terminal takes no uploads; this is the limit every request had before bodies were
// read per route.
constexpr std::size_t kForwardedBodyLimit = 8 << 20;

// The parser's verdict on the start of an answer header (kept out of coroutine frames: the
// parser is large).
boost::system::error_code CheckPartialHeader(std::string_view data) {
  httpx::BoundedResponseParser<http::empty_body> probe;
  probe.header_limit(kAnswerHeaderLimit);
  boost::system::error_code ec;
  probe.put(asio::buffer(data), ec);
  return ec == http::error::need_more ? boost::system::error_code() : ec;
}

// Reads until ttyd's answer header (after any interim answers) is whole in the connection's
// buffer; returns its size.
awaitable<std::size_t> ReadAnswerHeader(UpstreamConn& c, boost::system::error_code& ec) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    auto end = data.find("\r\n\r\n", scanned);
    if (end != std::string_view::npos) {
      const std::size_t size = end + 4;
      if (!IsInterim(data.substr(0, size))) co_return size;
      c.buf.consume(size);
      scanned = 0;
      continue;
    }
    scanned = data.size() < 3 ? 0 : data.size() - 3;
    if (data.size() >= kAnswerHeaderLimit) {
      ec = http::error::header_limit;
      co_return 0;
    }
    // What has come so far must already make sense: a malformed answer fails now, not when
    // ttyd closes the connection.
    if (!data.empty() && (ec = CheckPartialHeader(data))) co_return 0;
    auto n = co_await httpx::AsyncReadSomeDrained(c.sock, c.buf.prepare(16 * 1024),
                                                  asio::redirect_error(use_awaitable, ec));
    if (ec) co_return 0;
    c.buf.commit(n);
  }
}

// The short way's part outside any coroutine frame (AnswerHead is large): when ttyd's answer
// header in `block` can pass as it came, writes the browser's header to `out` and tells how
// the answer ends; false leaves the answer to the parser.
bool PrepareClientHead(const httpx::Request& in, std::string_view block, std::string& out, bool& upstream_keep_alive,
                       bool& client_keep_alive, uint64_t& length) {
  AnswerHead head;
  if (!ParseAnswerHead(block, head)) return false;
  const bool has_body = httpx::BodyAllowed(in.method(), head.status);
  if (has_body && !head.content_length) return false;
  client_keep_alive = in.version() == 11 && in.keep_alive();
  upstream_keep_alive = head.keep_alive;
  length = has_body ? *head.content_length : 0;
  out.clear();
  AppendClientHead(out, head, in.version() == 10 ? 0 : 1, client_keep_alive, httpx::DateNow());
  return true;
}

// Stops reads from ttyd when the browser goes away while an answer keeps us waiting. The cancel
// runs on the exchange's executor, in turn with the reads it interrupts.
class CancelWhenBrowserLeaves {
 public:
  CancelWhenBrowserLeaves(httpx::Exchange& ex, Socket& sock) : ex_(ex), sock_(sock) {}
  ~CancelWhenBrowserLeaves() {
    watch_.Reset();
    if (guard_) guard_->sock = nullptr;  // a cancel still on its way finds nothing to do
  }
  void Arm(const asio::any_io_executor& exec) {
    if (guard_) return;
    guard_ = std::make_shared<Guard>(Guard{&sock_});
    watch_ = ex_.Context().OnDone([guard = guard_, exec] {
      asio::post(exec, [guard] {
        boost::system::error_code ignored;
        if (guard->sock != nullptr) guard->sock->cancel(ignored);
      });
    });
  }
  // Whether a failed read was that cancel rather than ttyd failing.
  bool BrowserLeft(const boost::system::error_code& ec) const {
    return ec == asio::error::operation_aborted && ex_.Context().Done();
  }

 private:
  struct Guard {
    Socket* sock;
  };
  httpx::Exchange& ex_;
  Socket& sock_;
  std::shared_ptr<Guard> guard_;
  base::Context::Registration watch_;
};

// Hands ttyd's answer body on piece by piece as it arrives, decoded by the HTTP parser (for
// chunked answers, answers ended by closing, and whatever else the short way declines); one
// piece in flight at a time, so a slow browser holds ttyd back instead of filling our memory.
class ParsedBody final : public httpx::BodySource {
 public:
  ParsedBody(httpx::Exchange& ex, UpstreamConn& conn, httpx::BoundedResponseParser<http::buffer_body>& parser)
      : sock_(conn.sock), buf_(conn.buf), piece_(conn.piece), parser_(parser), cancel_(ex, conn.sock) {}

  // True when reading ttyd's answer failed (as opposed to the browser going away).
  bool failed() const { return failed_; }

  awaitable<base::Result<Piece>> Next() override {
    if (parser_.is_done()) co_return Piece{};
    // A body of several pieces may keep us waiting on ttyd: stop waiting when the browser leaves.
    if (pieces_++ == 1) cancel_.Arm(co_await asio::this_coro::executor);
    auto& body = parser_.get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    boost::system::error_code ec;
    // What ttyd already sent is parsed in place; only when that gives nothing do we wait for more.
    while (buf_.size() > 0 && !parser_.is_done() && body.size > 0) {
      std::size_t used = parser_.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      if (ec || used == 0) break;
    }
    if (!ec && body.size == piece_.size() && !parser_.is_done()) {
      co_await http::async_read_some(sock_, buf_, parser_, asio::redirect_error(use_awaitable, ec));
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failed_ = !cancel_.BrowserLeft(ec);
      co_return base::Error::New(ec.message());
    }
    const std::size_t n = piece_.size() - body.size;
    co_return Piece{asio::buffer(piece_.data(), n), !parser_.is_done()};
  }

 private:
  Socket& sock_;
  beast::flat_buffer& buf_;
  std::array<char, 32 * 1024>& piece_;
  httpx::BoundedResponseParser<http::buffer_body>& parser_;
  CancelWhenBrowserLeaves cancel_;
  int pieces_ = 0;
  bool failed_ = false;
};

// Hands on exactly `length` bytes of ttyd's answer body, those already read first, the rest as
// they arrive (one piece in flight at a time, as above).
class LengthBody final : public httpx::BodySource {
 public:
  LengthBody(httpx::Exchange& ex, UpstreamConn& conn, uint64_t length)
      : conn_(conn), remaining_(length), cancel_(ex, conn.sock) {}

  bool failed() const { return failed_; }

  // Whether the whole body went through; drops the last handed-out piece from the buffer.
  bool Complete() {
    conn_.buf.consume(handed_from_buffer_);
    handed_from_buffer_ = 0;
    return remaining_ == 0 && !failed_;
  }

  awaitable<base::Result<Piece>> Next() override {
    conn_.buf.consume(handed_from_buffer_);
    handed_from_buffer_ = 0;
    if (remaining_ == 0) co_return Piece{};
    pieces_++;
    if (conn_.buf.size() > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(conn_.buf.size(), remaining_));
      remaining_ -= n;
      handed_from_buffer_ = n;
      co_return Piece{asio::buffer(conn_.buf.data().data(), n), remaining_ > 0};
    }
    if (pieces_ > 1) cancel_.Arm(co_await asio::this_coro::executor);
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(conn_.piece.size(), remaining_));
    boost::system::error_code ec;
    std::size_t n = co_await conn_.sock.async_read_some(asio::buffer(conn_.piece.data(), want),
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec) {
      failed_ = !cancel_.BrowserLeft(ec);
      if (ec == asio::error::eof) co_return base::Error::New("unexpected EOF");
      co_return base::Error::New(ec.message());
    }
    remaining_ -= n;
    co_return Piece{asio::buffer(conn_.piece.data(), n), remaining_ > 0};
  }

 private:
  UpstreamConn& conn_;
  uint64_t remaining_;
  std::size_t handed_from_buffer_ = 0;
  CancelWhenBrowserLeaves cancel_;
  int pieces_ = 0;
  bool failed_ = false;
};

// The cause under which the gateway's metrics count a failure to reach the web terminal.
std::string_view FailureCause(const base::Error& err) {
  const auto* d = err.As<DialFailure>();
  if (d == nullptr) return "exchange";
  if (d->errno_value == ENOENT) return "no_socket";
  if (d->errno_value == ECONNREFUSED) return "refused";
  return "dial_error";
}

awaitable<void> RespondUpstreamFailure(httpx::Exchange& ex, bool unix, std::string_view path, const base::Error& err) {
  base::Logf("velmor: upstream proxy error path={}: {}", base::Quote(path), err);
  CountUpstreamFailure(FailureCause(err));
  co_await ex.Respond(
      httpx::TextResponse(http::status::bad_gateway, upstreamFailureText(err, unix), ex.request().version()));
}

base::Error ExchangeError(bool unix, const boost::system::error_code& ec) {
  return base::Error::New(fmt::format("{}: {}", unix ? "unix upstream" : "tcp upstream", ec.message()));
}

// The long way for ttyd's answer, whose whole header is in the connection's buffer: through the
// HTTP parser, for 101 (the connection is joined to the browser's), chunked answers, answers
// ended by closing, and whatever else the short way declines.
awaitable<void> ForwardParsed(httpx::Exchange& ex, UpstreamProxy::Impl& impl, std::unique_ptr<UpstreamConn> conn,
                              std::string_view path, std::unique_ptr<audit::GatewaySessionInfo> who) {
  const httpx::Request& in = ex.request();
  Socket& sock = conn->sock;
  beast::flat_buffer& ubuf = conn->buf;
  httpx::BoundedResponseParser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kAnswerHeaderLimit);
  if (in.method() == http::verb::head) parser.skip(true);
  {
    boost::system::error_code ec;
    ubuf.consume(parser.put(ubuf.data(), ec));
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    if (ec) {
      co_await RespondUpstreamFailure(ex, impl.unix, path, ExchangeError(impl.unix, ec));
      co_return;
    }
  }

  if (parser.get().result() == http::status::switching_protocols) {
    beast::flat_buffer cbuf;
    Socket client = ex.TakeOver(cbuf);
    http::response<http::empty_body> head{std::move(parser.get().base())};
    boost::system::error_code ec;
    co_await http::async_write(client, head, asio::redirect_error(use_awaitable, ec));
    if (!ec && ubuf.size() > 0) co_await asio::async_write(client, ubuf.data(), asio::redirect_error(use_awaitable, ec));
    if (!ec && cbuf.size() > 0) co_await asio::async_write(sock, cbuf.data(), asio::redirect_error(use_awaitable, ec));
    std::unique_ptr<audit::GatewaySession> session;
    if (!ec && who && impl.audit) session = impl.audit->Opened(std::move(*who));
    if (!ec) {
      auto first = co_await (Pump(client, sock, session ? &session->toTTYD : nullptr) ||
                             Pump(sock, client, session ? &session->toBrowser : nullptr));
      // Reading the browser or writing to it ended the browser -> ttyd pump first, and so on.
      const bool browser = first.index() == 0 ? std::get<0>(first) : !std::get<1>(first);
      if (session) session->Ended(browser ? "browser" : "ttyd");
    }
    boost::system::error_code ignored;
    client.close(ignored);
    sock.close(ignored);
    co_return;
  }

  // The body streams through; a Content-Length from ttyd is kept, anything else goes out chunked.
  httpx::ResponseHeader head{std::move(parser.get().base())};
  RemoveHopByHop(head);
  head.version(in.version());
  bool upstream_failed = false;
  {
    ParsedBody body(ex, *conn, parser);
    auto err = co_await ex.RespondStream(std::move(head), body);
    upstream_failed = body.failed();
    if (upstream_failed) {
      base::Logf("velmor: upstream proxy error path={}: {}", base::Quote(path), err);
      CountUpstreamFailure("answer_broken");
    }
  }
  if (!parser.is_done() || upstream_failed) {
    // The browser left or ttyd broke off mid-answer: this connection to ttyd is finished too.
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  // The parser, not its message: the answer's header fields were moved out above.
  if (parser.keep_alive() && ubuf.size() == 0) impl.PutIdle(std::move(conn));
}

}  // namespace

awaitable<void> UpstreamProxy::Forward(httpx::Exchange& ex, std::string target,
                                       std::unique_ptr<audit::GatewaySessionInfo> who) {
  auto impl = impl_;
  httpx::Request& in = ex.request();
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  // Only an authorised request gets here, so only now is its body read.
  if (auto err = co_await ex.ReadBody(kForwardedBodyLimit)) {
    if (err == httpx::ErrBodyTooLarge) {
      co_await ex.Respond(httpx::TextResponse(http::status::payload_too_large, "413 Request Entity Too Large"));
    }
    co_return;
  }

  std::unique_ptr<UpstreamConn> conn;
  std::size_t head_size = 0;
  for (int attempt = 0;; attempt++) {
    bool reused = false;
    if (attempt == 0) {
      conn = impl->TakeIdle(co_await asio::this_coro::executor);
      reused = conn != nullptr;
    }
    if (!conn) {
      auto dialed = co_await impl->Dial();
      if (!dialed) {
        co_await RespondUpstreamFailure(ex, impl->unix, path, dialed.error());
        co_return;
      }
      conn = std::make_unique<UpstreamConn>(std::move(*dialed));
      boost::system::error_code ignored;
      conn->sock.non_blocking(true, ignored);  // for httpx::WriteNow
    }
    SerializeRequest(conn->request, in, target, impl->host_header);
    boost::system::error_code ec;
    auto rest = httpx::WriteNow(conn->sock, {asio::buffer(conn->request), asio::buffer(in.body())}, ec);
    if (!ec && asio::buffer_size(rest) > 0) {
      co_await asio::async_write(conn->sock, rest, asio::redirect_error(use_awaitable, ec));
    }
    conn->buf.clear();
    if (!ec) head_size = co_await ReadAnswerHeader(*conn, ec);
    if (ec) {
      conn.reset();
      // A pooled connection that ttyd had already closed: try once more on a fresh one.
      if (reused && attempt == 0) continue;
      co_await RespondUpstreamFailure(ex, impl->unix, path, ExchangeError(impl->unix, ec));
      co_return;
    }
    break;
  }

  // The short way: ttyd's header passed on as it came, less its hop-by-hop fields.
  beast::flat_buffer& ubuf = conn->buf;
  const std::string_view head_block(static_cast<const char*>(ubuf.data().data()), head_size);
  bool upstream_keep_alive = false, client_keep_alive = false;
  uint64_t length = 0;
  if (!PrepareClientHead(in, head_block, conn->answer_head, upstream_keep_alive, client_keep_alive, length)) {
    co_await ForwardParsed(ex, *impl, std::move(conn), path, std::move(who));
    co_return;
  }
  ubuf.consume(head_size);
  LengthBody body(ex, *conn, length);
  auto err = co_await ex.RespondRaw(conn->answer_head, body, client_keep_alive);
  if (body.failed()) {
    base::Logf("velmor: upstream proxy error path={}: {}", base::Quote(path), err);
    CountUpstreamFailure("answer_broken");
  }
  if (!body.Complete()) {
    // The browser left or ttyd broke off mid-answer: this connection to ttyd is finished too.
    boost::system::error_code ignored;
    conn->sock.close(ignored);
    co_return;
  }
  if (upstream_keep_alive && ubuf.size() == 0) impl->PutIdle(std::move(conn));
}

}  // namespace velmor::gateway
