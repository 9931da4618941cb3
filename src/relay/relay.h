// The relay's HTTP side: the terminal page under /dt/, its immutable assets, the ping answer and
// the terminal WebSocket that is relayed to a device agent over the overlay.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devtermproto/jti_set.h"
#include "httpx/server.h"
#include "relay/conn.h"
#include "relay/log_throttle.h"
#include "token/devterm.h"

namespace velmor::audit {
class RelayAudit;
class Recorder;
class Trail;
}  // namespace velmor::audit

namespace velmor::relay {

// What the relay needs from the overlay node.
class RelayKeySource {
 public:
  virtual ~RelayKeySource() = default;
  // The normalised console origin; empty while unknown.
  virtual std::string ConsoleOrigin() const = 0;
  // The current key set; null before the first key list arrived.
  virtual std::shared_ptr<const token::DevtermKeySet> Keys() const = 0;
};

class RelayPeerSet {
 public:
  virtual ~RelayPeerSet() = default;
  // The device's overlay address when it is currently a peer of this relay.
  virtual std::optional<std::string> Has(const std::string& device) const = 0;
};

class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  // A TCP connection to "address:port" over the overlay, running on the caller's executor. A
  // dial the node refuses by itself fails with a devtermproto::RelayDialRefusal detail.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> DialContext(base::Context ctx,
                                                                                  std::string address) = 0;
};

// The read-only tree of the browser client's files ("index.html", "assets/...").
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file's bytes, or an error worded "open <name>: file does not exist".
  virtual base::Result<std::string_view> ReadFile(std::string_view name) const = 0;
};

// A FileTree over an in-memory map (tests and embedded builds).
class MapFileTree final : public FileTree {
 public:
  explicit MapFileTree(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  base::Result<std::string_view> ReadFile(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

struct RelayConfig {
  std::string RelayID;
  std::shared_ptr<RelayKeySource> Keys;
  std::shared_ptr<RelayPeerSet> Peers;
  std::shared_ptr<RelayDialer> Dialer;
  std::shared_ptr<const FileTree> UI;
  std::function<std::chrono::system_clock::time_point()> Now;  // wall clock when empty
  std::chrono::nanoseconds HelloTimeout{0};                    // 5 s when zero or less
  std::chrono::nanoseconds PeerWait{0};                        // 5 s
  std::chrono::nanoseconds DialTimeout{0};                     // 10 s
  std::chrono::nanoseconds PingInterval{0};                    // 20 s
  // How long closing a leg may take, from asking until the peer's answering close frame,
  // including a wait behind a message still being written; the leg is dropped after. 5 s.
  std::chrono::nanoseconds CloseWait{0};
  // Port of the device agent's terminal endpoint (fixed in production; tests dial elsewhere).
  int DevicePort = 7690;
  // Where session events go (none when null), and the recorder of device output (off when null).
  std::shared_ptr<audit::Trail> Audit;
  std::shared_ptr<audit::Recorder> Recorder;
};

inline constexpr std::string_view kSubprotocol = "kalto-devterm.v1";
inline constexpr std::size_t kRelayHelloLimit = 16384;

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> New(RelayConfig cfg);
  ~Relay();

  // The route table; the HTTP server runs it on each request's connection strand.
  httpx::Handler Handler();
  // Ends every open terminal session as if its browser had gone away: the browser connection is
  // dropped and the device leg closed with a close frame. Sessions taken over later end at once.
  void CloseSessions();
  // Terminal sessions not yet over.
  std::size_t OpenSessions() const;
  const RelayConfig& config() const { return cfg_; }

  struct Session;

 private:
  explicit Relay(RelayConfig cfg);
  boost::asio::awaitable<void> serve(httpx::Exchange& ex);
  boost::asio::awaitable<void> serveIndex(httpx::Exchange& ex);
  boost::asio::awaitable<void> serveAsset(httpx::Exchange& ex, const std::string& path);
  boost::asio::awaitable<void> servePing(httpx::Exchange& ex);
  boost::asio::awaitable<void> serveWS(httpx::Exchange& ex);
  // Counts a refusal and logs it, at most one line per category and 10 seconds.
  void reject(std::string_view xff, std::string_view category, std::string_view stage, std::string_view dev);

  friend struct Session;
  RelayConfig cfg_;
  devtermproto::JTISet jtis_;
  LogThrottle logs_{std::chrono::seconds(10)};
  std::unique_ptr<audit::RelayAudit> audit_;
  void track(const std::shared_ptr<Session>& s);
  mutable std::mutex sessionsMu_;
  std::vector<std::weak_ptr<Session>> sessions_;
  bool closingSessions_ = false;
};

inline base::Result<std::unique_ptr<Relay>> NewRelay(RelayConfig cfg) { return Relay::New(std::move(cfg)); }

// Registers the five relay metrics in the process-wide registry (once; New calls it).
void DeclareRelayMetrics();

// The security headers of every page answer; `cacheControl` is "no-store" except for assets.
void setPageHeaders(httpx::Response& res, const httpx::Request& req, std::string_view consoleOrigin,
                    std::string_view cacheControl);

// True when `origin` names the same host and port as the request's Host (the scheme is not compared).
bool sameOriginAsHost(std::string_view origin, std::string_view host);

}  // namespace velmor::relay
