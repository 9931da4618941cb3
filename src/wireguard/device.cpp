// Device lifecycle: threads, up and down, peers and the static identity.
#include <algorithm>

#include "base/log.h"
#include "wireguard/device_impl.h"

namespace velmor::wireguard {

// A factor of 10 turns the 120 s rekey time into 12 s. The initiation rate and both message limits
// keep the values copied from *this. The factor must be positive.
Timings Timings::Scaled(double factor) const {
  auto s = [factor](std::chrono::nanoseconds d) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) / factor));
  };
  Timings t = *this;
  t.rekey_after_time = s(rekey_after_time);
  t.reject_after_time = s(reject_after_time);
  t.rekey_attempt_time = s(rekey_attempt_time);
  t.rekey_timeout = s(rekey_timeout);
  t.keepalive_timeout = s(keepalive_timeout);
  t.cookie_refresh_time = s(cookie_refresh_time);
  t.keepalive_unit = s(keepalive_unit);
  return t;
}

// Levels are cumulative: kVerbose sets both functions, kError one, and kSilent neither. Unset
// functions stay empty, which Impl::Verbose and Impl::Error test before calling.
Logger MakeLogger(LogLevel level, std::string prefix) {
  Logger l;
  auto write = [prefix](const std::string& line) { base::LogLine(prefix + line); };
  if (level >= LogLevel::kError) l.error = write;
  if (level >= LogLevel::kVerbose) l.verbose = write;
  return l;
}

Device::Impl::Impl(std::shared_ptr<TunDevice> t, std::shared_ptr<Bind> b, Logger logger, DeviceOptions opts)
    : tun(std::move(t)), bind(std::move(b)), log(std::move(logger)), options(std::move(opts)) {
  // If the query fails, mtu keeps its default of 1420.
  if (auto m = tun->MTU(); m.ok()) mtu = *m;
}

// Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
// object. Each thread holds such a pointer, so Impl lives until all of them have returned.
void Device::Impl::Start() {
  handshake_worker = std::thread([self = shared_from_this()] { self->RunHandshakeWorker(); });
  tun_reader = std::thread([self = shared_from_this()] { self->RunTunReader(); });
  tun_events = std::thread([self = shared_from_this()] { self->RunTunEvents(); });
}

base::Error Device::Impl::UpLocked() {
  if (closed.load()) return base::Error::New("device closed");
  if (up.load()) return {};
  if (auto err = BindUpdateLocked()) return err;
  // Set only after the bind has opened, so a failed open leaves the device down and a later call
  // can try again.
  up = true;
  std::shared_lock l(peers_mu);
  for (auto& [key, peer] : peers) {
    peer->Start();
    if (peer->persistent_keepalive.load() > 0) peer->SendKeepalive();
  }
  return {};
}

void Device::Impl::DownLocked() {
  // The exchange lets only the call that finds the device up do the teardown.
  if (!up.exchange(false)) return;
  (void)bind->Close();
  // The caller holds state_mu during this join, so a receive thread that waited for state_mu would
  // deadlock.
  for (auto& t : receivers) t.join();
  receivers.clear();
  actual_port = 0;
  std::shared_lock l(peers_mu);
  for (auto& [key, peer] : peers) peer->Stop();
}

// (Re)opens the bind on the configured port and runs one thread per receive function.
base::Error Device::Impl::BindUpdateLocked() {
  (void)bind->Close();
  // The old receive threads must be gone before the bind is opened again and the vector is
  // refilled.
  for (auto& t : receivers) t.join();
  receivers.clear();
  auto opened = bind->Open(listen_port);
  if (!opened.ok()) return opened.error();
  actual_port = opened->port;
  for (auto& fn : opened->receivers) {
    receivers.emplace_back([self = shared_from_this(), fn = std::move(fn)]() mutable { self->RunReceiver(std::move(fn)); });
  }
  Verbose("UDP bind has been updated");
  return {};
}

