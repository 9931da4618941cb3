// The coordination server's HTTP handling: Beast coroutines over TLS streams, all on one thread.
#include "coord_server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <boost/url/parse.hpp>

#include <list>
#include <map>
#include <thread>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "httpx/net_error.h"
#include "httpx/thread_contexts.h"

namespace velmor::coord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Completion token of the co_await calls on network and timer operations here. Failures come back
// as an error_code in the awaited tuple instead of an exception, so a dropped connection or
// cancelled timer has to be handled by testing that first element.
constexpr auto kTup = asio::as_tuple(asio::use_awaitable);

// The verified client certificate's relay id (its common name) and serial, or empty.
struct Peer {
  // Both stay empty when no verified certificate was presented. That state is passed on as it is,
  // and Handle leaves the refusal to Authenticate.
  std::string relayID, serial;
};

// Reads the identity once the handshake is over; Serve calls it once per connection and reuses the
// result for the requests that follow.
Peer PeerOf(SSL* s) {
  Peer p;
  X509* cert = SSL_get0_peer_certificate(s);
  // The null test has to be there: OpenSSL also reports X509_V_OK when the peer sent no
  // certificate at all, so the verify result alone proves nothing.
  if (cert == nullptr || SSL_get_verify_result(s) != X509_V_OK) return p;
  // Zero-filled, so a subject without a common name gives an empty relay id. The buffer holds up
  // to 255 characters plus the terminator.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  p.relayID = cn;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    // BN_bn2hex prints upper-case digits, two per byte, so serial 0x1AF becomes "01AF" and then
    // "01af" after the loop below. The string is OpenSSL's allocation and must be released with
    // OPENSSL_free, after it has been copied into p.serial.
    char* hex = BN_bn2hex(bn);
    p.serial = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    for (char& c : p.serial) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return p;
}

Response JsonResponse(const Request& req, const Answer& a) {
  Response res{static_cast<http::status>(a.status), req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = a.body;
  return res;
}

Response TextResponse(const Request& req, http::status st, std::string_view text) {
  Response res{st, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

// Walks the Cookie headers and their "; "-separated pairs and returns the first value whose name
// matches exactly, or an empty string. In "a=1; b=2", asking for "b" skips the first pair, strips
// the space and returns "2".
std::string CookieValue(const Request& req, std::string_view name) {
  auto range = req.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      // Testing for '=' right after the name keeps a longer cookie name with the same prefix from
      // matching. The strict size comparison makes the index valid.
      if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
        return std::string(part.substr(name.size() + 1));
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return {};
}

// Loads chain and key from PEM held in memory. The first failure is the one reported, since the
// key is not tried after a bad chain.
base::Error LoadServerCert(ssl::context& ctx, const CertKey& ck) {
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(ck.certPEM), ec);
  if (!ec) ctx.use_private_key(asio::buffer(ck.keyPEM), ssl::context::pem, ec);
  if (ec) return base::Error::New("coord: server certificate: " + ec.message());
  return {};
}

// ACCOUNT is a placeholder that Handle replaces by searching for the word. It must stay in the
// text, ahead of other uses of the same word, because a failed search would make the replace
// throw.
const char kDevtermPage[] = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>设备终端</title></head>
<body><h1>设备终端</h1><p id="who">ACCOUNT</p><p>从设备列表选择设备与终端槽位打开终端。</p></body></html>
)";

}  // namespace

struct CoordServer::Impl {
  std::shared_ptr<CoordState> state;
  ServerConfig cfg;
  // Points at timers that live in WaitChange's coroutine frames; the list does not own them. It is
  // declared before ioc because destroying ioc destroys suspended frames, whose cleanup still
  // removes entries from this list.
  std::list<asio::steady_timer*> waiters;  // long polls; touched only on the server thread
  ssl::context apiTLS{ssl::context::tls_server};
  ssl::context consoleTLS{ssl::context::tls_server};
  asio::io_context ioc{1};  // after what its pending coroutines refer to
  // Declared after ioc so they are destroyed before it. console stays null when no console address
  // is configured.
  std::unique_ptr<tcp::acceptor> api, console;
  std::string apiAddr, consoleAddr;
  // Joinable only after a successful Start, which is how Stop tells whether there is something to
  // stop.
  std::thread thread;

