// The relay node: the peer table fed by coord's peer lists (tunnel peers plus lookups by device,
// overlay address and key), the ticket key set and console origin swapped whole, the dialer that
// only reaches current peers' terminal port, disco answers, one DERP client per region, and the
// start-up and shutdown that wire the tunnel, the stack and the background loops together.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/key.h"
#include "derp/client.h"
#include "devtermproto/dial_refusal.h"
#include "netstack/netstack.h"
#include "termnet/config.h"
#include "termnet/coord_client.h"
#include "termnet/loops.h"
#include "termnet/netaddr.h"
#include "termnet/peers.h"
#include "termnet/protocol.h"
#include "termnet/state.h"
#include "token/devterm.h"
#include "wg/dual_bind.h"
#include "wg/peer.h"
#include "wg/userspace.h"

namespace velmor::termnet {

// The three refusals of the dialer; each carries a devtermproto::RelayDialRefusal reason.
inline const base::Error errRefusePort = devtermproto::NewRelayDialRefusal("port", "termnet: 只拨设备终端端口");
inline const base::Error errRefuseNotPeer =
    devtermproto::NewRelayDialRefusal("not_peer", "termnet: 不在本中转的对端集里");
inline const base::Error errRefuseTunnelDown = devtermproto::NewRelayDialRefusal("tunnel_down", "termnet: 隧道未起");

inline constexpr std::chrono::seconds kDerpDialTimeout{5};

// Dials and registers at one DERP region (derp::Client::DialWithPoP in production).
using DerpDialFunc = std::function<base::Result<std::shared_ptr<derp::Client>>(
    const base::Context& ctx, const std::string& addr, const derp::TlsConfig* tls, bool useTLS,
    const std::string& expectRegion, const crypto::PublicKey& pub, const crypto::PrivateKey& priv)>;

// The disco reply to `datagram` from `sender`, when it is a ping from a current peer.
using DiscoReply = std::array<std::uint8_t, 45>;

class Node final : public wg::RelaySelector, public std::enable_shared_from_this<Node> {
 public:
  // An empty node: no peers, an empty key set, no console origin, no tunnel.
  static std::shared_ptr<Node> newBareNode();
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // --- towards the web relay (any thread) ---
  std::shared_ptr<const token::DevtermKeySet> Keys() const { return keys_.load(); }
  std::string ConsoleOrigin() const { return *console_.load(); }
  std::optional<IPAddr> Has(const std::string& device) const;
  // The refusal checks of DialContext; on success the stack to dial through.
  base::Result<std::shared_ptr<netstack::Net>> dialTarget(const IPAddr& addr, std::uint16_t port) const;
  // A TCP connection to a current peer's terminal port, running on `ex`.
  boost::asio::awaitable<base::Result<netstack::TcpStream>> DialContext(boost::asio::any_io_executor ex,
                                                                        base::Context ctx, IPAddr addr,
                                                                        std::uint16_t port);
  const std::string& RelayID() const { return id.RelayID; }
  const IPAddr& VirtualIP() const { return vip; }

  // --- towards the transport ---
  std::string RelayForSend(const derp::Key& key) const override;
  bool knownPub(const std::array<std::uint8_t, 32>& key) const;
  std::optional<DiscoReply> pongFor(std::span<const std::uint8_t> datagram, const derp::Key& sender) const;
  void onDiscoUDP(const derp::Key& sender, std::span<const std::uint8_t> datagram, const wg::AddrPort& src);

  // --- towards the loops ---
  base::Error applyPeerList(const TermRelayPeerList& list);
  base::Error applyPeers(const std::vector<TermRelayPeer>& peers);
  void applyKeys(const std::vector<DevTermKey>& keys);
  bool setConsoleOrigin(const std::string& origin);
  int connectDERP(const base::Context& ctx, const std::vector<DerpRegion>& regions);
  void closeDERP();

  // Stops the loops (without waiting for a pending long poll), the DERP clients and the tunnel.
  base::Error Close();

  // --- fields filled by Start (tests fill them by hand) ---
  Identity id;
  IPAddr vip;
  std::shared_ptr<wg::Userspace> tun;
  std::shared_ptr<netstack::Net> tnet;
  std::shared_ptr<wg::Bind> bind;
  crypto::PrivateKey priv;
  crypto::PublicKey pub;
  std::function<base::Result<bool>(const std::vector<wg::Peer>&)> setWGPeers;
  std::string derpRootsPEM;  // trust roots of TLS DERP regions besides the system's
  std::chrono::nanoseconds derpDialTimeout{0};
  DerpDialFunc derpDial;  // derp::Client::DialWithPoP when empty
  std::shared_ptr<relayCoord> coord;
  std::string stateDir;
  std::string homeRegion;
  std::string certPEM;
  PauseFunc sleep;  // the loops' pause; sleepCtx when empty

  // Starts the three loops on a token of their own.
  void startLoops();

 private:
  Node();
  bool pause(const base::Context& ctx, std::chrono::nanoseconds d) const;
  void derpLoop(const base::Context& ctx);
  void renewLoop(const base::Context& ctx);
  void serveDiscoDERP(const base::Context& ctx, std::shared_ptr<derp::Client> client);

  std::atomic<std::shared_ptr<const token::DevtermKeySet>> keys_;
  std::atomic<std::shared_ptr<const std::string>> console_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::unordered_map<std::string, peerEntry>> byDevice_;
  std::shared_ptr<const std::map<std::array<std::uint8_t, 16>, peerEntry>> byVIP_;
  std::shared_ptr<const std::map<std::array<std::uint8_t, 32>, peerEntry>> byPub_;

  std::mutex derpMu_;
  std::optional<std::map<std::string, std::shared_ptr<derp::Client>>> derpClients_;
  std::mutex pumpsMu_;
  std::vector<std::thread> pumps_;

  std::optional<base::Context> loopsCtx_;
  std::vector<std::thread> loops_;
};

// Brings a relay up: configuration check, coord trust, identity (loaded or enrolled), tunnel over
// the user-space stack, key set and origin, disco answers, then the loops. `ctx` bounds only the
// start-up; the loops run until Close.
base::Result<std::shared_ptr<Node>> Start(const base::Context& ctx, const Config& cfg);

// Brings the tunnel up on `port` with the stack as its device at the one IPv4 address `addr`.
struct StartedTunnel {
  std::shared_ptr<wg::Userspace> tun;
  std::shared_ptr<netstack::Net> net;
};
base::Result<StartedTunnel> startTunnel(const IPAddr& addr, int64_t port, const crypto::PrivateKey& key);

}  // namespace velmor::termnet
