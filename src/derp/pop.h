// Proof that a registering client holds the private half of the key it registers: an X25519
// exchange with a one-time relay key, HKDF-BLAKE2s over the shared value salted with the nonce,
// and an HMAC-BLAKE2s tag over the nonce.
#pragma once

#include <string_view>

#include "base/error.h"
#include "crypto/key.h"
#include "derp/frame.h"

namespace velmor::derp {

// The HKDF info string; relays must use the same 17 bytes.
inline constexpr std::string_view kPopLabel = "velmor-derp-pop-1";
static_assert(kPopLabel.size() == 17);

base::Result<PoPResponse> SignPoP(const crypto::PrivateKey& priv, const RegisterChallenge& challenge);
base::Result<Key> popTag(const Key& shared, const Key& nonce);

// The relay side: a fresh one-time key pair and nonce, and the check of a client's tag.
struct ChallengeSecret {
  crypto::PrivateKey server_priv;
  RegisterChallenge challenge;
};
base::Result<ChallengeSecret> NewChallenge();
bool VerifyPoP(const ChallengeSecret& secret, const Key& client_pub, const Key& tag);

}  // namespace velmor::derp