  asio::awaitable<void> Accept(tcp::acceptor& acc, ssl::context& tls, bool relayAPI);
  asio::awaitable<void> Serve(tcp::socket sock, ssl::context& tls, bool relayAPI);
  asio::awaitable<Response> Handle(const Request& req, const Peer& peer, bool relayAPI);
  asio::awaitable<void> WaitChange(const std::string& since);
  asio::awaitable<Response> Admin(const Request& req, std::string_view path);
  asio::awaitable<std::pair<int, std::string>> CallGateway(std::string gateway, std::string hostID, std::string path,
                                                           std::string body);
  asio::awaitable<void> RepushSnapshots();
  // Snapshots to keep gateways in step with: (gateway URL, host id) -> snapshot JSON.
  std::map<std::pair<std::string, std::string>, std::string> snapshots;
  Response ConsoleRenew(const Request& req);
  bool AdminAuthorized(const Request& req) const;
};

// One such loop runs per listener. Sessions are spawned detached, so a slow client does not hold
// up the next accept. acc and tls are references to Impl members, which outlive the coroutine.
asio::awaitable<void> CoordServer::Impl::Accept(tcp::acceptor& acc, ssl::context& tls, bool relayAPI) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTup);
    if (ec) {
      // An aborted accept or a closed acceptor ends the loop; after other errors it goes back to
      // accepting.
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      continue;
    }
    asio::co_spawn(ioc, Serve(std::move(sock), tls, relayAPI), asio::detached);
  }
}

// Carries one connection from handshake to shutdown, answering its requests one after another.
// Each phase sets its own deadline on the TCP layer beneath TLS, and an expired deadline shows up
// as an error of the pending operation.
asio::awaitable<void> CoordServer::Impl::Serve(tcp::socket sock, ssl::context& tls, bool relayAPI) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), tls);
  stream.next_layer().expires_after(std::chrono::seconds(10));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTup);
  if (hec) co_return;
  // On the console listener the peer stays empty, as no client certificate is requested there.
  // Only the identity is kept for the connection: Handle calls Authenticate again per request, so
  // a changed verdict takes effect on an open connection.
  Peer peer = relayAPI ? PeerOf(stream.native_handle()) : Peer{};
  // Lives outside the loop because a read may take in bytes of the next pipelined request, which
  // the next round must still find.
  beast::flat_buffer buf;
  for (;;) {
    // Covers both the idle wait on a kept-alive connection and the arrival of the whole request.
    stream.next_layer().expires_after(std::chrono::seconds(60));
    // A Beast parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    // 1 MiB. A larger body makes the read fail, and the connection is then closed without an HTTP
    // answer.
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTup);
    (void)rn;
    if (rec) break;
    // Handling may be a long poll that outlasts any read deadline, so the timer is off until the
    // answer is ready to be written.
    stream.next_layer().expires_never();
    Request req = parser.release();
    Response res = co_await Handle(req, peer, relayAPI);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the handler has filled it.
    res.prepare_payload();
    stream.next_layer().expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, kTup);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  // Bounds the TLS close exchange, so a client that never answers it cannot hold the connection
  // open. The result is ignored because the stream is dropped either way.
  stream.next_layer().expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTup);
}

// Returns once the state's version differs from `since` or the hold time has passed. A `since`
// that is already out of date returns at once. The caller builds its answer afterwards, so it does
// not need to know which of the two happened.
asio::awaitable<void> CoordServer::Impl::WaitChange(const std::string& since) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::duration_cast<asio::steady_timer::duration>(cfg.longPollHold));
  waiters.push_back(&t);
  // Removes the timer however the coroutine ends, including when its frame is destroyed while
  // suspended. Without it the change callback would cancel through a dangling pointer.
  struct Unlist {
    std::list<asio::steady_timer*>& l;
    asio::steady_timer* t;
    ~Unlist() { l.remove(t); }
  } unlist{waiters, &t};
  // A cancelled wait only means that something may have changed, so the version is compared again.
  // Cancelling leaves the expiry as it was: with a 30 s hold, a wake-up after 10 s that finds the
  // same version waits the remaining 20 s, not another 30.
  while (state->Version() == since) {
    auto [ec] = co_await t.async_wait(kTup);
    if (!ec) break;  // held long enough: answer the unchanged list
  }
}

