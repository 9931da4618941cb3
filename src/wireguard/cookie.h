// mac1/mac2 and cookie replies, the protocol's defence against handshake floods.
//
// The responder side (CookieChecker) validates mac1 on every handshake message and, when under
// load, demands a valid mac2: a MAC keyed with a cookie that only a sender able to receive at its
// source address can know. The initiator side (CookieGenerator, one per peer) adds the macs and
// consumes cookie replies.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <span>

#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace velmor::wireguard {

using SteadyTime = std::chrono::steady_clock::time_point;

class CookieChecker {
 public:
  void Init(const Key& our_public);  // on every change of the static key
  // `msg` is a whole initiation or response.
  bool CheckMac1(std::span<const std::uint8_t> msg) const;
  bool CheckMac2(std::span<const std::uint8_t> msg, Bytes src, SteadyTime now, std::chrono::nanoseconds refresh) const;
  // A reply to `msg` (whose sender index is `receiver`) carrying the cookie for `src`.
  CookieReply CreateReply(std::span<const std::uint8_t> msg, std::uint32_t receiver, Bytes src, SteadyTime now,
                          std::chrono::nanoseconds refresh);

 private:
  mutable std::mutex mu_;
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  std::optional<SteadyTime> secret_set_;
};

class CookieGenerator {
 public:
  void Init(const Key& peer_public);
  // Writes mac1 and (with a fresh cookie) mac2 into the marshalled message.
  void AddMacs(std::span<std::uint8_t> msg, SteadyTime now, std::chrono::nanoseconds refresh);
  // Stores the cookie of a reply to the last message we sent; false if it does not authenticate.
  bool ConsumeReply(const CookieReply& reply, SteadyTime now);

 private:
  std::mutex mu_;
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  std::optional<SteadyTime> cookie_set_;
  std::optional<Mac> last_mac1_;
};

// Offsets of mac1 and mac2 for an initiation or response; nullopt for other messages.
std::optional<std::pair<std::size_t, std::size_t>> MacOffsets(std::span<const std::uint8_t> msg);

}  // namespace velmor::wireguard
