// DualBind: the transport under the WireGuard engine. It owns one UDP socket and uses the node's
// relay clients (one per region); each peer endpoint is either a direct UDP address or a relay
// endpoint addressed by the peer's public key ("derp:" + base64). Received datagrams arrive
// through two receive functions, UDP first and relay second. The socket also carries STUN
// answers and disco datagrams, which are diverted before the engine sees them.
//
// Create with std::make_shared: the receive functions keep the bind alive while they run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "derp/client.h"
#include "derp/queue.h"
#include "wireguard/bind.h"
#include "wireguard/ip.h"
#include "wireguard/std_net_bind.h"

namespace velmor::wg {

using wireguard::AddrPort;
using Key = derp::Key;

// What the bind needs of a relay client; the relay client of the derp package satisfies it.
// The bind itself calls only Recv and Send.
using DerpClient = derp::DerpClient;
using DerpClientMap = std::unordered_map<std::string, std::shared_ptr<DerpClient>>;

// Through which relay region a peer is reached. A region without a client in the set means no
// preference.
class RelaySelector {
 public:
  virtual ~RelaySelector() = default;
  virtual std::string RelayForSend(const Key& dst) const = 0;
};

// A selector that may also name several regions, each of which then carries every datagram.
class multiRegionSelector {
 public:
  virtual ~multiRegionSelector() = default;
  virtual std::vector<std::string> RelayRegionsForSend(const Key& dst) const = 0;
};

// Called on the UDP receive thread for every decodable disco datagram; must not block for long.
using DiscoHandler = std::function<void(const Key& sender, std::vector<std::uint8_t> datagram, const AddrPort& src)>;

// What the node uses of the transport.
class Bind {
 public:
  virtual ~Bind() = default;
  virtual void SetDerpClients(DerpClientMap clients, std::shared_ptr<RelaySelector> selector) = 0;
  // A copy of the current set; nullopt before the first SetDerpClients.
  virtual std::optional<DerpClientMap> DerpClients() const = 0;
  virtual void SetDiscoHandler(DiscoHandler handler) = 0;
  virtual base::Error SendDiscoUDP(const AddrPort& dst, std::span<const std::uint8_t> datagram) = 0;
  // This socket's address and port as a STUN server sees them ("203.0.113.5:41641").
  virtual base::Result<std::string> DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) = 0;
};

// The Bind handed out before the tunnel has a live transport.
class noBind final : public Bind {
 public:
  void SetDerpClients(DerpClientMap, std::shared_ptr<RelaySelector>) override {}
  std::optional<DerpClientMap> DerpClients() const override { return std::nullopt; }
  void SetDiscoHandler(DiscoHandler) override {}
  base::Error SendDiscoUDP(const AddrPort&, std::span<const std::uint8_t>) override;
  base::Result<std::string> DiscoverSTUNEndpoint(const base::Context&, std::string_view) override;
};

inline const base::Error ErrNoDataPlane = base::Error::New("wg: no data plane (tunnel has no live bind)");
// What the receive functions and a STUN discovery return once the bind is closed.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");

// A direct peer address; the source address is the local address the datagram came in on.
using udpEndpoint = wireguard::UdpEndpoint;

// A peer reached through a relay, by its public key.
class derpEndpoint final : public wireguard::Endpoint {
 public:
  explicit derpEndpoint(const Key& key) : pubKey(key) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override;
  std::vector<std::uint8_t> DstToBytes() const override { return {pubKey.begin(), pubKey.end()}; }
  std::optional<wireguard::IpAddr> DstIP() const override { return std::nullopt; }
  std::optional<wireguard::IpAddr> SrcIP() const override { return std::nullopt; }

  const Key pubKey;
};

// The errors of several relay regions: their texts joined with "; "; the members are reachable
// through As<regionErrors>().
struct regionErrors {
  std::vector<base::Error> errs;
  static base::Error Make(std::vector<base::Error> errs);
};

base::Result<wireguard::EndpointPtr> parseEndpoint(std::string_view text);

class DualBind final : public wireguard::Bind, public Bind, public std::enable_shared_from_this<DualBind> {
 public:
  // `clock` times the rate limits of the drop log lines (tests move it by hand).
  explicit DualBind(const base::Clock& clock = base::Clock::System());
  ~DualBind() override;
  DualBind(const DualBind&) = delete;
  DualBind& operator=(const DualBind&) = delete;

  // The engine's side.
  base::Result<wireguard::OpenedBind> Open(std::uint16_t port) override;
  base::Error Close() override;
  base::Error SetMark(std::uint32_t) override { return {}; }
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs, const wireguard::EndpointPtr& ep) override;
  base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override { return parseEndpoint(text); }
  int BatchSize() const override { return 1; }

  // The node's side.
  void SetDerpClients(DerpClientMap clients, std::shared_ptr<RelaySelector> selector) override;
  std::optional<DerpClientMap> DerpClients() const override;
  void SetDiscoHandler(DiscoHandler handler) override;
  base::Error SendDiscoUDP(const AddrPort& dst, std::span<const std::uint8_t> datagram) override;
  base::Result<std::string> DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) override;

  // The local port while open, else 0.
  std::uint16_t Port() const;

  struct udpSocket;

 private:
  base::Result<int> receiveUDP(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                               std::span<wireguard::EndpointPtr> eps);
  base::Result<int> receiveDERP(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                std::span<wireguard::EndpointPtr> eps);
  base::Error sendUDP(std::span<const std::span<const std::uint8_t>> bufs, const AddrPort& dst);
  base::Error sendDerp(std::span<const std::span<const std::uint8_t>> bufs, const Key& dst);
  base::Error fanoutFailure(const Key& dst, std::size_t dropped, int tried, const std::vector<std::string>& failed,
                            std::vector<base::Error> errs);
  void logOversizeDrop(const Key& src, std::size_t size, std::size_t buffer);
  std::shared_ptr<udpSocket> socket() const;

  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<udpSocket> udpConn_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  base::Context done_;       // cancelled by Close; a fresh one per Open
  base::Context clientsCh_;  // cancelled whenever the relay client set changes
  const std::shared_ptr<derp::Queue<std::vector<std::uint8_t>>> stunRespCh_;
  DiscoHandler discoHandler_;
  std::optional<DerpClientMap> derpClients_;
  std::shared_ptr<RelaySelector> router_;

  std::mutex stunMu_;  // one discovery at a time

  struct fanoutWindow {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t skipped = 0;
  };
  std::mutex fanoutMu_;
  std::map<std::string, fanoutWindow> fanoutWindows_;
};

namespace detail {
// Forgets the process-wide oversize log state (tests only).
void ResetOversizeLogForTest();
}  // namespace detail

}  // namespace velmor::wg
