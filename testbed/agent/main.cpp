// velmor-testbed-agent: the device agent's terminal endpoint on a TCP address.
//
//   velmor-testbed-agent --listen 127.0.0.1:7690 --device dev-1 --keys keys.txt [--shell /bin/sh]
//
// keys.txt holds the coordination server's published Ed25519 keys, one "kid base64-key" per line;
// it is read again for every connection, so a key rotation needs no restart.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "devtermproto/origin.h"
#include "httpx/net_error.h"
#include "testbed/agent/agent.h"

namespace asio = boost::asio;
using namespace velmor;

namespace {

std::shared_ptr<const token::DevtermKeySet> LoadKeys(const std::string& path) {
  std::unordered_map<std::string, token::Ed25519PublicKey> keys;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kid, b64;
    if (!(in >> kid >> b64) || kid.starts_with("#")) continue;
    if (auto key = devtermproto::ParsePublicKey(b64); key.ok()) keys[kid] = *key;
  }
  return token::NewDevtermKeySet(std::move(keys));
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:7690", device, keysPath, shell = "/bin/sh";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string name = a.substr(a.find_first_not_of('-'));
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (name == "listen") listen = value;
    else if (name == "device") device = value;
    else if (name == "keys") keysPath = value;
    else if (name == "shell") shell = value;
    else {
      std::cerr << "velmor-testbed-agent: unknown flag " << a << "\n";
      return 2;
    }
  }
  if (device.empty() || keysPath.empty()) {
    std::cerr << "velmor-testbed-agent: --device and --keys are required\n";
    return 2;
  }
  auto ep = httpx::ResolveListenAddr(listen);
  if (!ep.ok()) {
    std::cerr << "velmor-testbed-agent: " << ep.error().Message() << "\n";
    return 1;
  }
  asio::io_context io;
  testbed::AgentConfig cfg;
  cfg.DeviceID = device;
  cfg.Shell = shell;
  cfg.Keys = [keysPath] { return LoadKeys(keysPath); };
  testbed::Agent agent(io.get_executor(), cfg);
  asio::ip::tcp::acceptor acceptor(io, *ep);
  std::cerr << "velmor-testbed-agent: listening on " << acceptor.local_endpoint() << std::endl;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, agent.ServeConn(relay::NewSocketConn(asio::generic::stream_protocol::socket(std::move(s)))),
                     asio::detached);
    }
  }, asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
