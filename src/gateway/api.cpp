// The management API coord calls with its internal bearer: list and kill sessions, push the
// access-control snapshot.
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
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

// Sent by the two calls that filter by owner; the plain kill calls answer 200 with no body set.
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

// The optional is there for co_spawn, which needs a result it can default-construct for the case
// that the coroutine throws; R need not allow that.
template <class R>
awaitable<std::optional<R>> RunBlocking(std::function<R()> f) {
  co_return std::optional<R>(f());
}

// Runs `f` on the blocking pool and resumes on the caller's executor. (A plain coroutine taking
// the function by value: capturing lambda coroutines are fragile with GCC 12.)
template <class R>
awaitable<R> OffThread(asio::thread_pool& pool, std::function<R()> f) {
  // Only the spawned coroutine runs on the pool; use_awaitable brings the result, or a rethrown
  // exception, back to the caller. The optional always holds a value here, because RunBlocking
  // either returns one or throws.
  auto out = co_await asio::co_spawn(pool.get_executor(), RunBlocking<R>(std::move(f)), use_awaitable);
  co_return std::move(*out);
}

// AnswerKill judges by failed and unlisted alone; killed is read only by handleAPIKill.
struct KillTally {
  std::size_t killed = 0, failed = 0;
  std::size_t unlisted = 0;  // servers not listed that may hold a session the call is after
};

// The kill's own answer when it did everything it was asked; else 500 "kill incomplete": a
// session it was after may still be running.
awaitable<void> AnswerKill(httpx::Exchange& ex, const KillTally& tally, std::string subject, httpx::Response done) {
  // Finding nothing to kill is a success as long as no relevant server went unlisted, so repeating
  // a finished kill gets the same answer.
  if (tally.failed == 0 && tally.unlisted == 0) {
    co_await ex.Respond(std::move(done));
    co_return;
  }
  base::Logf("velmor: {} incomplete: {} kill(s) failed, {} server(s) that may hold it not listed", subject, tally.failed,
             tally.unlisted);
  co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "kill incomplete"));
}

// The servers not listed that may hold sessions of `owner` (of anyone, without one).
std::size_t CountOwnedBy(const std::vector<UnlistedSocket>& unlisted, const std::string* owner) {
  if (owner == nullptr) return unlisted.size();
  return static_cast<std::size_t>(
      std::count_if(unlisted.begin(), unlisted.end(), [&](const UnlistedSocket& u) { return u.OwnerUser == *owner; }));
}

}  // namespace

awaitable<base::Result<HostListing>> Server::listSessions(const base::Context& ctx) {
  auto backend = cfg_.Sessions;
  // Backend and context are captured by value, so the function on the pool thread does not refer
  // to this coroutine's locals.
  std::function<base::Result<HostListing>()> f = [backend, ctx] { return backend->ListAllHostSessions(ctx); };
  auto listing = co_await OffThread(pool_->threads, std::move(f));
  if (listing) {
    // Servers that could not be listed do not make the listing fail. They are logged here, and a
    // caller that must be sure a session is gone has to look at Unlisted itself.
    for (const auto& u : listing->Unlisted) {
      base::Logf("velmor: list sessions socket {} failed: {}", base::Quote(u.SocketPath), u.Err);
    }
  }
  co_return listing;
}

// Socket path, uid and gid all come from the listing entry, so the kill goes to the server where
// the session was seen, under that server's owner.
awaitable<base::Error> Server::killBySocket(const base::Context& ctx, const HostWebtermSession& s) {
  auto backend = cfg_.Sessions;
  std::function<base::Error()> f = [backend, ctx, s] {
    return backend->KillBySocket(ctx, s.SocketPath, s.OwnerUID, s.OwnerGID, s.Name);
  };
  co_return co_await OffThread(pool_->threads, std::move(f));
}

// Gate in front of an API handler: the token must be present, then pass verification against this
// host's ID, then the body is read, and only then does the handler run. Missing and refused tokens
// get the same 401; only the log tells them apart.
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
    // If an answer has already gone out, a second one must not follow. The handler is compared
    // only to choose the wording that handler itself uses for a bad body.
    if (!ex.responded()) {
      const bool acl = handler == &Server::handleAPIACL;
      co_await ex.Respond(Text(ex.request(), http::status::bad_request, acl ? "bad snapshot" : "bad request"));
    }
    co_return;
  }
  co_await (this->*handler)(ex);
}

