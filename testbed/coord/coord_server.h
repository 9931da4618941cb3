// The coordination server's HTTPS front: the relay API over mutual TLS (the client certificate
// names the relay), the console's renewal endpoint and page, and a bearer-protected admin API
// that tests and the testbed scripts drive. One io_context thread serves everything.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "coord_state.h"
#include "pki.h"

namespace velmor::coord {

inline constexpr const char* kConsoleCookie = "coord_console";

struct ServerConfig {
  std::string listen = "127.0.0.1:0";  // relay API, console and admin; asks for client certificates
  std::string consoleListen;           // optional: console and admin only, no client certificates
  std::string adminToken;              // bearer of /admin/*; empty disables the admin API
  std::chrono::nanoseconds longPollHold = std::chrono::seconds(40);
  CertKey serverCert;
};

class CoordServer {
 public:
  CoordServer(std::shared_ptr<CoordState> state, ServerConfig cfg);
  ~CoordServer();
  CoordServer(const CoordServer&) = delete;
  CoordServer& operator=(const CoordServer&) = delete;

  // Binds the listeners and starts serving on a thread of its own.
  base::Error Start();
  // "127.0.0.1:port" of each listener (console: empty when not configured).
  std::string Addr() const;
  std::string ConsoleAddr() const;
  // Stops serving and joins the thread; connections in flight are dropped.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::coord
