/*
 * Both ends of the key proof meet in popTag. The relay keeps the NewChallenge secret and sends its
 * challenge part; SignPoP and VerifyPoP then each combine their own private key with the other's
 * public key, which yields the same X25519 value and so the same tag.
 */
#include "derp/pop.h"

#include "crypto/primitives.h"

namespace velmor::derp {
namespace {
std::string_view View(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

base::Result<Key> popTag(const Key& shared, const Key& nonce) {
  // The nonce serves twice, as HKDF salt and as the MAC message, so a tag fits one challenge only.
  std::string k = crypto::HkdfBlake2s(View(shared), View(nonce), kPopLabel, kKeyLen);
  if (k.size() != kKeyLen) return base::Errorf("derp: hkdf: {}", base::Error::New("short HKDF output"));
  return crypto::HmacBlake2s(k, View(nonce));
}

base::Result<PoPResponse> SignPoP(const crypto::PrivateKey& priv, const RegisterChallenge& challenge) {
  auto shared = crypto::X25519(priv, crypto::PublicKey{challenge.ServerPub});
  if (!shared) {
    return base::Errorf("derp: pop x25519: {}", base::Error::New("bad input point: low order point"));
  }
  auto tag = popTag(*shared, challenge.Nonce);
  if (!tag) return tag.error();
  return PoPResponse{*tag};
}

base::Result<ChallengeSecret> NewChallenge() {
  auto priv = crypto::GenerateKey();
  if (!priv) return priv.error();
  ChallengeSecret s{*priv, {}};
  s.challenge.ServerPub = priv->Public().bytes;
  if (auto err = crypto::RandomBytes(s.challenge.Nonce)) return err;
  return s;
}

bool VerifyPoP(const ChallengeSecret& secret, const Key& client_pub, const Key& tag) {
  auto shared = crypto::X25519(secret.server_priv, crypto::PublicKey{client_pub});
  if (!shared) return false;
  auto want = popTag(*shared, secret.challenge.Nonce);
  // A failed derivation counts as a mismatch, and the comparison's duration does not depend on
  // where the tags differ.
  return want && crypto::ConstantTimeEqual(View(*want), View(tag));
}

}  // namespace velmor::derp
