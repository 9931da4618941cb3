// Test rig for the relay: a real HTTP server on loopback, tickets signed by the openssl command
// line, a scriptable device agent, and a plain synchronous WebSocket client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpx/thread_contexts.h"
#include "relay/relay.h"

namespace velmor::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An Ed25519 key held by the openssl command line, which also signs the tickets.
class OpensslSigner {
 public:
  explicit OpensslSigner(std::string kid);
  ~OpensslSigner();
  const std::string& kid() const { return kid_; }
  const token::Ed25519PublicKey& pub() const { return pub_; }
  // A compact EdDSA ticket over `claims`; `alg` and `kid` of the header may be overridden.
  std::string Sign(const boost::json::object& claims, std::string alg = "EdDSA") const;

 private:
  std::string kid_;
  std::string dir_;
  token::Ed25519PublicKey pub_{};
};

// Claims of a matching open and device ticket pair.
struct TicketPair {
  boost::json::object open;
  boost::json::object device;
};
TicketPair MakeClaims(int64_t now, const std::string& relay, const std::string& dev, const std::string& jti);
// The open ticket with the device ticket signed and embedded.
std::string SignPair(const OpensslSigner& s, TicketPair p);

class FakeKeys final : public RelayKeySource {
 public:
  std::string ConsoleOrigin() const override {
    std::lock_guard l(mu);
    return console;
  }
  std::shared_ptr<const token::DevtermKeySet> Keys() const override {
    std::lock_guard l(mu);
    return keys;
  }
  mutable std::mutex mu;
  std::string console;
  std::shared_ptr<const token::DevtermKeySet> keys;
};

class FakePeers final : public RelayPeerSet {
 public:
  std::optional<std::string> Has(const std::string& device) const override {
    std::lock_guard l(mu);
    auto it = peers.find(device);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& dev, const std::string& addr) {
    std::lock_guard l(mu);
    peers[dev] = addr;
  }
  mutable std::mutex mu;
  std::map<std::string, std::string> peers;
};

// Dials every address on loopback at `port`, or fails with `refusal` when one is set.
class LoopbackDialer final : public RelayDialer {
 public:
  asio::awaitable<base::Result<std::unique_ptr<Conn>>> DialContext(base::Context ctx, std::string address) override;
  std::atomic<int> port{0};
  std::mutex mu;
  std::string refusal;
  std::vector<std::string> dialed;
};

// The agent's side of one attach: the request as received, and a WebSocket to talk on once
// accepted.
struct AgentConn {
  http::request<http::string_body> req;
  tcp::socket* socket = nullptr;
  websocket::stream<tcp::socket&>* ws = nullptr;
};

// A device agent stand-in on 127.0.0.1 that serves each attach with a script on its own thread.
class ScriptedAgent {
 public:
  // `refuse`: when set, the HTTP answer (status, body) instead of an upgrade.
  struct Script {
    std::optional<std::pair<int, std::string>> refuse;
    bool selectSubprotocol = true;
    std::function<void(AgentConn&)> run;  // after the upgrade
  };
  explicit ScriptedAgent(Script s);
  ~ScriptedAgent();
  int port() const { return port_; }
  // Requests seen so far.
  std::vector<http::request<http::string_body>> Requests();

 private:
  void Serve(tcp::socket s);
  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<http::request<http::string_body>> requests_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false};
};

// A synchronous WebSocket/HTTP client for the browser side.
class Browser {
 public:
  explicit Browser(int port);
  // Opens /dt/ws; false (with `status` and `body` of the HTTP answer) when the upgrade is refused.
  bool Open(const std::string& origin = "https://relay.test", std::vector<std::string> protocols = {"kalto-devterm.v1"},
            const std::string& host = "relay.test");
  void SendBinary(std::string_view bytes);
  void SendText(std::string_view bytes);
  // Sends one binary message as a single frame whose payload trickles out `chunk` bytes at a
  // time, `gap` apart, as from a slow uplink; nothing is read meanwhile (a browser cannot send a
  // pong in the middle of a frame).
  void SendBinarySlowly(std::string_view bytes, std::size_t chunk, std::chrono::milliseconds gap);
  // Next message; nullopt once closed (then closeCode/closeReason hold the close frame).
  std::optional<std::string> Read();
  // Reads until the close frame.
  std::pair<int, std::string> WaitClose();
  // Sends `message` `count` times while reading (so pings are answered meanwhile, as a browser's
  // socket answers them however busy the page is), then reads until the close frame.
  std::pair<int, std::string> SendWhileReadingUntilClose(std::string_view message, int count);
  std::string Protocol() const { return protocol; }

  std::string forwardedFor;  // sent as X-Forwarded-For when set (before Open)
  int status = 0;
  std::string body;
  std::string protocol;
  int closeCode = 0;
  std::string closeReason;
  bool lastBinary = false;
  int pings = 0;  // pings read so far (each answered)

 private:
  // Notes how the stream ended: the close frame's code and reason, or -1 and the error.
  void NoteEnd(boost::system::error_code ec);

  asio::io_context io_;
  int port_;
  websocket::stream<tcp::socket> ws_;
};

// One plain HTTP request against the relay.
http::response<http::string_body> HttpRequest(int port, http::verb method, const std::string& target,
                                              const std::map<std::string, std::string>& headers = {});

// The relay served by a real HTTP server on loopback, with fakes for the node.
struct RelayRig {
  explicit RelayRig(std::function<void(RelayConfig&)> tweak = {});
  ~RelayRig();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  std::unique_ptr<Relay> relay;
  int port = 0;
  // Wall clock of the relay's ticket checks (seconds since the epoch).
  std::atomic<int64_t> now{1'800'000'000};

 private:
  // Declared first, destroyed last: an accept still pending on `io_` holds a socket of one of
  // them.
  httpx::ThreadContexts conns_{2};
  asio::io_context io_;
  std::unique_ptr<httpx::Server> server_;
  std::promise<void> served_;  // the accept loop has ended
  std::vector<std::thread> threads_;
};

// Value of one series in the default registry's exposition (0 when absent).
double MetricValue(const std::string& series);

}  // namespace velmor::relay::testing
