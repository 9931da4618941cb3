// The management API coord calls with its internal bearer: list and kill sessions, push the
// access-control snapshot.
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <functional>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "gateway/api_codec.h"
#include "gateway/server.h"
#include "gateway/server_internal.h"
#include "termproto/terminal.h"

namespace velmor::gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kOwnerAck = R"({"ok":true,"scope":"owner"})";
constexpr std::string_view kSnapshotAck = R"({"ok":true})";

httpx::Response JsonResponse(const httpx::Request& req, std::string body) {
  httpx::Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

httpx::Response Text(const httpx::Request& req, http::status s, std::string_view text) {
  return httpx::TextResponse(s, text, req.version());
}

template <class R>
awaitable<std::optional<R>> RunBlocking(std::function<R()> f) {
  co_return std::optional<R>(f());
}

// Runs `f` on the blocking pool and resumes on the caller's executor. (A plain coroutine taking
// the function by value: capturing lambda coroutines are fragile with GCC 12.)
template <class R>
awaitable<R> OffThread(asio::thread_pool& pool, std::function<R()> f) {
  auto out = co_await asio::co_spawn(pool.get_executor(), RunBlocking<R>(std::move(f)), use_awaitable);
  co_return std::move(*out);
}

}  // namespace

awaitable<base::Result<std::vector<HostWebtermSession>>> Server::listSessions(const base::Context& ctx) {
  auto backend = cfg_.Sessions;
  std::function<base::Result<std::vector<HostWebtermSession>>()> f = [backend, ctx] {
    return backend->ListAllHostSessions(ctx);
  };
  co_return co_await OffThread(pool_->threads, std::move(f));
}

awaitable<base::Error> Server::killBySocket(const base::Context& ctx, const HostWebtermSession& s) {
  auto backend = cfg_.Sessions;
  std::function<base::Error()> f = [backend, ctx, s] {
    return backend->KillBySocket(ctx, s.SocketPath, s.OwnerUID, s.OwnerGID, s.Name);
  };
  co_return co_await OffThread(pool_->threads, std::move(f));
}

awaitable<void> Server::requireBearer(httpx::Exchange& ex, const Req& r, awaitable<void> (Server::*handler)(httpx::Exchange&)) {
  std::string bearer;
  if (!bearerToken(ex.request(), bearer)) {
    logAuth(r, "deny", "no_bearer");
    co_await ex.Respond(Text(ex.request(), http::status::unauthorized, "unauthorized"));
    co_return;
  }
  if (cfg_.Issuer->VerifyVelmorInternal(bearer, cfg_.HostID)) {
    logAuth(r, "deny", "bad_bearer");
    co_await ex.Respond(Text(ex.request(), http::status::unauthorized, "unauthorized"));
    co_return;
  }
  // The body is read only now, for a caller with a bearer. Every call decodes one small JSON value
  // from the start of its body: no more than a snapshot's limit is read.
  if (co_await ex.ReadBodyPrefix(kMaxSnapshotBody)) {
    if (!ex.responded()) {
      const bool acl = handler == &Server::handleAPIACL;
      co_await ex.Respond(Text(ex.request(), http::status::bad_request, acl ? "bad snapshot" : "bad request"));
    }
    co_return;
  }
  co_await (this->*handler)(ex);
}

awaitable<void> Server::handleAPISessions(httpx::Exchange& ex) {
  auto sessions = co_await listSessions(ex.Context());
  if (!sessions) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  json::array arr;
  for (const auto& s : *sessions) {
    json::object o;
    o["Name"] = s.Name;
    o["Attached"] = s.Attached;
    o["IdleSeconds"] = s.IdleSeconds;
    o["OwnerUser"] = s.OwnerUser;
    o["OwnerUID"] = s.OwnerUID;
    o["OwnerGID"] = s.OwnerGID;
    o["CreatedUnix"] = s.CreatedUnix;
    o["Origin"] = s.Origin;
    arr.push_back(std::move(o));
  }
  if (auto err = co_await ex.Respond(JsonResponse(ex.request(), base::JsonEncodeLine(arr)))) {
    base::Logf("velmor: encode /api/sessions response: {}", err);
  }
}

