// What the coordination server knows and decides, apart from HTTP: its CA, join tokens, relays,
// devices, the device-terminal signing keys, console sessions and the gateway secret. Safe for
// concurrent use; every change that a relay's peer list shows bumps the list version.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pki.h"
#include "termnet/protocol.h"

namespace velmor::coord {

using termnet::DerpRegion;
using termnet::DevTermKey;
using termnet::TermRelayPeer;

struct Options {
  std::string consoleOrigin;    // origin of this server's console, sent to relays
  std::string relayPageOrigin;  // the relay page's origin, allowed with credentials by the console
  std::string relayPageBase;    // where the relay page lives ("https://relay.example"), for minted URLs
  std::vector<DerpRegion> regions;
  std::chrono::seconds clientCertValidity{90 * 24 * 3600};
  std::chrono::seconds joinTokenTTL{24 * 3600};
  std::chrono::seconds openTicketTTL{60};
  std::chrono::seconds renewTicketTTL{12 * 3600};
  std::chrono::seconds consoleSessionTTL{12 * 3600};
  bool standby = false;                  // renewal answers 503
  std::vector<std::string> gatewaySecrets;  // HS256, the first signs
};

struct Answer {
  int status = 200;
  std::string body;  // JSON
  static Answer Json(const boost::json::value& v, int status = 200);
  static Answer Error(int status, std::string code, std::string message);
};

struct Relay {
  std::string id, vip, wgPublicKey, staticEndpoint, homeRegion;
  std::string certSerial;  // the only client certificate accepted for this relay
  bool disabled = false;
};

// What the console needs to open a device terminal.
struct DevtermOpen {
  std::string relayId, deviceId, viewer, owner, role = "owner", share, user, deviceName, relayName, remark;
  int slot = 1;
  bool pick = false;
};

class CoordState {
 public:
  CoordState(CertKey ca, Options opts, const base::Clock& clock = base::Clock::System());

  const CertKey& CA() const { return ca_; }
  const Options& options() const { return opts_; }
  // Called (outside the lock) after every change of the published peer list.
  void SetOnChange(std::function<void()> fn);

  // Admin side.
  std::string NewJoinToken();
  base::Error UpsertDevice(const TermRelayPeer& device);
  bool RemoveDevice(const std::string& id);
  bool DisableRelay(const std::string& id);
  std::optional<Relay> FindRelay(const std::string& id) const;
  // Every enrolled relay, by id.
  std::vector<Relay> Relays() const;
  // The keys a device agent trusts: one "kid base64-key" line per active or verify key.
  std::string DevtermKeysText() const;
  void SetConsoleOrigin(std::string origin);
  void SetStandby(bool standby);
  // The active key moves to "verify", the previous "verify" key to "retired", a new key becomes active.
  void RotateDevtermKeys();
  // A device-terminal open ticket (with its device ticket) and a renew ticket.
  base::Result<std::pair<std::string, std::string>> MintDevterm(const DevtermOpen& req);
  // Gateway tickets (HS256).
  base::Result<std::string> MintGatewayOpen(const std::string& hostID, const std::string& account,
                                            const std::vector<std::string>& args);
  base::Result<std::string> MintGatewayBearer(const std::string& hostID);

  // Relay API. `relayID` and `serial` come from the verified client certificate (empty: none).
  Answer Enroll(const std::string& body);
  // The relay a certificate identifies, or a 401 answer.
  std::optional<Answer> Authenticate(const std::string& relayID, const std::string& serial) const;
  std::string Version() const;
  Answer Peers(const std::string& relayID) const;
  Answer RenewCert(const std::string& relayID);
  Answer Regions() const;

  // Console.
  std::string NewConsoleSession(const std::string& account);
  std::string ConsoleAccount(const std::string& session) const;  // empty: unknown or expired
  // A one-time code that logs into the console and sends the browser to `target`.
  std::string NewLaunchCode(const std::string& account, const std::string& target);
  std::optional<std::pair<std::string, std::string>> TakeLaunchCode(const std::string& code);  // account, target
  Answer RenewDevterm(const std::string& account, const std::string& body);

 private:
  struct SigningKey {
    std::string kid;
    std::array<uint8_t, 32> seed{};
    std::string state;
  };
  std::vector<DevTermKey> PublishedKeysLocked() const;
  termnet::ClientCertBundle IssueLocked(const std::string& relayID, Relay& relay, base::Error& err);
  std::string SignEd25519Locked(const boost::json::object& claims) const;
  void Changed();

  const CertKey ca_;
  Options opts_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::function<void()> onChange_;
  uint64_t version_ = 1;
  uint64_t nextRelay_ = 1;
  std::map<std::string, std::chrono::system_clock::time_point> joinTokens_;  // sha256 hex -> expiry
  std::map<std::string, Relay> relays_;
  std::map<std::string, TermRelayPeer> devices_;
  std::vector<SigningKey> keys_;
  std::map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>> consoleSessions_;
  std::map<std::string, std::pair<std::string, std::string>> launchCodes_;
};

std::string RandomHex(std::size_t bytes);

}  // namespace velmor::coord
