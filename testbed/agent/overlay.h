// The device agent's side of the overlay: a WireGuard interface in user space (our engine over
// the dual UDP/DERP transport, with the user-space stack as its device) holding one peer, the
// relay. The agent's terminal endpoint then listens through the stack on the device's overlay
// address.
//
// The relay reaches the device through the device's home DERP region; with a direct UDP endpoint
// of the relay configured, the device sends there instead and the relay roams to that path when
// the device's packets arrive over UDP.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/key.h"

namespace velmor::netstack {
class Net;
}

namespace velmor::testbed {

struct OverlayConfig {
  crypto::PrivateKey Key;
  std::string VIP;            // the device's overlay address (IPv4)
  std::string DerpURL;        // the home region: derp://host:port (plain TCP) or derps://host:port (TLS)
  std::string DerpRegion;     // its region id, as the DERP server reports it
  std::string DerpRootsPEM;   // extra trust roots for a TLS region
  std::string RelayKey;       // the relay's public key, standard base64
  std::string RelayVIP;       // the relay's overlay address
  std::string RelayEndpoint;  // optional ip:port of the relay's WireGuard UDP port
  int WGPort = 0;             // local UDP port; 0: any
};

// Where a DERP URL leads.
struct DerpTarget {
  std::string Addr;      // host:port to dial
  std::string Hostname;  // TLS server name
  bool TLS = false;
};
// Accepts derp:// and http:// (plain TCP), derps:// and https:// (TLS); the port is required.
base::Result<DerpTarget> ParseDerpURL(std::string_view url);

// Reads a standard-base64 private key from `path`; when the file does not exist, generates one
// and writes it with mode 0600 (`created` tells which happened).
base::Result<crypto::PrivateKey> LoadOrCreateKey(const std::string& path, bool& created);

class Overlay {
 public:
  // Brings the interface up, registers at the home DERP region and configures the relay peer
  // (which starts a handshake at once, so a restarted device is reachable again immediately).
  static base::Result<std::unique_ptr<Overlay>> Join(const OverlayConfig& cfg);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // TCP over the overlay.
  std::shared_ptr<netstack::Net> Net() const;
  // The relay peer's endpoint as the engine currently uses it ("derp:..." or ip:port).
  std::string RelayPath() const;

  struct Impl;

 private:
  explicit Overlay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::testbed