// Answers with a JSON array, empty when there are no sessions. Servers that could not be listed
// show up only in the log, and the socket path is left out of each entry.
awaitable<void> Server::handleAPISessions(httpx::Exchange& ex) {
  auto listing = co_await listSessions(ex.Context());
  if (!listing) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  json::array arr;
  for (const auto& s : listing->Sessions) {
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
  // A failed send can only be logged, as the answer was already under way.
  if (auto err = co_await ex.Respond(JsonResponse(ex.request(), base::JsonEncodeLine(arr)))) {
    base::Logf("velmor: encode /api/sessions response: {}", err);
  }
}

// Kills by name alone, whoever the owner is. It needs a fresh listing first, because the request
// carries no socket or uid.
awaitable<void> Server::handleAPIKill(httpx::Exchange& ex) {
  auto body = DecodeKillRequest(ex.request().body());
  if (!body || body->Session.empty() || !termproto::ValidSessionName(body->Session)) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad request"));
    co_return;
  }
  const base::Context& ctx = ex.Context();
  auto listing = co_await listSessions(ctx);
  if (!listing) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  KillTally tally;
  for (const auto& s : listing->Sessions) {
    if (s.Name != body->Session) continue;
    if (auto err = co_await killBySocket(ctx, s)) {
      base::Logf("velmor: kill {} failed: {}", base::Quote(body->Session), err);
      tally.failed++;
    } else {
      tally.killed++;
    }
    // Stops at the first match even if its kill failed, so a session of the same name on another
    // server is left alone.
    break;
  }
  // Once one session of the name is gone the kill is done; until then, any server not listed may
  // have one.
  if (tally.killed == 0) tally.unlisted = listing->Unlisted.size();
  // With no match and two unlisted servers the answer is 500; with no match and none unlisted it
  // is 200; after one successful kill it is 200 however many were unlisted.
  co_await AnswerKill(ex, tally, "kill " + base::Quote(body->Session), httpx::Response{http::status::ok, ex.request().version()});
}

// Unlike handleAPIKill, this goes on through all sessions with the given name and owner, and one
// failed kill does not stop the rest.
awaitable<void> Server::handleAPIKillOwned(httpx::Exchange& ex) {
  auto body = DecodeKillOwnedRequest(ex.request().body());
  if (!body || body->Session.empty() || body->OwnerUser.empty() || !termproto::ValidSessionName(body->Session)) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad request"));
    co_return;
  }
  const base::Context& ctx = ex.Context();
  auto listing = co_await listSessions(ctx);
  if (!listing) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  KillTally tally;
  for (const auto& s : listing->Sessions) {
    if (s.Name != body->Session || s.OwnerUser != body->OwnerUser) continue;
    if (auto err = co_await killBySocket(ctx, s)) {
      base::Logf("velmor: kill-owned {} owner {} failed: {}", base::Quote(body->Session), base::Quote(body->OwnerUser), err);
      tally.failed++;
    }
  }
  // Counted even after successful kills, since another server of the same owner may hold a further
  // session of that name. Unlisted servers of other owners do not matter here.
  tally.unlisted = CountOwnedBy(listing->Unlisted, &body->OwnerUser);
  co_await AnswerKill(ex, tally, "kill-owned " + base::Quote(body->Session) + " owner " + base::Quote(body->OwnerUser),
                      JsonResponse(ex.request(), std::string(kOwnerAck)));
}

