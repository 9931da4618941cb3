/*
 * Runs registration as a strict request and reply sequence on the calling thread, returning an
 * empty error on success. The relay may acknowledge at once or demand one proof first; either way
 * the same acknowledgement checks finish the exchange.
 */
#include "derp/register.h"

#include "base/gofmt.h"
#include "derp/client.h"
#include "derp/pop.h"

namespace velmor::derp {

base::Error registerOn(Reader& r, Writer& w, const Key& pub, const crypto::PrivateKey& priv,
                       const std::string& expect_region, const std::string& addr) {
  if (auto err = EncodeRegisterPoP(w, pub)) return base::Errorf("derp register: {}", err);
  auto frame = DecodeFrame(r);
  if (!frame) return base::Errorf("derp ack: {}", frame.error());
  if (frame->type == REGISTER_CHALLENGE) {
    auto ch = DecodeRegisterChallenge(frame->payload);
    if (!ch) return base::Errorf("derp challenge: {}", ch.error());
    auto proof = SignPoP(priv, *ch);
    if (!proof) return base::Errorf("derp pop sign: {}", proof.error());
    if (auto err = EncodeFrame(w, REGISTER_PROOF, proof->Tag)) {
      return base::Errorf("derp pop proof: {}", err);
    }
    // Reusing `frame` sends both paths through the type check below, so a second challenge is
    // refused as not being a REGISTER_ACK.
    frame = DecodeFrame(r);
    if (!frame) return base::Errorf("derp ack after proof: {}", frame.error());
  }
  if (frame->type != REGISTER_ACK) {
    return base::Errorf("derp: expected REGISTER_ACK, got type {}", frame->type);
  }
  std::string reported(frame->payload.begin(), frame->payload.end());
  // An acknowledgement with an empty payload passes even when a region is expected; only two
  // non-empty, differing names fail.
  if (!expect_region.empty() && !reported.empty() && reported != expect_region) {
    return base::Errorf("{}: dialed {} expecting region {} but relay reports {}", ErrRegionMismatch, addr,
                        base::Quote(expect_region), base::Quote(truncateRegion(reported)));
  }
  return {};
}

}  // namespace velmor::derp
