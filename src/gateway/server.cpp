/*
 * Decides what happens to each request before it can reach ttyd. The path is decoded and matched
 * against a small route table: /open swaps a ticket for a session cookie, the /api/ entries run
 * behind a bearer check, and other paths go to routeProxy, which returns either a target for the
 * upstream proxy or a finished answer. Requests with a cookie are checked against an immutable set
 * of grants reached through a lock-guarded pointer, and their arguments are rebuilt so that the
 * account comes from the cookie, not from the query.
 */
#include "gateway/server.h"

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <cstring>

#include "base/gofmt.h"
#include "base/log.h"
#include "gateway/request_metrics.h"
#include "gateway/server_internal.h"
#include "httpx/net_error.h"
#include "metrics/metrics.h"
#include "termproto/terminal.h"

#include <boost/url.hpp>

namespace velmor::gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {

// Tells the user in Chinese that the session is invalid and the terminal must be entered again
// from the console. It is the 401 body of both refusals in routeProxy.
constexpr std::string_view kSessionInvalid = "会话无效。请回到控制台重新进入终端。";

// Percent-decoding of a path; the raw text when an escape is malformed.
std::string PathUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // The length test comes first so that the two hex reads stay in range: "%41" passes and gives
    // 4 * 16 + 1 = 65, 'A', while "%4" at the end fails. A failure returns the whole raw text,
    // dropping what was decoded so far.
    if (i + 2 >= raw.size() + 0 || hex(raw[i + 1]) < 0 || hex(raw[i + 2]) < 0) return std::string(raw);
    out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
    // Skips the two digits, so decoded output is not scanned again: "%2541" becomes "%41", not
    // "A".
    i += 2;
  }
  return out;
}

// The outgoing path: the raw path with the legacy prefix taken off the same way. `path` is the
// decoded path without the prefix, `prefix_stripped` whether the decoded path had one.
std::string StripRaw(const std::string& raw, const std::string& path, bool prefix_stripped) {
  std::string stripped = stripLegacyPrefix(raw);
  // If the prefix stood literally in the raw path, or there was none at all, the client's own
  // escapes are kept as sent.
  if (stripped != raw || !prefix_stripped) return stripped;
  // The prefix was only visible once decoded: re-escape the decoded remainder.
  std::string out;
  // The byte must be unsigned: std::isalnum is undefined for negative values, and the hex form
  // needs 0 to 255. A space becomes "%20" and '%' becomes "%25", but '/' stays plain, so a "%2F"
  // in the raw path is not restored here.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Falls back to the whole remote address when it doesn't split into host and port.
std::string ClientIP(const std::string& remote) {
  std::string host, port;
  if (httpx::SplitHostPort(remote, host, port)) return host;
  return remote;
}

httpx::Response Redirect(const httpx::Request& req, const std::string& location) {
  httpx::Response res{http::status::found, req.version()};
  res.set(http::field::location, location);
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // The location can carry query values from the request, so it is escaped before it goes into
    // the HTML: "/?a=1&b=2" is written as "/?a=1&amp;b=2". The Location header gets the unescaped
    // form.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
      }
    }
    res.body() = "<a href=\"" + escaped + "\">Found</a>.\n\n";
  }
  return res;
}

}  // namespace

metrics::CounterVec& AuthTotal() {
  static metrics::CounterVec& v = metrics::MustNewCounterVec(
      "vpn_velmor_auth_total", "velmor authorization decisions by outcome and reason.", {"outcome", "reason"});
  return v;
}

// The lookup and the insert share one lock, so of two simultaneous uses of a ticket only one
// succeeds. An id first used at second 0 is stored with 90 and refused up to and including second
// 90. A refused attempt doesn't extend the window. Each call sweeps expired entries, which bounds
// the map to recent ids.
bool jtiGuard::consume(const std::string& jti) {
  auto now = clock_.Now();
  std::lock_guard l(mu_);
  std::erase_if(seen_, [&](const auto& kv) { return kv.second < now; });
  if (seen_.count(jti) != 0) return false;
  seen_.emplace(jti, now + kTicketReplayWindow);
  return true;
}

bool bearerToken(const httpx::Request& req, std::string& token) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  std::string_view v = it->value();
  // The scheme is matched with its exact case, and "Bearer " with nothing after it counts as no
  // token. `token` is untouched on false.
  if (v.size() <= 7 || v.substr(0, 7) != "Bearer ") return false;
  token = std::string(v.substr(7));
  return true;
}