// Kills a device's sessions in every slot, for one owner or, with a null owner, for all. The
// arguments are references and a pointer into the caller's decoded body, so the caller must await
// this call while that body is alive.
awaitable<void> Server::killDevice(httpx::Exchange& ex, const std::string& vip, const std::string& deviceID,
                                   const std::string* owner) {
  const base::Context& ctx = ex.Context();
  auto listing = co_await listSessions(ctx);
  if (!listing) {
    co_await ex.Respond(Text(ex.request(), http::status::internal_server_error, "list sessions failed"));
    co_return;
  }
  const char* what = owner ? "kill-device-owned" : "kill-device";
  KillTally tally;
  // A server that failed one kill (it may have stopped answering since the listing) is not
  // asked again in this call: each would wait out its own time limit.
  std::vector<std::string> failedSockets;
  // Slots count from 1 up to and including kMaxSlots. Session names are recomputed from address,
  // device and slot rather than looked up, so a change in that derivation would leave sessions
  // with older names unmatched. One listing serves all slots.
  for (int slot = 1; slot <= termproto::kMaxSlots; slot++) {
    std::string name = "web-" + termproto::DeriveTerminalSlotArg(vip, deviceID, slot);
    for (const auto& s : listing->Sessions) {
      if (s.Name != name || (owner != nullptr && s.OwnerUser != *owner)) continue;
      base::Error err;
      // A skipped session still counts as failed: three matching sessions on one socket whose
      // first kill fails give failed = 3 after a single attempt.
      if (std::find(failedSockets.begin(), failedSockets.end(), s.SocketPath) != failedSockets.end()) {
        err = base::Error::New("not tried: an earlier kill on this socket failed");
      } else if ((err = co_await killBySocket(ctx, s))) {
        failedSockets.push_back(s.SocketPath);
      }
      if (err) {
        base::Logf("velmor: {} {} slot {} socket {} failed: {}", what, base::Quote(deviceID), slot,
                   base::Quote(s.SocketPath), err);
        tally.failed++;
      }
    }
  }
  // Added once after the loop, not per slot, because an unlisted server is one unknown however
  // many slots it may hold.
  tally.unlisted = CountOwnedBy(listing->Unlisted, owner);
  std::string subject = std::string(what) + " " + base::Quote(deviceID);
  if (owner != nullptr) {
    co_await AnswerKill(ex, tally, subject + " owner " + base::Quote(*owner), JsonResponse(ex.request(), std::string(kOwnerAck)));
  } else {
    co_await AnswerKill(ex, tally, subject, httpx::Response{http::status::ok, ex.request().version()});
  }
}

awaitable<void> Server::handleAPIKillDevice(httpx::Exchange& ex) {
  auto body = DecodeKillDeviceRequest(ex.request().body());
  // No session name check is needed here: the values are not used as a name themselves but go
  // through the slot derivation.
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
  // The owner pointer refers into body, which lives in this coroutine's frame until the await has
  // finished.
  co_await killDevice(ex, body->VIP, body->DeviceID, &body->OwnerUser);
}

awaitable<void> Server::handleAPIACL(httpx::Exchange& ex) {
  std::string_view body = ex.request().body();
  // The cut keeps decoding within the snapshot limit whatever length the body has; a shorter body
  // passes whole.
  auto snap = termproto::DecodeACLSnapshot(body.substr(0, kMaxSnapshotBody));
  if (!snap) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "bad snapshot"));
    co_return;
  }
  // Checked before anything is replaced, so a snapshot meant for another host leaves the current
  // grants in force.
  if (snap->HostID != cfg_.HostID) {
    co_await ex.Respond(Text(ex.request(), http::status::bad_request, "host mismatch"));
    co_return;
  }
  uint64_t previous;
  // Version and device count are copied out now because snap is moved from when the grants are
  // built.
  const uint64_t version = snap->Version;
  const std::size_t devices = snap->Devices.size();
  std::shared_ptr<const Grants> next = std::make_shared<const Grants>(std::move(*snap));
  {
    // The new grants are built before the lock is taken, so it covers only a read and a pointer
    // swap. The swap leaves the old grants in next, so they are released after the lock is, and
    // code still holding the old pointer keeps a valid snapshot. The block ends before the
    // co_await, as the lock must not be held across a suspension.
    std::unique_lock l(aclMu_);
    previous = acl_->snapshot.Version;
    acl_.swap(next);
  }
  // The version decides only whether a line is logged; pushing the same version again still
  // installs the snapshot and gets the same answer.
  if (version != previous) base::Logf("velmor: acl snapshot loaded version={} devices={}", version, devices);
  co_await ex.Respond(JsonResponse(ex.request(), std::string(kSnapshotAck)));
}

}  // namespace velmor::gateway