// An empty configured token turns admin access off instead of matching an empty bearer. The scheme
// is compared case-sensitively, and the token in constant time so that timing does not show how
// much of it matched.
bool CoordServer::Impl::AdminAuthorized(const Request& req) const {
  if (cfg.adminToken.empty()) return false;
  std::string_view auth = req[http::field::authorization];
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.substr(0, kBearer.size()) != kBearer) return false;
  return crypto::ConstantTimeEqual(auth.substr(kBearer.size()), cfg.adminToken);
}

// Routes one request. The views below point into req, which Serve keeps alive until the awaited
// answer is back, so they stay valid across the suspensions here.
asio::awaitable<Response> CoordServer::Impl::Handle(const Request& req, const Peer& peer, bool relayAPI) {
  std::string_view target = req.target();
  // "/v1/term-relay/peers?since=7" splits into that path and the query "since=7". Without a '?',
  // find gives npos, path is the whole target and query is empty.
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view{};
  const auto method = req.method();

  if (relayAPI && path.starts_with("/v1/")) {
    // Must stay ahead of the Authenticate check: a relay that is enrolling has no certificate yet.
    if (path == "/v1/term-relay/enroll" && method == http::verb::post) co_return JsonResponse(req, state->Enroll(req.body()));
    // Open to two kinds of caller, the admin bearer or an authenticated relay, which is why it
    // does its own check before the common one.
    if (path == "/v1/derp/regions" && method == http::verb::get) {
      if (!AdminAuthorized(req)) {
        if (auto refused = state->Authenticate(peer.relayID, peer.serial)) co_return JsonResponse(req, *refused);
      }
      co_return JsonResponse(req, state->Regions());
    }
    // Authenticate yields an answer only when it refuses. The calls below rely on having passed
    // this point and use peer.relayID as the caller's identity.
    if (auto refused = state->Authenticate(peer.relayID, peer.serial)) co_return JsonResponse(req, *refused);
    if (path == "/v1/term-relay/peers" && method == http::verb::get) {
      std::string since = base::UrlValues::Parse(query).Get("since");
      // Without `since` the list is returned immediately, which serves a first fetch. With it, the
      // list is read after the wait and so reflects the change that ended it.
      if (!since.empty()) co_await WaitChange(since);
      co_return JsonResponse(req, state->Peers(peer.relayID));
    }
    if (path == "/v1/term-relay/renew-cert" && method == http::verb::post) {
      co_return JsonResponse(req, state->RenewCert(peer.relayID));
    }
    co_return JsonResponse(req, Answer::Error(404, "not_found", "no such call"));
  }
  // From here on relayAPI no longer matters: these routes are served on both listeners, whereas
  // /v1/ paths on the console listener end in the 404 at the bottom.
  if (path.starts_with("/admin/")) {
    if (!AdminAuthorized(req)) co_return JsonResponse(req, Answer::Error(401, "unauthorized", "admin bearer required"));
    co_return co_await Admin(req, path);
  }
  if (path == "/ui/admin/devterm/renew") co_return ConsoleRenew(req);
  if (path == "/ui/admin/devterm/launch" && method == http::verb::get) {
    // Exchanges the code for an account and a target URL, then opens a console session and
    // redirects. The browser thus arrives at the terminal page already holding the cookie that
    // ConsoleRenew looks for.
    auto launch = state->TakeLaunchCode(base::UrlValues::Parse(query).Get("c"));
    if (!launch) co_return TextResponse(req, http::status::not_found, "unknown or used launch code");
    Response res{http::status::see_other, req.version()};
    // SameSite=None lets the browser attach the cookie to the renew call that the relay's page
    // makes from another origin. Browsers accept that setting only together with Secure.
    res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=None", kConsoleCookie,
                                                 state->NewConsoleSession(launch->first)));
    res.set(http::field::location, launch->second);
    res.set(http::field::cache_control, "no-store");
    co_return res;
  }
  if (path == "/ui/admin/devterm" && method == http::verb::get) {
    std::string account = state->ConsoleAccount(CookieValue(req, kConsoleCookie));
    std::string page = kDevtermPage;
    std::string who = account.empty() ? "未登录" : "账户: " + account;
    std::string escaped;
    // The name is inserted as element text, where '<' and '&' are the characters that could start
    // markup. Moving ACCOUNT into an attribute would call for quotes to be escaped as well.
    for (char c : who) escaped += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
    page.replace(page.find("ACCOUNT"), 7, escaped);
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(page);
    co_return res;
  }
  co_return TextResponse(req, http::status::not_found, "404 page not found");
}