// Stops things in dependency order: TUN events, then the bind and receivers, the TUN reader, the
// handshake worker, and last the peers and timers those threads use. A second caller returns at
// once, possibly before the first has finished.
void Device::Impl::CloseAll() {
  if (closed.exchange(true)) return;
  (void)tun->Close();  // ends the TUN reader and event threads
  // Joined before state_mu is taken, because the event thread locks it to handle up and down. The
  // id check covers a close made from that thread, which cannot join itself.
  if (tun_events.joinable() && tun_events.get_id() != std::this_thread::get_id()) tun_events.join();
  {
    std::lock_guard l(state_mu);
    // This does nothing on a device that is not up, so the bind is closed explicitly afterwards.
    DownLocked();
    (void)bind->Close();
  }
  if (tun_reader.joinable()) tun_reader.join();
  {
    std::lock_guard l(hq_mu);
    // Changed under hq_mu so that a waiter checking the flag under the same lock cannot miss the
    // notification.
    hq_stop = true;
  }
  hq_cv.notify_all();
  if (handshake_worker.joinable()) handshake_worker.join();
  {
    std::unique_lock l(peers_mu);
    RemoveAllPeersLocked();
  }
  timers.Stop();
  Verbose("Device closed");
}

void Device::Impl::RunTunEvents() {
  while (auto ev = tun->NextEvent()) {
    switch (*ev) {
      case TunEvent::kUp: {
        Verbose("Interface up requested");
        std::lock_guard l(state_mu);
        if (auto err = UpLocked()) Error("Failed to bring up device: " + err.Message());
        break;
      }
      case TunEvent::kDown: {
        Verbose("Interface down requested");
        std::lock_guard l(state_mu);
        DownLocked();
        break;
      }
      case TunEvent::kMTUUpdate:
        if (auto m = tun->MTU(); m.ok()) {
          mtu = *m;
          Verbose(fmt::format("MTU updated: {}", *m));
        }
        break;
    }
  }
}

void Device::Impl::RunTunReader() {
  const int batch = std::max(1, tun->BatchSize());
  // Room for the transport header in front and padding plus tag behind every packet.
  std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(kMaxMessageSize + kHeadroom + 32));
  std::vector<std::span<std::uint8_t>> bufs;
  // The spans hide the last kHeadroom + 32 bytes of each buffer from the TUN, which keeps them
  // free for encryption in place.
  for (auto& s : storage) bufs.emplace_back(s.data(), kMaxMessageSize);  // what the TUN may fill
  std::vector<std::size_t> sizes(batch);
  int errors = 0;
  for (;;) {
    auto n = tun->Read(bufs, sizes, kHeadroom);
    if (!n.ok()) {
      if (closed.load() || n.error().Is(ErrTunClosed)) return;
      Error("Failed to read packet from TUN device: " + n.error().Message());
      // Counts consecutive failures only, since a good read resets it. The 101st in a row ends the
      // thread, after about a second of 10 ms pauses.
      if (++errors > 100) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    errors = 0;
    for (int i = 0; i < *n; ++i) {
      const std::size_t len = sizes[i];
      // Leaves room for the header in front and 32 bytes behind; 16 of those are for the tag and
      // the rest for padding.
      if (len == 0 || len > kMaxMessageSize - kHeadroom - 32) continue;
      std::span<std::uint8_t> buf(storage[i].data(), kHeadroom + len + 32);
      auto addrs = ParsePacketAddrs(buf.subspan(kHeadroom, len));
      if (!addrs) continue;
      PeerPtr peer;
      {
        // The lock covers only the lookup. The shared_ptr keeps the peer alive if it is removed
        // before the packet is sent.
        std::shared_lock l(allowed_mu);
        peer = allowed_ips.Lookup(addrs->dst);
      }
      // Packets without a matching peer, or read while the device is down, are dropped, and
      // reading goes on.
      if (!peer || !up.load()) continue;
      peer->SendPacket(buf, len);
    }
  }
}

