// Ed25519 device-terminal tickets (open, device, renew) verified against the key set that the
// coordination server publishes. The caller supplies the clock; a 15-second leeway absorbs skew.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "token/devterm_claims.h"
#include "token/issuer.h"  // ErrExpired

namespace velmor::token {

inline const base::Error ErrDevtermInvalidTicket = base::Error::New("devterm: invalid ticket");
inline const base::Error ErrDevtermUnknownSigningKey = base::Error::New("devterm: unknown signing key");
inline const base::Error ErrDevtermMissingKid = base::Error::New("devterm: missing kid");

inline constexpr std::chrono::seconds kDevtermLeeway{15};

using Ed25519PublicKey = std::array<uint8_t, 32>;

// An immutable kid -> key map. The node swaps whole sets; a null pointer behaves as empty, so
// the verifiers are free functions over a possibly null set.
class DevtermKeySet {
 public:
  explicit DevtermKeySet(std::unordered_map<std::string, Ed25519PublicKey> keys) : keys_(std::move(keys)) {}
  std::size_t Len() const { return keys_.size(); }
  const Ed25519PublicKey* Find(std::string_view kid) const;

 private:
  std::unordered_map<std::string, Ed25519PublicKey> keys_;
};

std::shared_ptr<const DevtermKeySet> NewDevtermKeySet(std::unordered_map<std::string, Ed25519PublicKey> keys);
inline std::size_t Len(const DevtermKeySet* set) { return set == nullptr ? 0 : set->Len(); }

using TimePoint = std::chrono::system_clock::time_point;

// Errors: ErrDevtermInvalidTicket, ErrDevtermUnknownSigningKey or ErrExpired (identity).
base::Result<OpenClaims> VerifyDevtermOpen(const DevtermKeySet* set, std::string_view ticket, std::string_view relayID,
                                           TimePoint now);
base::Result<DeviceClaims> VerifyDevtermDevice(const DevtermKeySet* set, std::string_view ticket,
                                               std::string_view device, TimePoint now);
base::Result<RenewClaims> VerifyDevtermRenew(const DevtermKeySet* set, std::string_view ticket, TimePoint now);

}  // namespace velmor::token
