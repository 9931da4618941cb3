// The gateway: browsers trade a one-time open ticket for a session cookie at /open, and from then
// on every request is checked (cookie plus the pushed access-control snapshot, or coord's internal
// bearer) and forwarded to ttyd. coord manages sessions and pushes the snapshot under /api/.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "audit/gateway_audit.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "base/error.h"
#include "gateway/session_backend.h"
#include "gateway/upstream_proxy.h"
#include "httpx/server.h"
#include "termproto/acl.h"
#include "token/issuer.h"

namespace velmor::gateway {

struct Config {
  std::string HostID;
  std::string UpstreamTTY;
  std::shared_ptr<const token::Issuer> Issuer;
  std::shared_ptr<SessionBackend> Sessions;
  bool SecureCookie = true;
  std::string CoordEntry;
  std::shared_ptr<audit::Trail> Audit;  // terminal WebSocket events; none when null
};

inline constexpr std::chrono::seconds kTicketReplayWindow{90};
inline constexpr std::size_t kMaxSnapshotBody = 65536;

// Single use of open-ticket ids within 90 seconds of their first use.
class jtiGuard {
 public:
  explicit jtiGuard(const base::Clock& clock) : clock_(clock) {}
  bool consume(const std::string& jti);

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> seen_;
};

class MeteredExchange;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static base::Result<std::shared_ptr<Server>> NewServer(Config cfg, const base::Clock& clock = base::Clock::System());

  // The route table; each request is counted in the gateway's metrics.
  boost::asio::awaitable<void> Serve(httpx::Exchange& ex);
  httpx::Handler Handler();

  // The snapshot in force; replaced whole by each push, so readers keep a consistent copy.
  std::shared_ptr<const termproto::ACLSnapshot> currentACL() const;
  const std::string& sessionCookieName() const;
  // Lets go of idle connections to ttyd; for the end of the process, once no I/O thread runs.
  void CloseIdleUpstreams() { proxy_.CloseIdle(); }

  Server(Config cfg, const base::Clock& clock);
  ~Server();

 private:
  struct Req;  // the parsed parts of one request
  boost::asio::awaitable<void> serveRoutes(MeteredExchange& ex);
  boost::asio::awaitable<void> handleOpen(httpx::Exchange& ex, const Req& r);
  boost::asio::awaitable<void> proxyWithAuth(httpx::Exchange& ex, const Req& r);
  // The decision behind proxyWithAuth: the target to forward to ttyd, or the answer instead
  // (logged and counted already).
  // `who` is filled for WebSocket upgrades (for the audit trail).
  std::variant<std::string, httpx::Response> routeProxy(const httpx::Request& req, const Req& r,
                                                        std::unique_ptr<audit::GatewaySessionInfo>& who);
  boost::asio::awaitable<void> requireBearer(httpx::Exchange& ex, const Req& r,
                                             boost::asio::awaitable<void> (Server::*handler)(httpx::Exchange&));
  boost::asio::awaitable<void> handleAPISessions(httpx::Exchange& ex);
  boost::asio::awaitable<void> handleAPIKill(httpx::Exchange& ex);
  boost::asio::awaitable<void> handleAPIKillOwned(httpx::Exchange& ex);
  boost::asio::awaitable<void> handleAPIKillDevice(httpx::Exchange& ex);
  boost::asio::awaitable<void> handleAPIKillDeviceOwned(httpx::Exchange& ex);
  boost::asio::awaitable<void> handleAPIACL(httpx::Exchange& ex);
  boost::asio::awaitable<void> killDevice(httpx::Exchange& ex, const std::string& vip, const std::string& deviceID,
                                          const std::string* owner);
  // Blocking backend calls, run off the I/O threads; `ctx` ends them when the client goes away.
  // The listing logs each server it could not list.
  boost::asio::awaitable<base::Result<HostListing>> listSessions(const base::Context& ctx);
  boost::asio::awaitable<base::Error> killBySocket(const base::Context& ctx, const HostWebtermSession& s);

  void logAuth(const Req& r, std::string_view outcome, std::string_view reason, std::string_view account = {},
               std::string_view jti = {});
  bool authorizeFromSnapshot(const std::string& account, const std::vector<std::string>& args, std::string& slotArg) const;
  std::string coordEntryWithReturn(const Req& r) const;

  Config cfg_;
  const base::Clock& clock_;
  std::string cookieName_;
  UpstreamProxy proxy_;
  jtiGuard guard_;
  mutable std::shared_mutex aclMu_;
  // A pushed snapshot with the terminal arguments it grants, looked up per request instead of
  // deriving every device's slot arguments again.
  struct Grants {
    termproto::ACLSnapshot snapshot;
    struct KeyHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_set<std::string, KeyHash, std::equal_to<>> allowed;  // account + '\0' + slot argument
    explicit Grants(termproto::ACLSnapshot s);
    bool Allows(std::string_view account, std::string_view arg) const;
    static std::string Key(std::string_view account, std::string_view arg);
  };
  std::shared_ptr<const Grants> grants() const;
  std::shared_ptr<const Grants> acl_ = std::make_shared<const Grants>(termproto::ACLSnapshot{});
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Pure helpers of the route table, exposed for tests.
// The token after "Bearer " in the first Authorization value; false when there is none.
bool bearerToken(const httpx::Request& req, std::string& token);
// The value of the first cookie named `name` across all Cookie headers.
bool findCookie(const httpx::Request& req, std::string_view name, std::string_view& value);
// The target ttyd gets: `path`, then `query` with its "arg" values replaced by `args`, encoded
// as UrlValues::Encode does (no '?' when nothing is left).
std::string upstreamTarget(std::string_view path, const base::UrlValues& query, const std::vector<std::string>& args);
bool isNavigation(const httpx::Request& req);
// account, slot argument, then args[1..], each of which must be a valid preset.
bool rebuildCookieArgs(const std::string& account, const std::string& slotArg, const std::vector<std::string>& args,
                       std::vector<std::string>& out);
// "name=value; Path=/; Expires=...; HttpOnly; [Secure; ]SameSite=Lax".
std::string sessionCookieLine(std::string_view name, std::string_view value, std::chrono::system_clock::time_point expires,
                              bool secure);

}  // namespace velmor::gateway
