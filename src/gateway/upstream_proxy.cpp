#include "gateway/upstream_proxy.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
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

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool AnyValueHasToken(const http::fields& h, http::field f, std::string_view token) {
  for (auto it = h.find(f); it != h.end() && it->name() == f; ++it) {
    if (HasToken(it->value(), token)) return true;
  }
  return false;
}

// Hop-by-hop headers, plus any the Connection header names.
void RemoveHopByHop(http::fields& h) {
  std::vector<std::string> named;
  for (auto it = h.find(http::field::connection); it != h.end() && it->name() == http::field::connection; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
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

awaitable<void> Pump(Socket& from, Socket& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      boost::system::error_code wec;
      co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, wec));
      if (wec) co_return;
    }
    if (ec) co_return;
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
  if (path.substr(0, kLegacyPrefix.size() + 1) == std::string(kLegacyPrefix) + "/") {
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

struct UpstreamProxy::Impl {
  std::string upstream;
  bool unix = false;
  std::string socket_path;  // unix form
  std::string host, port;   // TCP form
  std::string host_header;

  std::mutex mu;
  std::vector<Socket> idle;

  awaitable<base::Result<Socket>> Dial() {
    auto ex = co_await asio::this_coro::executor;
    Socket s(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(kDialTimeout);
    bool timed_out = false;
    timer.async_wait([&s, &timed_out](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignored;
      s.close(ignored);
    });
    boost::system::error_code ec;
    if (unix) {
      co_await s.async_connect(asio::local::stream_protocol::endpoint(socket_path), asio::redirect_error(use_awaitable, ec));
      timer.cancel();
      if (ec || timed_out) co_return DialError("unix", socket_path, timed_out ? asio::error::timed_out : ec);
      co_return std::move(s);
    }
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      timer.cancel();
      co_return base::Errorf("dial tcp {}: lookup {}: {}", upstream, host, ec.message());
    }
    for (const auto& r : results) {
      if (timed_out) break;
      boost::system::error_code ignored;
      s.close(ignored);
      co_await s.async_connect(Socket::endpoint_type(r.endpoint()), asio::redirect_error(use_awaitable, ec));
      if (!ec) break;
    }
    timer.cancel();
    if (ec || timed_out) co_return DialError("tcp", upstream, timed_out ? asio::error::timed_out : ec);
    co_return std::move(s);
  }

  std::optional<Socket> TakeIdle() {
    std::lock_guard l(mu);
    if (idle.empty()) return std::nullopt;
    Socket s = std::move(idle.back());
    idle.pop_back();
    return s;
  }

  void PutIdle(Socket s) {
    std::lock_guard l(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }
};

UpstreamProxy::UpstreamProxy(std::string upstream) : impl_(std::make_shared<Impl>()) {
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

awaitable<void> UpstreamProxy::Forward(httpx::Exchange& ex, std::string target) {
  auto impl = impl_;
  const httpx::Request& in = ex.request();

  // The outgoing request: same method, body and end-to-end headers; no credentials, no
  // forwarding headers, ttyd's own Host.
  http::request<http::string_body> out{in.method(), target, 11};
  std::string up_type;
  if (AnyValueHasToken(in, http::field::connection, "upgrade")) up_type = std::string(in[http::field::upgrade]);
  const bool te_trailers = AnyValueHasToken(in, http::field::te, "trailers");
  for (const auto& f : in) out.insert(f.name_string(), f.value());
  RemoveHopByHop(out);
  for (auto f : {http::field::host, http::field::cookie, http::field::authorization}) out.erase(f);
  for (std::string_view name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.erase(name);
  out.set(http::field::host, impl->host_header);
  if (!up_type.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, up_type);
  } else {
    out.keep_alive(true);
  }
  if (te_trailers) out.set(http::field::te, "trailers");
  out.body() = in.body();
  if (!in.body().empty() || in.has_content_length()) out.prepare_payload();

  auto path = target.substr(0, target.find('?'));
  auto fail = [&](const base::Error& err) -> awaitable<void> {
    base::Logf("velmor: upstream proxy error path={}: {}", path, err);
    co_await ex.Respond(httpx::TextResponse(http::status::bad_gateway, upstreamFailureText(err, impl->unix), in.version()));
  };

  beast::flat_buffer ubuf;
  std::optional<Socket> sock;
  std::optional<http::response_parser<http::string_body>> parser;
  for (int attempt = 0;; attempt++) {
    bool reused = false;
    if (attempt == 0) {
      sock = impl->TakeIdle();
      reused = sock.has_value();
    }
    if (!sock) {
      auto dialed = co_await impl->Dial();
      if (!dialed) {
        co_await fail(dialed.error());
        co_return;
      }
      sock.emplace(std::move(*dialed));
    }
    boost::system::error_code ec;
    co_await http::async_write(*sock, out, asio::redirect_error(use_awaitable, ec));
    ubuf.clear();
    if (!ec) {
      // Skip interim answers other than 101.
      for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        parser->header_limit(1 << 20);
        if (in.method() == http::verb::head) parser->skip(true);
        co_await http::async_read_header(*sock, ubuf, *parser, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        auto status = parser->get().result_int();
        if (status >= 200 || status == 101) break;
      }
    }
    if (ec) {
      sock.reset();
      // A pooled connection that ttyd had already closed: try once more on a fresh one.
      if (reused && attempt == 0) continue;
      co_await fail(base::Error::New(fmt::format("{}: {}", impl->unix ? "unix upstream" : "tcp upstream", ec.message())));
      co_return;
    }
    break;
  }

  if (parser->get().result() == http::status::switching_protocols) {
    beast::flat_buffer cbuf;
    Socket client = ex.TakeOver(cbuf);
    http::response<http::empty_body> head{std::move(parser->get().base())};
    boost::system::error_code ec;
    co_await http::async_write(client, head, asio::redirect_error(use_awaitable, ec));
    if (!ec && ubuf.size() > 0) co_await asio::async_write(client, ubuf.data(), asio::redirect_error(use_awaitable, ec));
    if (!ec && cbuf.size() > 0) co_await asio::async_write(*sock, cbuf.data(), asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await (Pump(client, *sock) || Pump(*sock, client));
    boost::system::error_code ignored;
    client.close(ignored);
    sock->close(ignored);
    co_return;
  }

  boost::system::error_code ec;
  if (!parser->is_done()) co_await http::async_read(*sock, ubuf, *parser, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    co_await fail(base::Error::New(fmt::format("{}: {}", impl->unix ? "unix upstream" : "tcp upstream", ec.message())));
    co_return;
  }
  const bool reusable = parser->get().keep_alive() && ubuf.size() == 0;
  httpx::Response res = parser->release();
  RemoveHopByHop(res);
  res.version(in.version());
  if (in.method() != http::verb::head) res.prepare_payload();
  if (reusable) impl->PutIdle(std::move(*sock));
  co_await ex.Respond(std::move(res));
}

}  // namespace velmor::gateway
