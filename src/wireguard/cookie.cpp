/*
 * Computes and checks the two MACs that end a handshake message, and runs the cookie exchange
 * behind the second. AddMacs stamps an outgoing message and remembers its mac1; the receiver
 * checks it and may answer with CreateReply. ConsumeReply decrypts the cookie, later AddMacs calls
 * use it for mac2, and CheckMac2 verifies that. Each class guards its state with its own mutex.
 */
#include "wireguard/cookie.h"

#include <string_view>

namespace velmor::wireguard {
namespace {

// The label yields separate keys from one public key. The checker hashes its own key and the
// generator its peer's, so both sides get the same result.
Key LabelledKey(std::string_view label, const Key& pub) {
  return Hash({Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), pub});
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> MacOffsets(std::span<const std::uint8_t> msg) {
  if (msg.size() == kInitiationSize) return std::pair{Initiation::kMac1Offset, Initiation::kMac2Offset};
  if (msg.size() == kResponseSize) return std::pair{Response::kMac1Offset, Response::kMac2Offset};
  return std::nullopt;
}

void CookieChecker::Init(const Key& our_public) {
  std::lock_guard l(mu_);
  mac1_key_ = LabelledKey("mac1----", our_public);
  cookie_key_ = LabelledKey("cookie--", our_public);
  // Forces a fresh secret at the next reply; until then CheckMac2 fails.
  secret_set_.reset();
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> msg) const {
  auto off = MacOffsets(msg);
  if (!off) return false;
  std::lock_guard l(mu_);
  Mac mac = Mac16(mac1_key_, msg.first(off->first));
  return ConstantTimeEqual(mac, msg.subspan(off->first, 16));
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> msg, Bytes src, SteadyTime now,
                              std::chrono::nanoseconds refresh) const {
  auto off = MacOffsets(msg);
  if (!off) return false;
  std::lock_guard l(mu_);
  if (!secret_set_ || now - *secret_set_ > refresh) return false;
  // No cookie is stored per sender: it is recomputed from the secret and the source bytes, so a
  // cookie used from another address fails.
  Mac cookie = Mac16(secret_, src);
  Mac mac = Mac16(cookie, msg.first(off->second));
  return ConstantTimeEqual(mac, msg.subspan(off->second, 16));
}

CookieReply CookieChecker::CreateReply(std::span<const std::uint8_t> msg, std::uint32_t receiver, Bytes src,
                                       SteadyTime now, std::chrono::nanoseconds refresh) {
  CookieReply reply;
  reply.receiver = receiver;
  auto off = MacOffsets(msg);
  std::lock_guard l(mu_);
  // With a refresh of 120 s, a secret set at 0 s still serves at 120 s and is replaced at 121 s,
  // which ends the cookies made from it.
  if (!secret_set_ || now - *secret_set_ > refresh) {
    RandomBytes(secret_);
    secret_set_ = now;
  }
  Mac cookie = Mac16(secret_, src);
  RandomBytes(reply.nonce);
  // Authenticating mac1 along with the cookie ties the reply to the message it answers.
  Bytes mac1 = off ? msg.subspan(off->first, 16) : Bytes{};
  XAeadSeal(reply.encrypted_cookie, cookie_key_, reply.nonce, cookie, mac1);
  return reply;
}

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard l(mu_);
  mac1_key_ = LabelledKey("mac1----", peer_public);
  cookie_key_ = LabelledKey("cookie--", peer_public);
  cookie_set_.reset();
  last_mac1_.reset();
}

// Must run after the rest of the message is filled in, since both MACs cover the bytes before
// them. mac2 also covers mac1, hence the order; without a fresh cookie it is all zeros.
void CookieGenerator::AddMacs(std::span<std::uint8_t> msg, SteadyTime now, std::chrono::nanoseconds refresh) {
  auto off = MacOffsets(msg);
  if (!off) return;
  std::lock_guard l(mu_);
  Mac mac1 = Mac16(mac1_key_, msg.first(off->first));
  std::memcpy(msg.data() + off->first, mac1.data(), 16);
  last_mac1_ = mac1;
  Mac mac2{};
  if (cookie_set_ && now - *cookie_set_ <= refresh) mac2 = Mac16(cookie_, msg.first(off->second));
  std::memcpy(msg.data() + off->second, mac2.data(), 16);
}

bool CookieGenerator::ConsumeReply(const CookieReply& reply, SteadyTime now) {
  std::lock_guard l(mu_);
  if (!last_mac1_) return false;
  Mac cookie;
  // Opens into a local, so a failed reply leaves the current cookie and last_mac1_ intact and a
  // genuine one can still follow.
  if (!XAeadOpen(cookie, cookie_key_, reply.nonce, reply.encrypted_cookie, *last_mac1_)) return false;
  cookie_ = cookie;
  cookie_set_ = now;
  // One sent message accepts at most one reply.
  last_mac1_.reset();
  return true;
}

}  // namespace velmor::wireguard