bool findCookie(const httpx::Request& req, std::string_view name, std::string_view& value) {
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // different name.
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      // Advanced before the checks below, so that their `continue` moves on to the next cookie.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      // Split at the first '=', so a value may itself contain '='. The size test keeps a lone
      // quote from being taken for a quoted value. The result is a view into the request and lives
      // only as long as its headers.
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value = v;
      return true;
    }
  }
  return false;
}

std::string upstreamTarget(std::string_view path, const base::UrlValues& query, const std::vector<std::string>& args) {
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> pairs;
  std::size_t size = path.size() + 1;
  for (const auto& [key, value] : query.Pairs()) {
    if (key == "arg") continue;
    pairs.emplace_back(key, value);
    // The 2 stands for '=' and '&', as the 5 below does for "arg=" and '&'. This only sizes the
    // buffer; escaping may still make the target longer.
    size += key.size() + value.size() + 2;
  }
  for (const auto& a : args) {
    pairs.emplace_back("arg", a);
    size += a.size() + 5;
  }
  std::string target;
  target.reserve(size);
  target.append(path).push_back('?');
  base::AppendQueryEncoding(target, pairs);
  if (target.size() == path.size() + 1) target.pop_back();  // no query at all
  return target;
}

// Tells a page load, which can follow a redirect to the console, from script calls and WebSocket
// upgrades, which get a plain 401 instead.
bool isNavigation(const httpx::Request& req) {
  if (req.method() != http::verb::get) return false;
  auto up = req.find(http::field::upgrade);
  if (up != req.end() && up->value() == "websocket") return false;
  auto acc = req.find(http::field::accept);
  return acc != req.end() && acc->value().find("text/html") != std::string_view::npos;
}

bool rebuildCookieArgs(const std::string& account, const std::string& slotArg, const std::vector<std::string>& args,
                       std::vector<std::string>& out) {
  out = {account, slotArg};
  // Starts at 1 because slotArg, the normalized form, replaces args[0]. ValidatePreset returns an
  // error, so true means invalid; `out` is then half filled and must be discarded.
  for (std::size_t i = 1; i < args.size(); i++) {
    if (termproto::ValidatePreset(args[i])) return false;
    out.push_back(args[i]);
  }
  return true;
}

std::string sessionCookieLine(std::string_view name, std::string_view value, std::chrono::system_clock::time_point expires,
                              bool secure) {
  return fmt::format("{}={}; Path=/; Expires={}; HttpOnly; {}SameSite=Lax", name, value,
                     base::HTTPTime(std::chrono::system_clock::to_time_t(expires)), secure ? "Secure; " : "");
}

// The other members read cfg_, so it must stay declared before them. Browsers accept a "__Host-"
// cookie only with Secure, Path=/ and no Domain, which is what sessionCookieLine writes when
// SecureCookie is set. The clock is held by reference and must outlive the server.
Server::Server(Config cfg, const base::Clock& clock)
    : cfg_(std::move(cfg)),
      clock_(clock),
      cookieName_(cfg_.SecureCookie ? "__Host-velmor_session" : "velmor_session"),
      proxy_(cfg_.UpstreamTTY, std::make_shared<audit::GatewayAudit>(cfg_.HostID, cfg_.Audit)),
      guard_(clock),
      pool_(std::make_unique<Pool>()) {}

// Waits for the pool's threads while the other members still exist, as those are destroyed only
// after this body.
Server::~Server() { pool_->threads.join(); }

base::Result<std::shared_ptr<Server>> Server::NewServer(Config cfg, const base::Clock& clock) {
  if (cfg.HostID.empty()) return base::Error::New("velmor: Config.HostID is required");
  if (cfg.UpstreamTTY.empty()) return base::Error::New("velmor: Config.UpstreamTTY is required");
  if (!cfg.Issuer) return base::Error::New("velmor: Config.Issuer is required");
  if (!cfg.Sessions) return base::Error::New("velmor: Config.Sessions is required");
  // Registers the family before the first decision is counted.
  AuthTotal();
  // Handler calls shared_from_this, so the server must be owned by a shared_ptr. An empty
  // CoordEntry is accepted and turns off the redirect in routeProxy.
  return std::make_shared<Server>(std::move(cfg), clock);
}