// Renews a terminal for the relay's page, called cross-origin with the console cookie. Checks run
// in order: method, origin, marker header, console session; only then does the request body reach
// the state.
Response CoordServer::Impl::ConsoleRenew(const Request& req) {
  std::string origin(req[http::field::origin]);
  const std::string& allowed = state->options().relayPageOrigin;
  // The non-empty test keeps a request without Origin from matching an unset relayPageOrigin.
  bool originOK = !origin.empty() && origin == allowed;
  // Wraps refusals as well as successes, since a browser hides the status and body from the page's
  // script when these headers are missing. Credentialed calls need the exact origin echoed, as "*"
  // is not accepted for them; Vary keeps caches from reusing an answer for another origin.
  auto withCors = [&](Response res) {
    if (originOK) {
      res.set(http::field::access_control_allow_origin, origin);
      res.set(http::field::access_control_allow_credentials, "true");
    }
    res.set(http::field::vary, "Origin");
    res.set(http::field::cache_control, "no-store");
    return res;
  };
  // The custom header and JSON content type make browsers send this preflight before the POST. It
  // carries no cookie, so it has to be answered before the session check.
  if (req.method() == http::verb::options) {
    if (!originOK) return withCors(TextResponse(req, http::status::forbidden, "origin not allowed"));
    Response res{http::status::no_content, req.version()};
    res.set(http::field::access_control_allow_methods, "POST");
    res.set(http::field::access_control_allow_headers, "Content-Type, X-Devterm-Renew");
    res.set(http::field::access_control_max_age, "600");
    return withCors(std::move(res));
  }
  if (req.method() != http::verb::post) return withCors(TextResponse(req, http::status::method_not_allowed, "POST only"));
  // A cross-site form cannot set this header: it marks the call as the relay page's own.
  if (!origin.empty() && !originOK) return withCors(JsonResponse(req, Answer::Error(403, "origin", "origin not allowed")));
  if (req["X-Devterm-Renew"] != "1") return withCors(JsonResponse(req, Answer::Error(400, "bad_request", "X-Devterm-Renew missing")));
  std::string account = state->ConsoleAccount(CookieValue(req, kConsoleCookie));
  if (account.empty()) return withCors(JsonResponse(req, Answer::Error(401, "login_required", "console login expired")));
  return withCors(JsonResponse(req, state->RenewDevterm(account, req.body())));
}

// Posts one JSON body to a gateway and returns its status and answer. Status 0 means no HTTP
// answer was obtained, and the string then holds the reason. Arguments are taken by value so that
// they live in the coroutine's own frame.
asio::awaitable<std::pair<int, std::string>> CoordServer::Impl::CallGateway(std::string gateway, std::string hostID,
                                                                              std::string path, std::string body) {
  auto bearer = state->MintGatewayBearer(hostID);
  if (!bearer) co_return std::pair{0, bearer.error().Message()};
  auto u = boost::urls::parse_uri(gateway);
  if (!u || u->scheme() != "http" || u->encoded_host().empty()) co_return std::pair{0, std::string("gateway must be http://host:port")};
  std::string host(u->encoded_host());
  // The resolver wants an IPv6 address without brackets: "[::1]" becomes "::1". The Host header
  // below is built from the URL again and keeps them.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTup);
  if (rec) co_return std::pair{0, rec.message()};
  beast::tcp_stream stream(ex);
  // Set once and not renewed, so the 10 s cover connect, write and read together. Name resolution
  // happens before it.
  stream.expires_after(std::chrono::seconds(10));
  auto [cec, ep] = co_await stream.async_connect(results, kTup);
  (void)ep;
  if (cec) co_return std::pair{0, cec.message()};
  Request req{http::verb::post, path, 11};
  req.set(http::field::host, std::string(u->encoded_host_and_port()));
  req.set(http::field::authorization, "Bearer " + *bearer);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, kTup);
  (void)wn;
  if (wec) co_return std::pair{0, wec.message()};
  beast::flat_buffer buf;
  Response res;
  auto [rec2, rn] = co_await http::async_read(stream, buf, res, kTup);
  (void)rn;
  if (rec2) co_return std::pair{0, rec2.message()};
  co_return std::pair{static_cast<int>(res.result_int()), res.body()};
}