awaitable<void> Server::handleAPIKill(httpx::Exchange& ex) {
  auto body = DecodeKillRequest(ex.request().body());
  if (!body || body->Session.empty() || !termproto::ValidSessionName(body->Session)) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad request"));
    co_return;
  }
  const base::Context& ctx = ex.Context();
  auto sessions = co_await listSessions(ctx);
  if (!sessions) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  for (const auto& s : *sessions) {
    if (s.Name != body->Session) continue;
    if (auto err = co_await killBySocket(ctx, s)) base::Logf("velmor: kill {} failed: {}", base::Quote(body->Session), err);
    break;
  }
  co_await ex.Respond(httpx::Response{http::status::ok, ex.request().version()});
}

awaitable<void> Server::handleAPIKillOwned(httpx::Exchange& ex) {
  auto body = DecodeKillOwnedRequest(ex.request().body());
  if (!body || body->Session.empty() || body->OwnerUser.empty() || !termproto::ValidSessionName(body->Session)) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad request"));
    co_return;
  }
  const base::Context& ctx = ex.Context();
  auto sessions = co_await listSessions(ctx);
  if (!sessions) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  for (const auto& s : *sessions) {
    if (s.Name != body->Session || s.OwnerUser != body->OwnerUser) continue;
    if (auto err = co_await killBySocket(ctx, s)) {
      base::Logf("velmor: kill-owned {} owner {} failed: {}", base::Quote(body->Session), body->OwnerUser, err);
    }
  }
  co_await ex.Respond(JsonResponse(ex.request(), std::string(kOwnerAck)));
}

awaitable<void> Server::killDevice(httpx::Exchange& ex, const std::string& vip, const std::string& deviceID,
                                   const std::string* owner) {
  const base::Context& ctx = ex.Context();
  auto sessions = co_await listSessions(ctx);
  if (!sessions) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  for (int slot = 1; slot <= termproto::kMaxSlots; slot++) {
    std::string name = "web-" + termproto::DeriveTerminalSlotArg(vip, deviceID, slot);
    for (const auto& s : *sessions) {
      if (s.Name != name || (owner != nullptr && s.OwnerUser != *owner)) continue;
      if (auto err = co_await killBySocket(ctx, s)) {
        base::Logf("velmor: {} {} slot {} socket {} failed: {}", owner ? "kill-device-owned" : "kill-device",
                   base::Quote(deviceID), slot, s.SocketPath, err);
      }
    }
  }
  if (owner != nullptr) {
    co_await ex.Respond(JsonResponse(ex.request(), std::string(kOwnerAck)));
  } else {
    co_await ex.Respond(httpx::Response{http::status::ok, ex.request().version()});
  }
}

awaitable<void> Server::handleAPIKillDevice(httpx::Exchange& ex) {
  auto body = DecodeKillDeviceRequest(ex.request().body());
  if (!body || body->VIP.empty() || body->DeviceID.empty()) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad request"));
    co_return;
  }
  co_await killDevice(ex, body->VIP, body->DeviceID, nullptr);
}

awaitable<void> Server::handleAPIKillDeviceOwned(httpx::Exchange& ex) {
  auto body = DecodeKillDeviceOwnedRequest(ex.request().body());
  if (!body || body->VIP.empty() || body->DeviceID.empty() || body->OwnerUser.empty()) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad request"));
    co_return;
  }
  co_await killDevice(ex, body->VIP, body->DeviceID, &body->OwnerUser);
}

awaitable<void> Server::handleAPIACL(httpx::Exchange& ex) {
  std::string_view body = ex.request().body();
  auto snap = termproto::DecodeACLSnapshot(body.substr(0, kMaxSnapshotBody));
  if (!snap) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad snapshot"));
    co_return;
  }
  if (snap->HostID != cfg_.HostID) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "host mismatch"));
    co_return;
  }
  uint64_t previous;
  const uint64_t version = snap->Version;
  const std::size_t devices = snap->Devices.size();
  std::shared_ptr<const Grants> next = std::make_shared<const Grants>(std::move(*snap));
  {
    std::unique_lock l(aclMu_);
    previous = acl_->snapshot.Version;
    acl_.swap(next);
  }
  if (version != previous) base::Logf("velmor: acl snapshot loaded version={} devices={}", version, devices);
  co_await ex.Respond(JsonResponse(ex.request(), std::string(kSnapshotAck)));
}

}  // namespace velmor::gateway