httpx::Handler Server::Handler() {
  // The handler holds a reference to the server, which keeps it alive as long as the handler
  // exists.
  return [self = shared_from_this()](httpx::Exchange& ex) { return self->Serve(ex); };
}

const std::string& Server::sessionCookieName() const { return cookieName_; }

// Expands each device into its slot arguments, 1 to kMaxSlots, when the snapshot is built, so a
// request costs one hash lookup. The set isn't changed afterwards, which lets readers use it
// without a lock.
Server::Grants::Grants(termproto::ACLSnapshot s) : snapshot(std::move(s)) {
  for (const auto& d : snapshot.Devices) {
    for (int slot = 1; slot <= termproto::kMaxSlots; slot++) {
      allowed.insert(Key(d.AccountID, termproto::DeriveTerminalSlotArg(d.VirtualIP, d.DeviceID, slot)));
    }
  }
}

bool Server::Grants::Allows(std::string_view account, std::string_view arg) const {
  std::array<char, 128> buf;  // keys are short: looked up without building a string
  // Must build the same bytes as Key. With a 20-byte account and a 60-byte argument the key takes
  // 81 bytes and fits; past 128 a string is built instead.
  if (account.size() + 1 + arg.size() > buf.size()) return allowed.contains(Key(account, arg));
  std::memcpy(buf.data(), account.data(), account.size());
  buf[account.size()] = '\0';
  std::memcpy(buf.data() + account.size() + 1, arg.data(), arg.size());
  return allowed.contains(std::string_view(buf.data(), account.size() + 1 + arg.size()));
}

std::string Server::Grants::Key(std::string_view account, std::string_view arg) {
  std::string key;
  key.reserve(account.size() + 1 + arg.size());
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.append(account).push_back('\0');
  key.append(arg);
  return key;
}

std::shared_ptr<const Server::Grants> Server::grants() const {
  // The lock covers only the pointer copy. The caller's reference keeps the old grants alive if a
  // push replaces them meanwhile.
  std::shared_lock l(aclMu_);
  return acl_;
}

std::shared_ptr<const termproto::ACLSnapshot> Server::currentACL() const {
  auto g = grants();
  // The pointer leads to the snapshot but shares ownership of the whole Grants object around it,
  // so nothing is copied.
  return std::shared_ptr<const termproto::ACLSnapshot>(g, &g->snapshot);
}

void Server::logAuth(const Req& r, std::string_view outcome, std::string_view reason, std::string_view account,
                     std::string_view jti) {
  AuthTotal().WithLabelValues({std::string(outcome), std::string(reason)}).Inc();
  // Path, account and jti go through Quote because they can hold text taken from the request or a
  // token.
  base::Logf("velmor auth: outcome={} reason={} path={} host={} acct={} jti={} ip={}", outcome, reason,
             base::Quote(r.path), cfg_.HostID, base::Quote(account), base::Quote(jti), ClientIP(*r.remote));
}

awaitable<void> Server::Serve(httpx::Exchange& ex) {
  // Lives in this coroutine's frame, so its destructor records the request after the routes have
  // finished, also when they throw.
  MeteredExchange metered(ex);
  co_await serveRoutes(metered);
}

awaitable<void> Server::serveRoutes(MeteredExchange& ex) {
  const auto& req = ex.request();
  Req r;
  std::string_view target = req.target();
  auto q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  [&r] {  // (a plain function: its temporaries stay out of this coroutine's frame)
    // Decoded before the prefix is stripped and the routes are compared, so "/%6Fpen" reaches
    // /open as well. rawPath is kept for building the forwarded path.
    const std::string decoded = PathUnescape(r.rawPath);
    r.path = stripLegacyPrefix(decoded);
    r.prefixStripped = r.path != decoded;
  }();
  r.query = base::UrlValues::Parse(r.rawQuery);
  // Points into the exchange, so a Req must not outlive it.
  r.remote = &ex.remote_addr();

  using H = awaitable<void> (Server::*)(httpx::Exchange&);
  struct Route {
    std::string_view path;
    http::verb method;
    H api;
  };
  static const Route kRoutes[] = {
      {"/open", http::verb::get, nullptr},
      {"/api/sessions", http::verb::get, &Server::handleAPISessions},
      {"/api/kill", http::verb::post, &Server::handleAPIKill},
      {"/api/kill-owned", http::verb::post, &Server::handleAPIKillOwned},
      {"/api/kill-device", http::verb::post, &Server::handleAPIKillDevice},
      {"/api/kill-device-owned", http::verb::post, &Server::handleAPIKillDeviceOwned},
      {"/api/acl", http::verb::post, &Server::handleAPIACL},
  };
  for (const auto& route : kRoutes) {
    if (r.path != route.path) continue;
    // Set before the method check, so a 405 is counted under the route's own class. Requests that
    // match no entry keep the default, kTerminal.
    ex.SetRoute(route.api == nullptr ? RouteClass::kOpen : RouteClass::kAPI);
    if (req.method() != route.method) {
      co_await ex.Respond(httpx::TextResponse(http::status::method_not_allowed, "method not allowed", req.version()));
      co_return;
    }
    if (route.api == nullptr) {
      co_await handleOpen(ex, r);
    } else {
      co_await requireBearer(ex, r, route.api);
    }
    co_return;
  }
  co_await proxyWithAuth(ex, r);
}

