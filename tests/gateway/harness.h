// A live gateway on loopback for tests: the real Server and HTTP server, a recording upstream on
// a unix socket standing in for ttyd, a fake session backend, and a blocking HTTP client.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gateway/server.h"
#include "token/issuer.h"

namespace velmor::gateway::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first value, case-insensitive
};

struct Seen {  // one request as the upstream received it
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool Has(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

class FakeBackend final : public SessionBackend {
 public:
  std::vector<HostWebtermSession> sessions;
  std::vector<UnlistedSocket> unlisted;
  bool failList = false;
  std::vector<std::string> failKillOn;  // sockets whose kills fail
  std::vector<std::string> killed;  // "socket|name"
  // When set, the call waits for its context to end (at most 10 s) and notes whether it ended.
  bool listWaitsForCancel = false, killWaitsForCancel = false;
  std::vector<bool> sawCancel;
  std::mutex mu;
  base::Error KillBySocket(const base::Context& ctx, const std::string& socketPath, uint32_t, uint32_t,
                           const std::string& name) override {
    {
      std::lock_guard l(mu);
      killed.push_back(socketPath + "|" + name);
    }
    if (killWaitsForCancel) return WaitForCancel(ctx);
    if (std::find(failKillOn.begin(), failKillOn.end(), socketPath) != failKillOn.end()) return base::Error::New("exit status 1");
    return {};
  }
  base::Result<HostListing> ListAllHostSessions(const base::Context& ctx) override {
    if (listWaitsForCancel) {
      if (auto err = WaitForCancel(ctx)) return err;
    }
    std::lock_guard l(mu);
    if (failList) return base::Error::New("boom");
    return HostListing{sessions, unlisted};
  }
  std::size_t Cancellations() {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(std::count(sawCancel.begin(), sawCancel.end(), true));
  }

 private:
  base::Error WaitForCancel(const base::Context& ctx);
};

// What the upstream's streamed answers (/big, /big-chunked, /trickle) went through.
struct StreamStats {
  std::atomic<uint64_t> sent{0};  // body bytes handed to the upstream's server
  std::atomic<int> ended{0};      // 0 running, 1 finished, 2 failed (its client went away)
};

class Harness {
 public:
  struct Options {
    bool upstreamRunning = true;
    bool secureCookie = true;
    std::string coordEntry;
    std::string upstreamOverride;  // e.g. a TCP address or a socket path that does not exist
    std::shared_ptr<SessionBackend> sessions;  // in place of the fake `backend`
    std::shared_ptr<audit::Trail> audit;
  };
  explicit Harness(Options opts);
  Harness() : Harness(Options{}) {}
  ~Harness();

  Reply Do(const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});
  // Sends a request, waits for `before` (if given) and closes the connection without reading the answer.
  void SendAndHangUp(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = {},
                     const std::function<void()>& before = {});
  unsigned short port() const;
  // Sends an upgrade request, reads the 101, sends `payload` and returns what comes back.
  std::string WebSocketEcho(const std::string& target, const std::string& cookie, const std::string& payload, int* status);

  std::vector<Seen> upstreamSeen();
  std::string Bearer(const std::string& host = "h1");  // internal bearer for this gateway
  std::string OpenTicket(const std::string& sub, const std::string& jti);
  std::string SessionCookie(const std::string& account);  // "name=value"
  double AuthCount(const std::string& outcome, const std::string& reason);

  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
  base::FakeClock clock;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<const token::Issuer> issuer;
  std::shared_ptr<Server> server;
  std::string upstreamPath;
  StreamStats stream;
  // Answers the upstream writes byte for byte (then closing its connection), by request path.
  // Set before the first request.
  std::map<std::string, std::string> rawAnswers;
  // Requests that reached a connection after a raw answer saying "Connection: close" (which the
  // upstream keeps open until the proxy closes it or sends one).
  std::atomic<int> requestsAfterClose{0};

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::gateway::testing
