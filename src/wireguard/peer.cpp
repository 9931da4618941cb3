// A peer: sending, keypair rotation and the protocol's timers.
#include <algorithm>
#include <random>

#include "base/base64.h"
#include "wireguard/device_impl.h"

namespace velmor::wireguard {
namespace {

// A 32-byte key encodes to 44 characters, the last being '='. Taking 4 from position 39 ends just
// before it.
std::string PeerName(const Key& k) {
  std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

// Wall-clock time, for the recorded time of the last handshake; intervals use Steady, which clock
// changes do not move.
std::int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Padding hides the exact packet length: up to a multiple of 16, never beyond the MTU.
std::size_t PaddedLen(std::size_t len, int mtu) {
  std::size_t last = len;
  const std::size_t m = mtu > 0 ? static_cast<std::size_t>(mtu) : 0;
  // Without an MTU just the rounding applies: 100 becomes 112.
  if (m == 0) return (last + 15) & ~std::size_t{15};
  // A packet longer than the MTU is padded by its last MTU-sized piece. With an MTU of 1420, 2940
  // leaves 100, which rounds to 112, so the result is 2952. A length of 1415 would round to 1424
  // and is cut to 1420.
  if (last > m) last %= m;
  std::size_t padded = (last + 15) & ~std::size_t{15};
  if (padded > m) padded = m;
  return len + (padded - last);
}

std::uint32_t RandomU32() {
  // One generator per thread, so callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

}  // namespace

// The entry holds the peer, so an index that is not deleted later keeps the peer alive.
std::uint32_t IndexTable::NewForHandshake(const PeerPtr& peer) {
  std::unique_lock l(mu_);
  for (;;) {
    std::uint32_t index = RandomU32();
    // try_emplace inserts nothing when the index is taken, and the loop draws another.
    if (table_.try_emplace(index, Entry{peer, nullptr}).second) return index;
  }
}

void IndexTable::SwapToKeypair(std::uint32_t index, const KeypairPtr& kp) {
  std::unique_lock l(mu_);
  auto it = table_.find(index);
  // An index deleted in the meantime is not put back.
  if (it != table_.end()) it->second.keypair = kp;
}

void IndexTable::Delete(std::uint32_t index) {
  std::unique_lock l(mu_);
  table_.erase(index);
}

// Returns a copy, so the caller's peer and keypair outlive the lock and a Delete on another
// thread.
std::optional<IndexTable::Entry> IndexTable::Lookup(std::uint32_t index) const {
  std::shared_lock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

Peer::Peer(Device::Impl& d, const Key& pk) : device(d), public_key(pk), name(PeerName(pk)) {
  handshake.remote_static = pk;
  cookies.Init(pk);
}

Peer::~Peer() = default;

// Peers must be made here, not with the constructor: the timers are set up from a weak pointer,
// which needs the finished shared one. Since the callbacks hold it weakly, a pending timer does
// not keep a peer alive, and they do nothing once the peer has stopped or the device is down.
PeerPtr Peer::Create(Device::Impl& device, const Key& public_key) {
  auto peer = std::make_shared<Peer>(device, public_key);
  std::weak_ptr<Peer> weak = peer;
  auto bind = [weak](void (Peer::*fn)()) {
    return [weak, fn] {
      if (auto p = weak.lock(); p && p->running.load() && p->device.up.load()) ((*p).*fn)();
    };
  };
  peer->retransmit_handshake.emplace(device.timers, bind(&Peer::OnRetransmitHandshake));
  peer->send_keepalive.emplace(device.timers, bind(&Peer::OnSendKeepalive));
  peer->new_handshake.emplace(device.timers, bind(&Peer::OnNewHandshake));
  peer->zero_key_material.emplace(device.timers, bind(&Peer::OnZeroKeyMaterial));
  peer->persistent_keepalive_timer.emplace(device.timers, bind(&Peer::OnPersistentKeepalive));
  {
    std::shared_lock l(device.identity_mu);
    peer->handshake.Recompute(device.identity);
  }
  return peer;
}

void Peer::Start() {
  if (running.exchange(true)) return;
  device.Verbose(name + " - Starting");
  {
    std::lock_guard l(hs_mu);
    // Dated back past the rekey timeout, so the first initiation is not held up by the rate limit.
    last_sent_handshake = Steady::now() - device.timings().rekey_timeout - std::chrono::seconds(1);
  }
  handshake_attempts = 0;
  need_another_keepalive = false;
  sent_last_minute_handshake = false;
}

// `running` is cleared first so that timer callbacks and senders see it; then the timers go, then
// the keys. In the opposite order a timer could start a new handshake after the wipe.
void Peer::Stop() {
  if (!running.exchange(false)) return;
  device.Verbose(name + " - Stopping");
  StopTimers();
  ZeroAndFlushAll();
}

EndpointPtr Peer::Endpoint() {
  std::lock_guard l(endpoint_mu);
  return endpoint;
}

// The latest endpoint replaces the one before, which lets a peer change its address.
void Peer::SetEndpointFromPacket(const EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard l(endpoint_mu);
  endpoint = ep;
}

base::Error Peer::SendBuffer(std::span<const std::uint8_t> data) {
  EndpointPtr ep = Endpoint();
  if (!ep) return base::Error::New("no known endpoint for peer");
  std::span<const std::uint8_t> bufs[] = {data};
  auto err = device.bind->Send(bufs, ep);
  // Counts bytes on the wire, header, padding and tag included, and leaves out failed sends.
  if (!err) tx_bytes += data.size();
  return err;
}

// ---- sending ----

KeypairPtr Peer::CurrentKeypair() {
  std::lock_guard l(kp_mu);
  return current;
}

// The plaintext must already sit at kHeadroom, with room after it for padding and tag. Returns
// false when the keypair has no nonces left, and then `buf` is untouched. A failed send still
// returns true: the packet is logged and lost, not queued.
bool Peer::EncryptAndSend(const KeypairPtr& kp, std::span<std::uint8_t> buf, std::size_t plain_len) {
  const auto& t = device.timings();
  const std::size_t padded = PaddedLen(plain_len, device.mtu.load());
  std::uint64_t nonce;
  {
    // The nonce is taken and used under one lock, so no two packets are sealed with the same nonce
    // and the cipher is used by one thread at a time.
    std::lock_guard l(kp->send_mu);
    nonce = kp->send_nonce;
    if (nonce >= t.reject_after_messages) return false;
    ++kp->send_nonce;
    std::uint8_t* p = buf.data();
    p[0] = static_cast<std::uint8_t>(MessageType::kTransport);
    p[1] = p[2] = p[3] = 0;
    PutU32(p + 4, kp->remote_index);
    PutU64(p + 8, nonce);
    // Zeroed so that old buffer contents are not sent as padding.
    std::fill(p + kHeadroom + plain_len, p + kHeadroom + padded, 0);
    kp->send.SealInPlace(p + kHeadroom, padded, nonce);
  }
  const std::size_t total = kHeadroom + padded + kTagLen;
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  if (auto err = SendBuffer(buf.first(total))) {
    device.Verbose(name + " - Failed to send data packet: " + err.Message());
  } else if (plain_len > 0) {
    TimersDataSent();
  }
  // Keep the key fresh: the initiator rekeys after a time or a number of messages.
  if (kp->initiator && (nonce > t.rekey_after_messages || Steady::now() - kp->created > t.rekey_after_time)) {
    // May be reached for packet after packet; the rate limit inside lets one through per
    // rekey_timeout.
    SendHandshakeInitiation(false);
  }
  return true;
}

// A first look, not a reservation: another thread may use the last nonce before the caller does,
// so EncryptAndSend checks again.
static bool UsableForSending(const KeypairPtr& kp, const Timings& t) {
  if (!kp) return false;
  if (Steady::now() - kp->created >= t.reject_after_time) return false;
  std::lock_guard l(kp->send_mu);
  return kp->send_nonce < t.reject_after_messages;
}

void Peer::SendPacket(std::span<std::uint8_t> buf, std::size_t plain_len) {
  if (!running.load()) return;
  // The direct path is taken when nothing is staged, so that a new packet does not overtake older
  // ones.
  if (staged_count.load() == 0) {
    KeypairPtr kp = CurrentKeypair();
    if (UsableForSending(kp, device.timings()) && EncryptAndSend(kp, buf, plain_len)) return;
  }
  // The plaintext is still intact here, even after a failed EncryptAndSend.
  StagePacket(buf.subspan(kHeadroom, plain_len));
  SendStagedPackets();
}

void Peer::StagePacket(std::span<const std::uint8_t> plain) {
  std::lock_guard l(staged_mu);
  if (staged.size() >= kMaxStaged) staged.pop_front();  // the oldest goes first
  staged.emplace_back(plain.begin(), plain.end());
  // Mirrors staged.size() so that SendPacket can test it without the lock; each change to the
  // queue has to update it.
  staged_count = staged.size();
}

void Peer::SendStagedPackets() {
  if (!running.load() || !device.up.load()) return;
  std::deque<std::vector<std::uint8_t>> batch;
  {
    std::lock_guard l(staged_mu);
    if (staged.empty()) return;
    KeypairPtr kp = CurrentKeypair();
    if (!UsableForSending(kp, device.timings())) {
      // Sent outside the lock below.
    } else {
      // Takes the whole queue in one step, so encryption and sending run without staged_mu.
      batch.swap(staged);
      staged_count = 0;
    }
  }
  // The queue was not empty, so an empty batch means there is no usable keypair. The packets stay
  // staged until a handshake supplies one.
  if (batch.empty()) {
    SendHandshakeInitiation(false);
    return;
  }
  // Read again outside the lock, so it may differ from the one checked above or be null.
  KeypairPtr kp = CurrentKeypair();
  std::vector<std::uint8_t> buf;
  while (!batch.empty()) {
    auto& plain = batch.front();
    // Padding adds at most 15 bytes, so 16 covers it.
    buf.assign(kHeadroom + plain.size() + 16 + kTagLen, 0);
    std::copy(plain.begin(), plain.end(), buf.begin() + kHeadroom);
    if (!kp || !EncryptAndSend(kp, buf, plain.size())) {
      // The keypair ran out of nonces: put the rest back and start a new handshake.
      std::lock_guard l(staged_mu);
      // Goes from the back so that order is kept: with B and C unsent and D newly staged, C and
      // then B are pushed in front, giving B, C, D.
      while (!batch.empty()) {
        staged.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      while (staged.size() > kMaxStaged) staged.pop_front();
      staged_count = staged.size();
      break;
    }
    batch.pop_front();
  }
  if (!batch.empty() || staged_count.load() > 0) SendHandshakeInitiation(false);
}

void Peer::SendKeepalive() {
  {
    std::lock_guard l(staged_mu);
    // With packets waiting an empty one is not needed, as they serve as the keepalive themselves.
    // Without a usable keypair this starts a handshake.
    if (staged.empty() && running.load()) {
      staged.emplace_back();
      staged_count = 1;
    }
  }
  SendStagedPackets();
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  // A fresh attempt gets the full number of retries; a retry keeps counting.
  if (!is_retry) handshake_attempts = 0;
  Initiation msg;
  {
    // identity_mu comes before hs_mu; code that holds both must keep this order to avoid a
    // deadlock.
    std::shared_lock il(device.identity_mu);
    std::lock_guard l(hs_mu);
    // Checked again under the handshake lock, which Stop takes to wipe the handshake: a peer
    // removed since the caller looked must not get a new index (which would keep it alive) or
    // a new ephemeral key.
    if (!running.load()) return;
    const auto now = Steady::now();
    if (now - last_sent_handshake < device.timings().rekey_timeout) return;
    last_sent_handshake = now;
    // Drops the index of the unfinished attempt, so a late response to it no longer finds this
    // peer.
    if (handshake.local_index != 0) device.indexes.Delete(handshake.local_index);
    const std::uint32_t index = device.indexes.NewForHandshake(shared_from_this());
    if (!CreateInitiation(handshake, device.identity, index, MakeTai64n(std::chrono::system_clock::now()), msg)) {
      device.indexes.Delete(index);
      handshake.local_index = 0;
      device.Error(name + " - Failed to create initiation message");
      return;
    }
  }
  device.Verbose(name + " - Sending handshake initiation");
  std::array<std::uint8_t, kInitiationSize> wire;
  Marshal(msg, wire);
  // The macs cover the marshalled bytes, so this has to follow Marshal.
  cookies.AddMacs(wire, Steady::now(), device.timings().cookie_refresh_time);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  if (auto err = SendBuffer(wire)) {
    device.Verbose(name + " - Failed to send handshake initiation: " + err.Message());
  }
  // Runs after a failed send too, so the retransmit timer tries again.
  TimersHandshakeInitiated();
}

void Peer::SendHandshakeResponse() {
  Response msg;
  {
    std::lock_guard l(hs_mu);
    // Answering also holds back an initiation of our own for rekey_timeout.
    last_sent_handshake = Steady::now();
    if (handshake.local_index != 0) device.indexes.Delete(handshake.local_index);
    const std::uint32_t index = device.indexes.NewForHandshake(shared_from_this());
    if (!CreateResponse(handshake, index, msg)) {
      device.indexes.Delete(index);
      handshake.local_index = 0;
      device.Error(name + " - Failed to create response message");
      return;
    }
  }
  device.Verbose(name + " - Sending handshake response");
  std::array<std::uint8_t, kResponseSize> wire;
  Marshal(msg, wire);
  cookies.AddMacs(wire, Steady::now(), device.timings().cookie_refresh_time);
  // The keypair is installed before the response leaves, so it is ready when the initiator's first
  // data packet comes back.
  BeginSymmetricSession();
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  if (auto err = SendBuffer(wire)) {
    device.Verbose(name + " - Failed to send handshake response: " + err.Message());
  }
}

// ---- keypairs ----

void Peer::DeleteKeypair(KeypairPtr& kp) {
  // Callers hold kp_mu. Once the index is gone, packets that name it find no keypair; threads
  // already holding the keypair may finish with it.
  if (kp) device.indexes.Delete(kp->local_index);
  kp.reset();  // the cipher contexts wipe their keys when the last user lets go
}

void Peer::BeginSymmetricSession() {
  std::optional<SessionKeys> keys;
  {
    std::lock_guard l(hs_mu);
    keys = DeriveSession(handshake);
  }
  if (!keys) return;
  // The link back to the peer is weak, as the peer owns its keypairs and a strong one would form a
  // cycle.
  auto kp = std::make_shared<Keypair>(*keys, weak_from_this());
  SecureZero(keys->send);
  SecureZero(keys->recv);
  // The handshake's index becomes the session's; DeriveSession has reset it in the handshake, so a
  // later initiation will not delete it.
  device.indexes.SwapToKeypair(kp->local_index, kp);

  std::lock_guard l(kp_mu);
  // The initiator has seen a valid response, so the peer holds the keys and sending can start at
  // once. With A current and B new, A becomes previous and B current, so late packets under A
  // still open.
  if (kp->initiator) {
    if (next) {
      // A confirmed-less keypair from our role as responder is superseded by this one.
      DeleteKeypair(previous);
      previous = std::move(next);
      DeleteKeypair(current);
    } else {
      DeleteKeypair(previous);
      previous = std::move(current);
    }
    current = kp;
  } else {
    DeleteKeypair(next);
    // The responder does not yet know that its response arrived, so the keypair waits here until
    // ReceivedWithKeypair moves it up.
    next = kp;
    DeleteKeypair(previous);
  }
}

// The first packet under `next` proves that the initiator has the keys. Returns true for that one
// promotion and false for packets under another keypair.
bool Peer::ReceivedWithKeypair(const KeypairPtr& kp) {
  std::lock_guard l(kp_mu);
  if (!next || next != kp) return false;
  DeleteKeypair(previous);
  previous = std::move(current);
  current = std::move(next);
  return true;
}

// Stops sending under the present keys but leaves the keypairs in the table, so packets on their
// way in still find them. The next packet out then needs a new handshake, which the back-dated
// time allows at once.
void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard l(hs_mu);
    if (handshake.local_index != 0) device.indexes.Delete(handshake.local_index);
    handshake.Clear();
    last_sent_handshake = Steady::now() - device.timings().rekey_timeout - std::chrono::seconds(1);
  }
  std::lock_guard l(kp_mu);
  // Out of nonces: nothing more is sent with them.
  for (auto* kp : {&current, &next}) {
    if (*kp) {
      std::lock_guard sl((*kp)->send_mu);
      (*kp)->send_nonce = device.timings().reject_after_messages;
    }
  }
}

// Takes the three locks one after another, not nested, so it adds no lock order. A peer that is
// still running can start a new handshake afterwards.
void Peer::ZeroAndFlushAll() {
  {
    std::lock_guard l(kp_mu);
    DeleteKeypair(previous);
    DeleteKeypair(current);
    DeleteKeypair(next);
  }
  {
    std::lock_guard l(hs_mu);
    if (handshake.local_index != 0) device.indexes.Delete(handshake.local_index);
    handshake.Clear();
  }
  std::lock_guard l(staged_mu);
  staged.clear();
  staged_count = 0;
}

void Peer::KeepKeyFreshReceiving() {
  KeypairPtr kp = CurrentKeypair();
  if (!kp || !kp->initiator) return;
  const auto& t = device.timings();
  // At the usual 180, 10 and 5 seconds this starts after 165, in time for a new handshake before
  // the keys expire. The flag limits it to one attempt until TimersHandshakeComplete resets it.
  if (Steady::now() - kp->created > t.reject_after_time - t.keepalive_timeout - t.rekey_timeout &&
      !sent_last_minute_handshake.exchange(true)) {
    SendHandshakeInitiation(false);
  }
}

// ---- timers ----

std::chrono::nanoseconds Peer::Jitter() const {
  // Up to a fifteenth of the retry interval (a third of a second at the usual five).
  const auto max = std::max<std::int64_t>(1, device.timings().rekey_timeout.count() / 15);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(RandomU32()) % max);
}

void Peer::TimersDataSent() {
  // A pending timer is not moved, so it runs from the first unanswered packet; pushing it back on
  // each send would let a steady sender wait forever.
  if (!new_handshake->Pending()) {
    new_handshake->Mod(device.timings().keepalive_timeout + device.timings().rekey_timeout + Jitter());
  }
}

void Peer::TimersDataReceived() {
  // Gives our own traffic a chance to serve as the answer. Data that arrives while the timer runs
  // is noted, and OnSendKeepalive then arms it once more.
  if (!send_keepalive->Pending()) {
    send_keepalive->Mod(device.timings().keepalive_timeout);
  } else {
    need_another_keepalive = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() { send_keepalive->Del(); }

// Hearing from the peer shows the session works, so the wait begun by TimersDataSent ends.
void Peer::TimersAnyAuthenticatedPacketReceived() { new_handshake->Del(); }

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const std::uint32_t interval = persistent_keepalive.load();
  // Zero turns the feature off. Otherwise the wait restarts with each packet, so it fires after a
  // full interval of silence.
  if (interval > 0) {
    persistent_keepalive_timer->Mod(device.timings().keepalive_unit * interval);
  }
}

void Peer::TimersHandshakeInitiated() {
  send_keepalive->Del();
  retransmit_handshake->Mod(device.timings().rekey_timeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  retransmit_handshake->Del();
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  last_handshake_ns = WallNowNs();
}

// Each new session restarts the wait, so keys are wiped after three lifetimes without a new one:
// 540 seconds at the usual 180.
void Peer::TimersSessionDerived() { zero_key_material->Mod(device.timings().reject_after_time * 3); }

void Peer::StopTimers() {
  retransmit_handshake->Del();
  send_keepalive->Del();
  new_handshake->Del();
  zero_key_material->Del();
  persistent_keepalive_timer->Del();
}

void Peer::OnRetransmitHandshake() {
  const auto& t = device.timings();
  // At the usual 90 and 5 seconds this is 18. The count must reach 19 to give up, which makes 19
  // retries and the first try: the 20 in the message.
  const int max_attempts = static_cast<int>(t.rekey_attempt_time / t.rekey_timeout);
  if (handshake_attempts.load() > max_attempts) {
    device.Verbose(fmt::format("{} - Handshake did not complete after {} attempts, giving up", name,
                               max_attempts + 2));
    {
      std::lock_guard l(staged_mu);
      staged.clear();
      staged_count = 0;
    }
    // Nothing more will be sent; wipe the keys if no handshake ever completes.
    if (!zero_key_material->Pending()) zero_key_material->Mod(t.reject_after_time * 3);
    return;
  }
  ++handshake_attempts;
  device.Verbose(fmt::format("{} - Handshake did not complete after {} seconds, retrying (try {})", name,
                             std::chrono::duration_cast<std::chrono::seconds>(t.rekey_timeout).count(),
                             handshake_attempts.load() + 1));
  if (auto ep = Endpoint()) ep->ClearSrc();
  // `true` keeps the attempt count, without which the limit above would not be reached.
  SendHandshakeInitiation(true);
}

void Peer::OnSendKeepalive() {
  SendKeepalive();
  // The exchange uses up the request, so data received earlier leads to one further keepalive, not
  // an endless series.
  if (need_another_keepalive.exchange(false)) send_keepalive->Mod(device.timings().keepalive_timeout);
}

// Fires when data we sent brought nothing back in time. This is a fresh attempt, not a retry, so
// the count starts from zero.
void Peer::OnNewHandshake() {
  const auto& t = device.timings();
  device.Verbose(fmt::format("{} - Retrying handshake because we stopped hearing back after {} seconds", name,
                             std::chrono::duration_cast<std::chrono::seconds>(t.keepalive_timeout + t.rekey_timeout)
                                 .count()));
  if (auto ep = Endpoint()) ep->ClearSrc();
  SendHandshakeInitiation(false);
}

void Peer::OnZeroKeyMaterial() {
  device.Verbose(name + " - Removing all keys, since we haven't received a new one in a while");
  ZeroAndFlushAll();
}

void Peer::OnPersistentKeepalive() {
  // The interval may have been set to zero after the timer was armed. The timer is armed again by
  // the sending path, not here.
  if (persistent_keepalive.load() > 0) SendKeepalive();
}

}  // namespace velmor::wireguard
