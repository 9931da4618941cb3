// Construction, route table and the plain HTTP routes of the relay.
#include <fmt/format.h>

#include "audit/relay_audit.h"
#include "base/json.h"
#include "devtermproto/origin.h"
#include "relay/relay.h"

#include <boost/json/object.hpp>

namespace velmor::relay {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kNoStore = "no-store";
// 31536000 is 365 days in seconds, and browsers do not ask again in that time, so a changed asset
// needs a new file name. Sent only with assets that were found.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Content types by extension; anything else is served as bytes.
std::string_view ContentTypeFor(std::string_view name) {
  // The last dot decides, so "app.js.map" is typed by ".map". The match is exact, case included:
  // ".PNG" falls through to bytes.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// A path of the file tree: no empty, "." or ".." element and no leading or trailing slash.
bool ValidTreePath(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded URL path of the request target, taken as browsers send it: everything before the
// first "?" (a query may hold "[", "|", "{" and the like unescaped), with percent escapes decoded.
// Empty when an escape is malformed.
std::string RequestPath(const httpx::Request& req) {
  std::string_view raw = req.target();
  raw = raw.substr(0, raw.find('?'));
  std::string path;
  path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the path: in "/a%2" the escape starts at 2 and the size is 4, so
    // it is refused. A bad first digit leaves `lo` at -1 without reading the second.
    int hi = i + 2 < raw.size() ? Unhex(raw[i + 1]) : -1;
    int lo = hi >= 0 ? Unhex(raw[i + 2]) : -1;
    if (lo < 0) return {};
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding runs once, so "%252e" becomes "%2e" and
    // stays so. Path checks must therefore work on this result, not on the raw target.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

// Body for GET; for HEAD only the length it would have.
void SetBody(httpx::Response& res, const httpx::Request& req, std::string_view body) {
  // Set by hand because a HEAD answer carries no body from which the length could be taken.
  res.content_length(body.size());
  if (req.method() != http::verb::head) res.body().assign(body.data(), body.size());
}

}  // namespace

// The view points into the map's own string, so it is valid only while the tree lives. The
// transparent comparator lets the lookup run without building a string.
base::Result<std::string_view> MapFileTree::ReadFile(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return base::Error::New(fmt::format("open {}: file does not exist", name));
  return std::string_view(it->second);
}

// Call this before setting headers of the route's own. Each `set` replaces an earlier value of the
// same field.
void setPageHeaders(httpx::Response& res, const httpx::Request& req, std::string_view consoleOrigin,
                    std::string_view cacheControl) {
  std::string_view host = req[http::field::host];
  std::string assets = fmt::format("https://{}/dt/assets/", host);
  // default-src 'none' blocks whatever is not listed after it. `assets` ends in a slash, which
  // makes it match every path below it; scripts, styles, images and fonts load from there alone,
  // apart from inline styles.
  res.set("Content-Security-Policy",
          fmt::format("default-src 'none'; script-src {0}; style-src {0} 'unsafe-inline'; img-src {0}; font-src {0}; "
                      "connect-src wss://{1}/dt/ws https://{1}/dt/ping {2}/ui/admin/devterm/renew; "
                      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'",
                      assets, host, consoleOrigin));
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set(http::field::x_frame_options, "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, cacheControl);
}

bool sameOriginAsHost(std::string_view origin, std::string_view host) {
  auto o = devtermproto::NormalizeOrigin(origin);
  if (!o.ok()) return false;
  // A Host value has no scheme, so one is put in front to run both sides through the same
  // normalisation. The scheme is then cut off both again before comparing.
  auto h = devtermproto::NormalizeOrigin(fmt::format("https://{}", host));
  if (!h.ok()) return false;
  auto after = [](const std::string& s) { return std::string_view(s).substr(s.find("://") + 3); };
  return after(*o) == after(*h);
}

// `audit_` is built from `cfg_`, since `cfg` is already moved from. This relies on `cfg_` being
// declared before `audit_` in the class.
Relay::Relay(RelayConfig cfg)
    : cfg_(std::move(cfg)), audit_(std::make_unique<audit::RelayAudit>(cfg_.RelayID, cfg_.Audit, cfg_.Recorder)) {}
// Defined here, where RelayAudit is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
Relay::~Relay() = default;

// Refuses an incomplete config before a Relay exists, so the routes can use Keys and UI without
// null checks. Audit and Recorder may stay null.
base::Result<std::unique_ptr<Relay>> Relay::New(RelayConfig cfg) {
  if (cfg.RelayID.empty()) return base::Error::New("velmor: RelayConfig.RelayID is required");
  if (!cfg.Keys) return base::Error::New("velmor: RelayConfig.Keys is required");
  if (!cfg.Peers) return base::Error::New("velmor: RelayConfig.Peers is required");
  if (!cfg.Dialer) return base::Error::New("velmor: RelayConfig.Dialer is required");
  if (!cfg.UI) return base::Error::New("velmor: RelayConfig.UI is required");
  if (auto index = cfg.UI->ReadFile("index.html"); !index.ok()) {
    return base::Errorf("velmor: RelayConfig.UI has no index.html: {}", index.error());
  }
  DeclareRelayMetrics();
  if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
  using std::chrono::seconds;
  // Zero and negative durations both mean "not set" and get the default.
  if (cfg.HelloTimeout <= seconds(0)) cfg.HelloTimeout = seconds(5);
  if (cfg.PeerWait <= seconds(0)) cfg.PeerWait = seconds(5);
  if (cfg.DialTimeout <= seconds(0)) cfg.DialTimeout = seconds(10);
  if (cfg.PingInterval <= seconds(0)) cfg.PingInterval = seconds(20);
  if (cfg.CloseWait <= seconds(0)) cfg.CloseWait = seconds(5);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Relay>(new Relay(std::move(cfg)));
}

httpx::Handler Relay::Handler() {
  // The handler holds a plain pointer, so the Relay must outlive the handler and every request
  // still running in it.
  return [this](httpx::Exchange& ex) -> awaitable<void> { co_await serve(ex); };
}

namespace {

awaitable<void> notFound(httpx::Exchange& ex, std::string_view console) {
  auto res = httpx::TextResponse(http::status::not_found, "404 page not found", ex.request().version());
  setPageHeaders(res, ex.request(), console, kNoStore);
  (void)co_await ex.Respond(std::move(res));
}

// GET and HEAD pass; anything else is answered 405 here.
awaitable<bool> getOrHead(httpx::Exchange& ex, std::string_view console) {
  auto m = ex.request().method();
  if (m == http::verb::get || m == http::verb::head) co_return true;
  auto res = httpx::TextResponse(http::status::method_not_allowed, "method not allowed", ex.request().version());
  setPageHeaders(res, ex.request(), console, kNoStore);
  res.set(http::field::allow, "GET, HEAD");
  (void)co_await ex.Respond(std::move(res));
  co_return false;
}

}  // namespace

awaitable<void> Relay::serve(httpx::Exchange& ex) {
  // A malformed escape gives an empty path, which matches no route and ends as 404. The string
  // lives in this coroutine's frame, so serveAsset can keep views into it across its suspensions.
  std::string path = RequestPath(ex.request());
  if (path == "/dt/ws") {
    co_await serveWS(ex);
  } else if (path == "/dt/ping") {
    co_await servePing(ex);
  } else if (path == "/dt/") {
    co_await serveIndex(ex);
  } else if (path.starts_with("/dt/assets/")) {
    co_await serveAsset(ex, path);
  } else {
    // The temporary origin string lives until the co_await expression ends, so the view passed on
    // stays valid.
    co_await notFound(ex, cfg_.Keys->ConsoleOrigin());
  }
}

awaitable<void> Relay::serveIndex(httpx::Exchange& ex) {
  // Taken once per request, so that every header of one answer names the same origin even if the
  // key source changes meanwhile.
  std::string console = cfg_.Keys->ConsoleOrigin();
  if (!co_await getOrHead(ex, console)) co_return;
  auto index = cfg_.UI->ReadFile("index.html");
  const auto& req = ex.request();
  // New checked that the page exists, but the tree is read again for each request and may fail
  // later.
  if (!index.ok()) {
    auto res = httpx::TextResponse(http::status::internal_server_error, "internal error", req.version());
    setPageHeaders(res, req, console, kNoStore);
    (void)co_await ex.Respond(std::move(res));
    co_return;
  }
  httpx::Response res{http::status::ok, req.version()};
  setPageHeaders(res, req, console, kNoStore);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  SetBody(res, req, *index);
  (void)co_await ex.Respond(std::move(res));
}

awaitable<void> Relay::serveAsset(httpx::Exchange& ex, const std::string& path) {
  std::string console = cfg_.Keys->ConsoleOrigin();
  if (!co_await getOrHead(ex, console)) co_return;
  // For "/dt/assets/app.js", `rel` is "assets/app.js", the name in the tree, and `name` is
  // "app.js".
  std::string_view rel = std::string_view(path).substr(std::string_view("/dt/").size());
  std::string_view name = rel.substr(std::string_view("assets/").size());
  std::optional<base::Result<std::string_view>> file;
  // Assets are one level deep: a slash in `name`, also one decoded from "%2F", is refused. `file`
  // then stays empty and the tree is not asked.
  if (!name.empty() && name.find('/') == std::string_view::npos && ValidTreePath(rel)) file = cfg_.UI->ReadFile(rel);
  if (!file || !file->ok()) {
    // A refused name and a missing file get the same answer, sent with no-store so that the 404 is
    // not kept for a year.
    co_await notFound(ex, console);
    co_return;
  }
  const auto& req = ex.request();
  httpx::Response res{http::status::ok, req.version()};
  setPageHeaders(res, req, console, kImmutable);
  res.set(http::field::content_type, ContentTypeFor(name));
  SetBody(res, req, **file);
  (void)co_await ex.Respond(std::move(res));
}

awaitable<void> Relay::servePing(httpx::Exchange& ex) {
  std::string console = cfg_.Keys->ConsoleOrigin();
  if (!co_await getOrHead(ex, console)) co_return;
  const auto& req = ex.request();
  httpx::Response res{http::status::ok, req.version()};
  setPageHeaders(res, req, console, kNoStore);
  // Set whether or not the origin matches, because the answer's headers depend on it and a cache
  // must not reuse one origin's answer for another.
  res.insert(http::field::vary, "Origin");
  std::string_view origin = req[http::field::origin];
  // While the console origin is unknown no origin is allowed. A request from another origin still
  // gets the 200 and the body, but without the allow header its browser keeps the answer from the
  // calling script.
  if (!origin.empty() && !console.empty()) {
    if (auto norm = devtermproto::NormalizeOrigin(origin); norm.ok() && *norm == console) {
      res.set(http::field::access_control_allow_origin, console);
    }
  }
  res.set(http::field::content_type, "application/json");
  boost::json::object body;
  body["relay"] = cfg_.RelayID;
  body["console"] = console;
  SetBody(res, req, base::JsonEncodeLine(body));
  (void)co_await ex.Respond(std::move(res));
}

}  // namespace velmor::relay
