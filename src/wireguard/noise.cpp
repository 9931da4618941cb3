/*
 * Runs both sides of the WireGuard handshake over a running hash and a chaining key. The initiator
 * calls CreateInitiation and ConsumeResponse; the responder calls OpenInitiation, finds the peer
 * by the key it yields, then calls ConsumeInitiation and CreateResponse. Either side ends with
 * DeriveSession. Both must mix the same values in the same order, or the next AeadOpen fails, so a
 * change to one side needs its mirror in the other. The state field of Handshake guards the order
 * of the later steps.
 */
#include "wireguard/noise.h"

#include <string_view>

namespace velmor::wireguard {
namespace {

// Both strings are hashed into the starting state, so changing a single byte breaks the handshake
// with other implementations.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Initial {
  // Must stay declared before `hash`, whose initializer reads it.
  Key chain_key = Hash({AsBytes(kConstruction)});
  Key hash = Hash({chain_key, AsBytes(kIdentifier)});
};
const Initial& InitialState() {
  // Computed on first use and then shared; the language makes this initialization thread-safe.
  static const Initial init;
  return init;
}

void MixHash(Key& h, Bytes data) { h = Hash({h, data}); }
// The chaining key is both input and output, so Kdf1 has to cope with the two being the same
// object.
void MixKey(Key& c, Bytes data) { Kdf1(c, c, data); }

}  // namespace