// A gateway forgets its snapshot when it restarts; pushing the last one again every 30 s brings
// it back without anyone noticing the restart.
asio::awaitable<void> CoordServer::Impl::RepushSnapshots() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(30));
    auto [ec] = co_await t.async_wait(kTup);
    if (ec) co_return;
    // Iterates over a copy because CallGateway suspends, and an admin call running meanwhile may
    // insert into the map or replace an entry.
    auto copy = snapshots;
    for (const auto& [key, snapshot] : copy) {
      auto [status, body] = co_await CallGateway(key.first, key.second, "/api/acl", snapshot);
      // A failure is only logged. The entry stays in the map, so the next round tries it again.
      if (status != 200) base::Logf("velmor-coord: acl push to {} failed: {} {}", key.first, status, body);
    }
  }
}

// Handles the /admin/ calls; Handle has already checked the bearer. Path and method are matched
// together, so a known path with the wrong method also ends in the final 404.
asio::awaitable<Response> CoordServer::Impl::Admin(const Request& req, std::string_view path) {
  json::object in;
  // A missing body leaves `in` an empty object, so calls without parameters need not send one.
  // Anything else that is not a JSON object is refused before a call is looked at.
  if (!req.body().empty()) {
    auto v = base::JsonParseFirst(req.body());
    if (!v || !v->is_object()) co_return JsonResponse(req, Answer::Error(400, "bad_request", "body must be a JSON object"));
    in = v->get_object();
  }
  auto str = [&](std::string_view k) { return base::JsonString(in, k); };
  const bool post = req.method() == http::verb::post;
  if (path == "/admin/relays" && req.method() == http::verb::get) {
    json::array list;
    for (const auto& r : state->Relays()) {
      list.push_back(json::object{{"relayId", r.id},
                                  {"publicKey", r.wgPublicKey},
                                  {"virtualIP", r.vip},
                                  {"homeRegionID", r.homeRegion},
                                  {"staticEndpoint", r.staticEndpoint}});
    }
    co_return JsonResponse(req, Answer::Json(list));
  }
  if (path == "/admin/devterm-keys.txt" && req.method() == http::verb::get) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = state->DevtermKeysText();
    co_return res;
  }
  if (path == "/admin/join-token" && post) co_return JsonResponse(req, Answer::Json(json::object{{"token", state->NewJoinToken()}}));
  if (path == "/admin/devices" && post) {
    termnet::TermRelayPeer d;
    if (auto err = termnet::FromJson(in, d); err || d.DeviceID.empty()) {
      co_return JsonResponse(req, Answer::Error(400, "bad_request", "device record needs deviceId"));
    }
    (void)state->UpsertDevice(d);
    // This is the same version that WaitChange compares with a relay's `since`.
    co_return JsonResponse(req, Answer::Json(json::object{{"version", state->Version()}}));
  }
  if (path.starts_with("/admin/devices/") && req.method() == http::verb::delete_) {
    // 15 is the length of "/admin/devices/", so "/admin/devices/d1" gives "d1".
    bool removed = state->RemoveDevice(std::string(path.substr(15)));
    co_return JsonResponse(req, removed ? Answer::Json(json::object{{"version", state->Version()}})
                                     : Answer::Error(404, "not_found", "no such device"));
  }
  if (path.starts_with("/admin/relays/") && path.ends_with("/disable") && post) {
    // Cuts the 14 characters of "/admin/relays/" and the 8 of "/disable": for
    // "/admin/relays/r1/disable", 24 - 14 - 8 leaves the 2 characters "r1".
    std::string id(path.substr(14, path.size() - 14 - 8));
    co_return JsonResponse(req, state->DisableRelay(id) ? Answer::Json(json::object{{"disabled", id}})
                                                     : Answer::Error(404, "not_found", "no such relay"));
  }
  if (path == "/admin/devterm-keys/rotate" && post) {
    state->RotateDevtermKeys();
    co_return JsonResponse(req, Answer::Json(json::object{{"version", state->Version()}}));
  }
  if (path == "/admin/console-origin" && post) {
    state->SetConsoleOrigin(str("origin"));
    co_return JsonResponse(req, Answer::Json(json::object{{"version", state->Version()}}));
  }
  if (path == "/admin/standby" && post) {
    auto it = in.find("standby");
    // A missing or non-boolean value counts as false, so an empty body switches standby off.
    state->SetStandby(it != in.end() && it->value().is_bool() && it->value().get_bool());
    co_return JsonResponse(req, Answer::Json(json::object{}));
  }
  if (path == "/admin/devterm/open" && post) {
    DevtermOpen o;
    o.relayId = str("relayId");
    o.deviceId = str("deviceId");
    o.viewer = str("viewer");
    o.owner = str("owner");
    o.role = base::JsonString(in, "role", "owner");
    o.share = str("share");
    o.user = str("user");
    o.deviceName = str("deviceName");
    o.relayName = str("relayName");
    o.remark = str("remark");
    // slot and pick are taken only when they have the expected JSON type; otherwise DevtermOpen's
    // own defaults remain, without an error.
    if (auto it = in.find("slot"); it != in.end() && it->value().is_int64()) o.slot = int(it->value().get_int64());
    if (auto it = in.find("pick"); it != in.end() && it->value().is_bool()) o.pick = it->value().get_bool();
    if (o.viewer.empty()) co_return JsonResponse(req, Answer::Error(400, "bad_request", "viewer required"));
    auto minted = state->MintDevterm(o);
    if (!minted) co_return JsonResponse(req, Answer::Error(404, "not_found", minted.error().Message()));
    // The tickets go into the fragment, which browsers do not send to the server, so they stay out
    // of the relay's request line. Escaping keeps characters of a ticket from being read as
    // separators.
    std::string url = state->options().relayPageBase + "/dt/#t=" + base::QueryEscape(minted->first) +
                      "&r=" + base::QueryEscape(minted->second);
    // Leads to the same page by way of the console: the launch route first creates a session
    // cookie for the viewer, then redirects to url. Opening url directly skips that cookie.
    std::string launch = state->options().consoleOrigin + "/ui/admin/devterm/launch?c=" + state->NewLaunchCode(o.viewer, url);
    co_return JsonResponse(req, Answer::Json(json::object{
                                 {"open", minted->first}, {"renew", minted->second}, {"url", url}, {"launch", launch}}));
  }
  if (path == "/admin/console-session" && post) {
    co_return JsonResponse(req, Answer::Json(json::object{{"cookie", std::string(kConsoleCookie) + "=" +
                                                                      state->NewConsoleSession(str("account"))}}));
  }
  if (path == "/admin/gateway/open" && post) {
    std::vector<std::string> args;
    if (auto it = in.find("args"); it != in.end() && it->value().is_array()) {
      for (const auto& a : it->value().get_array()) {
        // Entries that are not strings are dropped here, before minting, so the ticket and the
        // URL's arg parameters are built from the same list.
        if (a.is_string()) args.emplace_back(a.get_string());
      }
    }
    auto ticket = state->MintGatewayOpen(str("host"), str("account"), args);
    if (!ticket) co_return JsonResponse(req, Answer::Error(409, "no_secret", ticket.error().Message()));
    base::UrlValues q;
    q.Add("ticket", *ticket);
    for (const auto& a : args) q.Add("arg", a);
    co_return JsonResponse(req, Answer::Json(json::object{{"ticket", *ticket}, {"url", str("gateway") + "/open?" + q.Encode()}}));
  }
  if (path == "/admin/gateway/bearer" && post) {
    auto bearer = state->MintGatewayBearer(str("host"));
    if (!bearer) co_return JsonResponse(req, Answer::Error(409, "no_secret", bearer.error().Message()));
    co_return JsonResponse(req, Answer::Json(json::object{{"token", *bearer}}));
  }
  if ((path == "/admin/gateway/call" || path == "/admin/gateway/acl") && post) {
    std::string gw = str("gateway"), host = str("host");
    std::string callPath = path == "/admin/gateway/acl" ? "/api/acl" : str("path");
    auto it = in.find(path == "/admin/gateway/acl" ? "snapshot" : "body");
    // A request without the field still sends a valid JSON document, the empty object.
    std::string payload = it == in.end() ? "{}" : base::JsonEncode(it->value());
    // Stored before the push, so a gateway that is down right now gets the snapshot from
    // RepushSnapshots later. There is one entry per gateway and host, and a newer snapshot
    // replaces the older. The map is in memory only.
    if (path == "/admin/gateway/acl") snapshots[{gw, host}] = payload;
    auto [status, answer] = co_await CallGateway(gw, host, callPath, payload);
    // The gateway's own status travels inside the body: a 403 from it arrives as HTTP 200 with
    // "status": 403. Only status 0, no answer at all, becomes a 502.
    co_return JsonResponse(req, Answer::Json(json::object{{"status", status}, {"body", answer}}, status == 0 ? 502 : 200));
  }
  co_return JsonResponse(req, Answer::Error(404, "not_found", "no such admin call"));
}

