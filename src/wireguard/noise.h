// The Noise_IKpsk2 handshake: creating and consuming initiations and responses, and deriving
// the transport keys. Pure protocol state; indexes, peers and timing live in the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace velmor::wireguard {

// TAI64N label of a wall-clock time, its nanoseconds rounded down to about 16 ms so that the
// value does not leak fine timing.
Tai64n MakeTai64n(std::chrono::system_clock::time_point t);

struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool set = false;
};

// One peer's handshake in progress (guarded by the peer).
struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  State state = State::kZeroed;
  Key hash{};
  Key chain_key{};
  Key preshared_key{};
  Key local_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Key remote_static{};
  Key remote_ephemeral{};
  Key precomputed_static_static{};  // DH(our static, their static); zero when unusable
  Tai64n last_timestamp{};

  void Recompute(const StaticIdentity& id);
  void Clear();  // forgets every secret of the exchange in progress
};

// Initiator: fills `out` (without macs) and moves the handshake to kInitiationCreated.
bool CreateInitiation(Handshake& hs, const StaticIdentity& id, std::uint32_t local_index, const Tai64n& now,
                      Initiation& out);

// Responder, first half: decrypts the initiator's static key with our identity.
struct InitiationPartial {
  Key hash{};
  Key chain_key{};
  Key initiator_static{};
};
std::optional<InitiationPartial> OpenInitiation(const Initiation& msg, const StaticIdentity& id);
// Responder, second half, with the handshake of the peer owning that key: checks the timestamp
// against replay (it must exceed the last accepted one) and moves to kInitiationConsumed.
bool ConsumeInitiation(Handshake& hs, const Initiation& msg, InitiationPartial& partial);

bool CreateResponse(Handshake& hs, std::uint32_t local_index, Response& out);
// Initiator: consumes the response matching our initiation and moves to kResponseConsumed.
bool ConsumeResponse(Handshake& hs, const StaticIdentity& id, const Response& msg);

struct SessionKeys {
  Key send{};
  Key recv{};
  bool initiator = false;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};
// Derives the transport keys after kResponseConsumed or kResponseCreated and zeroes the handshake.
std::optional<SessionKeys> DeriveSession(Handshake& hs);

}  // namespace velmor::wireguard