awaitable<void> Server::handleOpen(httpx::Exchange& ex, const Req& r) {
  const auto& req = ex.request();
  auto claims = cfg_.Issuer->VerifyVelmorOpen(r.query.Get("ticket"), cfg_.HostID);
  if (!claims) {
    logAuth(r, "deny", "bad_ticket");
    co_await ex.Respond(httpx::TextResponse(http::status::unauthorized, "unauthorized", req.version()));
    co_return;
  }
  // Minted before the ticket is consumed, so a failure here leaves the ticket usable for another
  // try. The token reaches the browser only after consume has succeeded.
  auto session = cfg_.Issuer->IssueVelmorSession(claims->Sub, cfg_.HostID, {});
  if (!session) {
    base::Logf("velmor: mint session cookie failed: {}", session.error());
    co_await ex.Respond(httpx::TextResponse(http::status::internal_server_error, "internal error", req.version()));
    co_return;
  }
  if (!guard_.consume(claims->JTI)) {
    logAuth(r, "deny", "ticket_replay", claims->Sub, std::string_view(claims->JTI).substr(0, 8));
    co_await ex.Respond(httpx::TextResponse(http::status::unauthorized, "unauthorized", req.version()));
    co_return;
  }
  base::UrlValues rest = r.query;
  // Keeps the spent ticket out of the redirect: "/open?ticket=T&arg=x" leads to "/?arg=x".
  rest.Del("ticket");
  std::string encoded = rest.Encode();
  auto res = Redirect(req, encoded.empty() ? "/" : "/?" + encoded);
  res.insert(http::field::set_cookie, sessionCookieLine(cookieName_, session->token, session->expiry, cfg_.SecureCookie));
  logAuth(r, "allow", "open", claims->Sub);
  co_await ex.Respond(std::move(res));
}

bool Server::authorizeFromSnapshot(const std::string& account, const std::vector<std::string>& args,
                                   std::string& slotArg) const {
  // The caller must pass at least one argument, as at(0) throws on an empty list. The normalized
  // form is both looked up and handed back, so what is forwarded is exactly what was authorized.
  std::string wanted = termproto::NormalizeTerminalArg(args.at(0));
  if (wanted.empty()) return false;
  // Some device of this account has `wanted` as one of its slot arguments.
  if (!grants()->Allows(account, wanted)) return false;
  slotArg = wanted;
  return true;
}

// Carries the wanted terminal and its display settings through the console's login entry.
// "?arg=S&arg=P&theme=dark" adds wtret with the normalized S, wtc_arg=P and wtc_theme=dark.
// Without a usable first argument, or if CoordEntry doesn't parse, the entry is returned as
// configured.
std::string Server::coordEntryWithReturn(const Req& r) const {
  auto args = r.query.All("arg");
  if (args.empty() || args[0].empty()) return cfg_.CoordEntry;
  std::string wanted = termproto::NormalizeTerminalArg(args[0]);
  if (wanted.empty()) return cfg_.CoordEntry;
  auto parsed = boost::urls::parse_uri_reference(cfg_.CoordEntry);
  if (!parsed) return cfg_.CoordEntry;
  boost::urls::url u(*parsed);
  base::UrlValues q = base::UrlValues::Parse(std::string(u.encoded_query()));
  q.Set("wtret", wanted);
  for (std::string name : {"theme", "fontSize", "fontFamily", "titleFixed"}) {
    if (!r.query.Has(name)) continue;
    // Removes a value the entry URL already has, so the request's values replace it; Add then
    // keeps repeated ones.
    q.Del("wtc_" + name);
    for (auto& v : r.query.All(name)) q.Add("wtc_" + name, v);
  }
  if (args.size() >= 2) {
    q.Del("wtc_arg");
    for (std::size_t i = 1; i < args.size(); i++) q.Add("wtc_arg", args[i]);
  }
  if (auto ts = r.query.Get("wtts"); !ts.empty()) q.Set("wtts", ts);
  u.set_encoded_query(q.Encode());
  return std::string(u.buffer());
}