CoordServer::CoordServer(std::shared_ptr<CoordState> state, ServerConfig cfg) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  impl_->cfg = std::move(cfg);
}

CoordServer::~CoordServer() { Stop(); }

// Prepares TLS, binds the listeners, queues the coroutines and starts the thread last, so nothing
// runs before setup is complete. An error return leaves no thread behind, and Stop then does
// nothing.
base::Error CoordServer::Start() {
  Impl& im = *impl_;
  for (auto* ctx : {&im.apiTLS, &im.consoleTLS}) {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (auto err = LoadServerCert(*ctx, im.cfg.serverCert)) return err;
  }
  // Relays prove who they are with a certificate of our CA; enrolment comes without one.
  X509_STORE* store = SSL_CTX_get_cert_store(im.apiTLS.native_handle());
  {
    const std::string& pem = im.state->CA().certPEM;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (ca == nullptr) return base::Error::New("coord: CA certificate unreadable");
    // The store takes its own reference, so the local one is released right after.
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
  }
  // SSL_VERIFY_PEER without the fail-if-absent flag: a certificate that does not verify ends the
  // handshake, but a client with none gets through, as enrolment needs. Refusing such clients
  // elsewhere is up to Authenticate.
  SSL_CTX_set_verify(im.apiTLS.native_handle(), SSL_VERIFY_PEER, nullptr);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(im.state->CA().certPEM.data(), int(im.state->CA().certPEM.size())), BIO_free);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      X509_free(ca);
    }
    // Sends the CA's name with the certificate request, so clients holding several certificates
    // can pick the matching one. The context takes ownership of names, so it is not freed here.
    SSL_CTX_set_client_CA_list(im.apiTLS.native_handle(), names);
  }

  // Opens one listener and reports the address it really got. Each step runs only if the previous
  // one succeeded, so ec keeps the first failure.
  auto bind = [&](const std::string& addr, std::unique_ptr<tcp::acceptor>& acc, std::string& bound) -> base::Error {
    auto ep = httpx::ResolveListenAddr(addr);
    if (!ep) return ep.error();
    boost::system::error_code ec;
    acc = std::make_unique<tcp::acceptor>(im.ioc);
    acc->open(ep->protocol(), ec);
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(*ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error::New(fmt::format("listen tcp {}: {}", addr, httpx::ErrnoText(ec)));
    // Read back from the socket because port 0 in the configuration lets the system choose one.
    // IPv6 addresses get brackets, as in "[::1]:8443", to keep the port separable.
    auto local = acc->local_endpoint();
    bound = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                    : fmt::format("{}:{}", local.address().to_string(), local.port());
    return {};
  };
  if (auto err = bind(im.cfg.listen, im.api, im.apiAddr)) return err;
  if (!im.cfg.consoleListen.empty()) {
    if (auto err = bind(im.cfg.consoleListen, im.console, im.consoleAddr)) return err;
  }
  im.state->SetOnChange([this] {
    // Posting moves the work to the server thread, the only one allowed to touch waiters and their
    // timers. cancel() only queues the waiting coroutines' completions, so none of them removes
    // itself from the list during this loop.
    asio::post(impl_->ioc, [this] {
      for (auto* t : impl_->waiters) t->cancel();
    });
  });
  asio::co_spawn(im.ioc, im.Accept(*im.api, im.apiTLS, true), asio::detached);
  if (im.console) asio::co_spawn(im.ioc, im.Accept(*im.console, im.consoleTLS, false), asio::detached);
  asio::co_spawn(im.ioc, im.RepushSnapshots(), asio::detached);
  im.thread = std::thread([this] { httpx::RunContext(impl_->ioc); });
  return {};
}

std::string CoordServer::Addr() const { return impl_->apiAddr; }
std::string CoordServer::ConsoleAddr() const { return impl_->consoleAddr; }

// Harmless to repeat, and called by the destructor. The callback is cleared first because the
// state is shared and may outlive this server, while the callback refers to impl_. Suspended
// coroutines are not resumed by stop(); their frames go when ioc is destroyed.
void CoordServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->state->SetOnChange(nullptr);
  impl_->ioc.stop();
  impl_->thread.join();
}

}  // namespace velmor::coord
