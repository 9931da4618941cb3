// Userspace: one WireGuard interface entirely in user space. It opens the TUN device (normally
// the user-space network stack, handed in as a hook), wraps it in the inbound filter, creates the
// DualBind transport, runs the engine over both, and keeps the engine's peers equal to the list
// the node asks for, writing only the differences as configuration text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wg/dual_bind.h"
#include "wg/inbound_filter.h"
#include "wg/peer.h"
#include "wg/uapi.h"
#include "wireguard/device.h"
#include "wireguard/tun.h"

namespace velmor::wg {

inline const base::Error ErrTunnelNotRunning = base::Error::New("wg: tunnel not running");
inline const base::Error ErrPeerNotFound = base::Error::New("wg: peer not found");

struct Config {
  std::string PrivateKey;  // standard base64
  int ListenPort = 0;      // 0 or less: the transport picks a port
  int MTU = 0;             // 0: 1280
};

class Userspace {
 public:
  // Opens the TUN device with the effective MTU; without one the kernel's TUN device "utun".
  using OpenTUNHook = std::function<base::Result<std::shared_ptr<wireguard::TunDevice>>(int mtu)>;

  explicit Userspace(Config config, OpenTUNHook open_tun = {}, wireguard::DeviceOptions options = {});
  ~Userspace();
  Userspace(const Userspace&) = delete;
  Userspace& operator=(const Userspace&) = delete;

  base::Error Start();
  void Stop();
  // Makes the engine's peers equal to `peers`; true when configuration text was written.
  base::Result<bool> SetPeers(const std::vector<Peer>& peers);

  // The live transport once started (kept after Stop), else one that refuses everything.
  std::shared_ptr<wg::Bind> Bind() const;
  bool IsRunning() const;
  std::string Name() const;
  int EffectiveMTU() const;
  base::Result<std::vector<PeerInfo>> Peers() const;
  base::Result<wg::PeerStats> PeerStats(std::string_view public_key_b64) const;
  base::Result<std::string> DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) const;

 private:
  base::Result<std::shared_ptr<wireguard::TunDevice>> openTUN();

  const Config config_;
  const OpenTUNHook openTUNHook_;
  const wireguard::DeviceOptions options_;
  const std::shared_ptr<inboundFilter> inbound_;

  mutable std::mutex mu_;
  std::unique_ptr<wireguard::Device> device_;
  std::shared_ptr<wireguard::TunDevice> tun_;  // the filtering wrapper handed to the device
  std::shared_ptr<DualBind> bind_;
  bool running_ = false;
  std::string name_;
  int effMTU_ = 0;
  std::optional<PeerMap> lastPeers_;
  std::function<base::Result<LiveEndpoints>()> liveEndpoints_;
  std::function<base::Error(std::string_view)> ipcSet_;
};

}  // namespace velmor::wg