awaitable<void> Server::proxyWithAuth(httpx::Exchange& ex, const Req& r) {
  // (Decided in a plain function, so that this coroutine's frame stays small enough for the
  // per-thread frame cache.)
  std::unique_ptr<audit::GatewaySessionInfo> who;
  auto route = routeProxy(ex.request(), r, who);
  if (auto* target = std::get_if<std::string>(&route)) {
    co_await proxy_.Forward(ex, std::move(*target), std::move(who));
  } else {
    co_await ex.Respond(std::move(std::get<httpx::Response>(route)));
  }
}

std::variant<std::string, httpx::Response> Server::routeProxy(const httpx::Request& req, const Req& r,
                                                              std::unique_ptr<audit::GatewaySessionInfo>& who) {
  const std::string outPath = StripRaw(r.rawPath, r.path, r.prefixStripped);
  // Who a WebSocket is, for its lines in the audit trail.
  auto note = [&](std::string_view auth, std::string_view account, std::string_view terminal) {
    // Leaves `who` null for plain HTTP requests.
    if (!boost::beast::iequals(req[http::field::upgrade], "websocket")) return;
    who = std::make_unique<audit::GatewaySessionInfo>(audit::GatewaySessionInfo{
        std::string(auth), std::string(account), std::string(terminal), ClientIP(*r.remote),
        std::string(req["X-Forwarded-For"]), r.path});
  };
  std::string bearer;
  const bool hasBearer = bearerToken(req, bearer);
  // The verifier returns an error, so the negation means the token is valid. Such a request keeps
  // its raw query unchanged, with no lookup in the grants. A bad bearer falls through to the
  // cookie.
  if (hasBearer && !cfg_.Issuer->VerifyVelmorInternal(bearer, cfg_.HostID)) {
    note("bearer", "", r.query.Get("arg"));
    return r.rawQuery.empty() ? outPath : outPath + "?" + r.rawQuery;
  }
  std::string_view cookie;
  const bool hasCookie = findCookie(req, cookieName_, cookie);
  if (hasCookie) {
    if (auto claims = cfg_.Issuer->VerifyVelmorSession(cookie, cfg_.HostID)) {
      const std::string& account = claims->Sub;
      auto args = r.query.All("arg");
      std::vector<std::string> rewritten;
      if (!args.empty()) {
        std::string slotArg;
        // The order matters: rebuildCookieArgs needs the slotArg that a successful authorization
        // sets.
        if (!authorizeFromSnapshot(account, args, slotArg) || !rebuildCookieArgs(account, slotArg, args, rewritten)) {
          logAuth(r, "deny", "arg_not_authorized", account);
          return httpx::TextResponse(http::status::unauthorized, kSessionInvalid, req.version());
        }
      } else {
        // With no argument there is no slot to authorize, and ttyd gets the account alone.
        rewritten = {account};
      }
      note("cookie", account, rewritten.size() > 1 ? std::string_view(rewritten[1]) : std::string_view());
      // For account u, "?arg=S&arg=P" is forwarded as arg=u, the normalized S, then P;
      // upstreamTarget drops the client's own arg values.
      return upstreamTarget(outPath, r.query, rewritten);
    }
  }
  // Only a request with no credential at all is redirected; a rejected cookie or bearer gets the
  // 401 below.
  if (!hasCookie && !hasBearer && !cfg_.CoordEntry.empty() && isNavigation(req)) {
    logAuth(r, "redirect", "no_credential");
    return Redirect(req, coordEntryWithReturn(r));
  }
  logAuth(r, "deny", hasBearer ? "bad_bearer" : hasCookie ? "bad_cookie" : "no_credential");
  return httpx::TextResponse(http::status::unauthorized, kSessionInvalid, req.version());
}

}  // namespace velmor::gateway