PeerPtr Device::Impl::LookupPeer(const Key& pk) {
  std::shared_lock l(peers_mu);
  auto it = peers.find(pk);
  return it == peers.end() ? nullptr : it->second;
}

// The caller must know that pk is new: emplace would keep an existing entry while push_back listed
// the key twice, and peers and peer_order have to hold the same keys.
PeerPtr Device::Impl::NewPeerLocked(const Key& pk) {
  auto peer = Peer::Create(*this, pk);
  peers.emplace(pk, peer);
  peer_order.push_back(pk);
  Verbose(peer->name + " - UAPI: Created");
  return peer;
}

void Device::Impl::RemovePeerLocked(const Key& pk) {
  auto it = peers.find(pk);
  if (it == peers.end()) return;
  // This copy keeps the peer alive past the erase below, up to the log line.
  PeerPtr peer = it->second;
  {
    // Routes go first, so the TUN reader finds no new packets for a peer that is being stopped.
    std::unique_lock l(allowed_mu);
    allowed_ips.RemoveByOwner(peer);
  }
  peer->Stop();
  peer->StopTimers();
  peer->ZeroAndFlushAll();
  peers.erase(it);
  // pk may refer to an element of peer_order itself, as when RemoveAllPeersLocked passes the last
  // one, so it must not be read after this.
  std::erase(peer_order, pk);
  Verbose(peer->name + " - UAPI: Removed");
}

void Device::Impl::RemoveAllPeersLocked() {
  while (!peer_order.empty()) RemovePeerLocked(peer_order.back());
}

// Under peers_mu exclusive.
void Device::Impl::SetPrivateKey(const Key& priv) {
  Key pub = PublicFromPrivate(priv);
  {
    // Setting the same key again changes nothing and leaves sessions alone. The shared lock ends
    // with this block because it cannot be upgraded to the exclusive one below.
    std::shared_lock l(identity_mu);
    if (identity.set && ConstantTimeEqual(identity.private_key, priv)) return;
  }
  // A peer with our own public key would be ourselves.
  if (peers.count(pub)) RemovePeerLocked(pub);
  {
    std::unique_lock l(identity_mu);
    identity.private_key = priv;
    identity.public_key = pub;
    // An all-zero private key means the device has no identity.
    identity.set = !IsZero(priv);
    cookie_checker.Init(pub);
  }
  std::shared_lock il(identity_mu);
  for (auto& [key, peer] : peers) {
    {
      // Values derived from the old private key are recomputed per peer. hs_mu is taken inside
      // identity_mu, following the lock order, and released before the keypairs are expired.
      std::lock_guard l(peer->hs_mu);
      peer->handshake.Recompute(identity);
    }
    peer->ExpireCurrentKeypairs();
  }
}

// ---- public face ----

Device::Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : impl_(std::make_shared<Impl>(std::move(tun), std::move(bind), std::move(logger), std::move(options))) {
  impl_->Start();
}

// Dropping impl_ alone would not end the device, since its threads hold their own references.
// After an explicit Close this call does nothing.
Device::~Device() { Close(); }

base::Error Device::IpcSet(std::string_view text) {
  std::lock_guard l(impl_->ipc_mu);
  if (impl_->closed.load()) return base::Error::New("device closed");
  return impl_->IpcSetLocked(text);
}

base::Result<std::string> Device::IpcGet() {
  std::lock_guard l(impl_->ipc_mu);
  if (impl_->closed.load()) return base::Error::New("device closed");
  return impl_->IpcGetLocked();
}

base::Error Device::Up() {
  std::lock_guard l(impl_->state_mu);
  return impl_->UpLocked();
}

base::Error Device::Down() {
  std::lock_guard l(impl_->state_mu);
  impl_->DownLocked();
  return {};
}

void Device::Close() { impl_->CloseAll(); }

bool Device::IsClosed() const { return impl_->closed.load(); }

}  // namespace velmor::wireguard
