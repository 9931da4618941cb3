// A small HTTP CONNECT proxy on loopback: it tunnels each connection to the address that `route`
// gives for the requested target (an empty answer refuses it with 403), one connection at a time,
// and keeps the request heads it was sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::termnet::testing {

class ConnectProxy {
 public:
  using Route = std::function<std::string(const std::string& target)>;  // "host:port" or ""
  explicit ConnectProxy(Route route);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "127.0.0.1:port"
  std::string addr() const;
  std::vector<std::string> heads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::termnet::testing
