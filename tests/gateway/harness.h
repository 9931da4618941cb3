// A live gateway on loopback for tests: the real Server and HTTP server, a recording upstream on
// a unix socket standing in for ttyd, a fake session backend, and a blocking HTTP client.
#pragma once

#include <chrono>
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
  bool Has(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

class FakeBackend final : public SessionBackend {
 public:
  std::vector<HostWebtermSession> sessions;
  bool failList = false;
  std::vector<std::string> killed;  // "socket|name"
  std::mutex mu;
  base::Error KillBySocket(const base::Context&, const std::string& socketPath, uint32_t, uint32_t,
                           const std::string& name) override {
    std::lock_guard l(mu);
    killed.push_back(socketPath + "|" + name);
    return {};
  }
  base::Result<std::vector<HostWebtermSession>> ListAllHostSessions(const base::Context&) override {
    std::lock_guard l(mu);
    if (failList) return base::Error::New("boom");
    return sessions;
  }
};

class Harness {
 public:
  struct Options {
    bool upstreamRunning = true;
    bool secureCookie = true;
    std::string coordEntry;
    std::string upstreamOverride;  // e.g. a TCP address or a socket path that does not exist
  };
  explicit Harness(Options opts);
  Harness() : Harness(Options{}) {}
  ~Harness();

  Reply Do(const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});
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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::gateway::testing
