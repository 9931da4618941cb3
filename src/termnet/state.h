// The relay's identity and its state directory: five files, each replaced atomically with mode
// 0600. "identity.json" is written last, so only a complete save counts as enrolled.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/key.h"
#include "termnet/config.h"
#include "termnet/protocol.h"

namespace velmor::termnet {

class relayCoord;

inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr std::string_view kWGKeyFile = "wg.key";
inline constexpr std::string_view kClientCertFile = "client.crt";
inline constexpr std::string_view kClientKeyFile = "client.key";
inline constexpr std::string_view kCoordCAFile = "coord-ca.crt";

struct Identity {
  std::string RelayID;        // "relayId"
  std::string VirtualIP;      // "virtualIP"
  std::string ConsoleOrigin;  // "consoleOrigin"
  std::string TokenHash;      // "tokenHash"
  bool operator==(const Identity&) const = default;
};

// Compact JSON, keys in declaration order, all four always present.
std::string EncodeIdentity(const Identity& id);

struct relayState {
  Identity ID;
  crypto::PrivateKey WGKey;
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
};

struct LoadedState {
  relayState state;
  bool found = false;
};

// found = false without error when "identity.json" does not exist.
base::Result<LoadedState> loadState(const std::string& dir);
// Creates the directory (0700) and writes all five files, "identity.json" last.
base::Error saveState(const std::string& dir, const relayState& state);
base::Error saveCert(const std::string& dir, std::string_view certPEM, std::string_view keyPEM, std::string_view caPEM);
base::Error saveIdentity(const std::string& dir, const std::string& relayID, const std::string& virtualIP,
                         const std::string& consoleOrigin, const std::string& tokenHash);
// Replaces dir/name atomically: hidden temporary file, 0600, write, fsync, close, rename.
// Go's os.ReadFile: the whole file, or a path error ("open PATH: ...", "read PATH: is a
// directory"); `not_exist` tells whether it failed for want of the file.
base::Result<std::string> readFile(const std::string& path, bool* not_exist = nullptr);
base::Error writeFile0600(const std::string& dir, std::string_view name, std::string_view data);

// Lower-case hex SHA-256 of the token; empty for an empty token.
std::string tokenHash(std::string_view token);

// The leaf of a client certificate PEM (its first block, whatever its type).
struct LeafCert {
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
};
base::Result<LeafCert> parseLeaf(std::string_view pem);
// Sets vpn_velmor_relay_client_cert_not_after_seconds; a bad PEM changes nothing.
void noteCertExpiry(std::string_view pem);

// The outcome of ensureIdentity: the stored or enrolled state, and the ticket keys that came with
// an enrolment (none after a plain load).
struct EnsuredIdentity {
  std::vector<DevTermKey> keys;
  bool enrolled = false;
  relayState state;
};
base::Result<EnsuredIdentity> ensureIdentity(const base::Context& ctx, relayCoord& coord, const Config& cfg);

}  // namespace velmor::termnet