Tai64n MakeTai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // TAI64 labels start at 2^62; the low 0x0a adds ten seconds.
  const std::uint64_t secs = 0x400000000000000aULL + static_cast<std::uint64_t>(ns / 1'000'000'000);
  // Clears the low 24 bits, giving steps of 16,777,216 ns: 500,000,000 becomes 486,539,264.
  const std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1'000'000'000) & ~std::uint32_t{0xffffff};
  Tai64n out;
  // Big-endian, so that ConsumeInitiation can compare labels with memcmp.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// Has to run again when the identity changes. The zero left on failure is what CreateInitiation
// and ConsumeInitiation test before going on.
void Handshake::Recompute(const StaticIdentity& id) {
  if (!id.set || !SharedSecret(precomputed_static_static, id.private_key, remote_static)) {
    precomputed_static_static.fill(0);
  }
}

// Keeps the peer's static and preshared keys, the precomputed secret and last_timestamp, so a new
// handshake can start and old initiations stay rejected. The caller must release local_index from
// the index table first, as it is lost here.
void Handshake::Clear() {
  SecureZero(hash);
  SecureZero(chain_key);
  SecureZero(local_ephemeral);
  remote_ephemeral.fill(0);
  local_index = 0;
  remote_index = 0;
  state = State::kZeroed;
}

bool CreateInitiation(Handshake& hs, const StaticIdentity& id, std::uint32_t local_index, const Tai64n& now,
                      Initiation& out) {
  if (!id.set || IsZero(hs.precomputed_static_static)) return false;
  // Works on copies; `hs` is written once everything has succeeded, so a failure leaves it as it
  // was.
  Key hash = InitialState().hash, chain = InitialState().chain_key, key;
  MixHash(hash, hs.remote_static);

  Key eph = GeneratePrivateKey();
  out.ephemeral = PublicFromPrivate(eph);
  MixKey(chain, out.ephemeral);
  MixHash(hash, out.ephemeral);

  Key es;
  if (!SharedSecret(es, eph, hs.remote_static)) return false;
  Kdf2(chain, key, chain, es);
  // The hash so far is the associated data, which ties the ciphertext to the whole transcript.
  // Nonce 0 is fine because each derived key seals one message.
  AeadSeal(out.encrypted_static, key, 0, id.public_key, hash);
  MixHash(hash, out.encrypted_static);

  // The static-static secret goes into the timestamp's key, so only a holder of one of the two
  // static private keys can produce it.
  Kdf2(chain, key, chain, hs.precomputed_static_static);
  AeadSeal(out.encrypted_timestamp, key, 0, now, hash);
  MixHash(hash, out.encrypted_timestamp);
  SecureZero(key);
  SecureZero(es);

  out.sender = local_index;
  hs.hash = hash;
  hs.chain_key = chain;
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  SecureZero(eph);
  return true;
}

std::optional<InitiationPartial> OpenInitiation(const Initiation& msg, const StaticIdentity& id) {
  if (!id.set) return std::nullopt;
  InitiationPartial p;
  p.hash = InitialState().hash;
  p.chain_key = InitialState().chain_key;
  // Our own public key, where the initiator mixed in its hs.remote_static.
  MixHash(p.hash, id.public_key);
  MixHash(p.hash, msg.ephemeral);
  MixKey(p.chain_key, msg.ephemeral);

  Key se, key;
  // The same secret as the initiator's `es`, reached from the other two halves.
  if (!SharedSecret(se, id.private_key, msg.ephemeral)) return std::nullopt;
  Kdf2(p.chain_key, key, p.chain_key, se);
  const bool ok = AeadOpen(p.initiator_static, key, 0, msg.encrypted_static, p.hash);
  SecureZero(key);
  SecureZero(se);
  if (!ok) return std::nullopt;
  MixHash(p.hash, msg.encrypted_static);
  return p;
}

// `hs` must belong to the peer whose key is p.initiator_static. It is left untouched on failure,
// so a forged message cannot disturb an exchange in progress.
bool ConsumeInitiation(Handshake& hs, const Initiation& msg, InitiationPartial& p) {
  if (IsZero(hs.precomputed_static_static)) return false;
  Key chain = p.chain_key, hash = p.hash, key;
  Kdf2(chain, key, chain, hs.precomputed_static_static);
  Tai64n ts;
  const bool ok = AeadOpen(ts, key, 0, msg.encrypted_timestamp, hash);
  SecureZero(key);
  if (!ok) return false;
  MixHash(hash, msg.encrypted_timestamp);
  // Big-endian seconds then nanoseconds: byte order is time order.
  if (std::memcmp(ts.data(), hs.last_timestamp.data(), ts.size()) <= 0) return false;

  hs.hash = hash;
  hs.chain_key = chain;
  hs.remote_index = msg.sender;
  hs.remote_ephemeral = msg.ephemeral;
  hs.last_timestamp = ts;
  hs.state = Handshake::State::kInitiationConsumed;
  return true;
}

// Unlike the other steps this one mixes straight into `hs`, so a failed key agreement clears the
// handshake instead of leaving it half mixed.
bool CreateResponse(Handshake& hs, std::uint32_t local_index, Response& out) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Key eph = GeneratePrivateKey();
  out.ephemeral = PublicFromPrivate(eph);
  out.sender = local_index;
  out.receiver = hs.remote_index;
  MixHash(hs.hash, out.ephemeral);
  MixKey(hs.chain_key, out.ephemeral);

  Key dh, tau, key;
  bool ok = SharedSecret(dh, eph, hs.remote_ephemeral);
  if (ok) {
    MixKey(hs.chain_key, dh);
    ok = SharedSecret(dh, eph, hs.remote_static);
  }
  SecureZero(eph);
  if (!ok) {
    hs.Clear();
    return false;
  }
  MixKey(hs.chain_key, dh);
  // One call yields the next chaining key, a value for the hash and the sealing key, all depending
  // on the preshared key.
  Kdf3(hs.chain_key, tau, key, hs.chain_key, hs.preshared_key);
  MixHash(hs.hash, tau);
  AeadSeal(out.encrypted_nothing, key, 0, {}, hs.hash);
  MixHash(hs.hash, out.encrypted_nothing);
  SecureZero(dh);
  SecureZero(tau);
  SecureZero(key);
  hs.local_index = local_index;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool ConsumeResponse(Handshake& hs, const StaticIdentity& id, const Response& msg) {
  if (hs.state != Handshake::State::kInitiationCreated || !id.set) return false;
  // Copies again: after a bad response `hs` stays in kInitiationCreated, and the real one can
  // still be accepted.
  Key hash = hs.hash, chain = hs.chain_key, dh, tau, key;
  MixHash(hash, msg.ephemeral);
  MixKey(chain, msg.ephemeral);
  if (!SharedSecret(dh, hs.local_ephemeral, msg.ephemeral)) return false;
  MixKey(chain, dh);
  // Mirrors the responder's second agreement, its ephemeral key with our static one.
  if (!SharedSecret(dh, id.private_key, msg.ephemeral)) return false;
  MixKey(chain, dh);
  Kdf3(chain, tau, key, chain, hs.preshared_key);
  MixHash(hash, tau);
  std::array<std::uint8_t, 0> nothing{};
  const bool ok = AeadOpen(nothing, key, 0, msg.encrypted_nothing, hash);
  SecureZero(dh);
  SecureZero(tau);
  SecureZero(key);
  if (!ok) return false;
  MixHash(hash, msg.encrypted_nothing);

  hs.hash = hash;
  hs.chain_key = chain;
  hs.remote_index = msg.sender;
  hs.state = Handshake::State::kResponseConsumed;
  SecureZero(hs.local_ephemeral);
  return true;
}

// The two roles take the outputs in opposite order, so one side's send key is the other's recv
// key. Clear resets the state, so a second call returns nullopt.
std::optional<SessionKeys> DeriveSession(Handshake& hs) {
  SessionKeys k;
  if (hs.state == Handshake::State::kResponseConsumed) {
    Kdf2(k.send, k.recv, hs.chain_key, {});
    k.initiator = true;
  } else if (hs.state == Handshake::State::kResponseCreated) {
    Kdf2(k.recv, k.send, hs.chain_key, {});
    k.initiator = false;
  } else {
    return std::nullopt;
  }
  // The indexes are read before Clear zeroes them.
  k.local_index = hs.local_index;
  k.remote_index = hs.remote_index;
  hs.Clear();
  return k;
}

}  // namespace velmor::wireguard
