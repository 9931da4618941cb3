// The receive path: transport data is decrypted on the receiving thread; handshake messages go
// through a bounded queue to the handshake thread, where load is measured and cookies demanded.
#include "wireguard/device_impl.h"

namespace velmor::wireguard {
namespace {

// Turns a steady-clock time into a plain count, so that UnderLoad can keep its deadline in an
// atomic that is read without a lock.
std::int64_t SteadyNs(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The rate limiter's key for a sender: its address (IPv6 cut to the /64), or its endpoint bytes
// when the transport has no addresses.
std::string LimiterKey(const Endpoint& ep) {
  if (auto ip = ep.DstIP()) {
    auto span = ip->Span();
    return std::string(reinterpret_cast<const char*>(span.data()), ip->v6 ? 8 : 4);
  }
  auto bytes = ep.DstToBytes();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Runs until receive fails. The same buffers serve each round, so transport packets must be
// finished with, decryption in place included, before the next receive, and handshake messages are
// copied into the queue.
void Device::Impl::RunReceiver(ReceiveFunc receive) {
  const int batch = std::max(1, bind->BatchSize());
  std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(kMaxMessageSize));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  for (;;) {
    auto n = receive(bufs, sizes, eps);
    if (!n.ok()) {
      if (up.load() && !closed.load()) Verbose("Routine: receive incoming - stopped: " + n.error().Message());
      return;
    }
    for (int i = 0; i < *n; ++i) {
      std::span<std::uint8_t> packet(storage[i].data(), std::min(sizes[i], storage[i].size()));
      auto type = PeekType(packet);
      if (!type) continue;
      switch (*type) {
        case MessageType::kTransport:
          // HandleTransport reads the header and subtracts the header and tag lengths unchecked,
          // so shorter packets must stop here.
          if (packet.size() >= kMinTransportSize) HandleTransport(packet, eps[i]);
          break;
        case MessageType::kInitiation:
        case MessageType::kResponse:
        case MessageType::kCookieReply: {
          const std::size_t want = *type == MessageType::kInitiation ? kInitiationSize
                                   : *type == MessageType::kResponse ? kResponseSize
                                                                     : kCookieReplySize;
          // These have one fixed size per type. The breaks leave only the switch, so the endpoint
          // slot is still cleared below.
          if (packet.size() != want) break;
          std::lock_guard l(hq_mu);
          if (hq.size() >= kHandshakeQueueSize) break;  // flooded: drop
          hq.push_back(HandshakeItem{{packet.begin(), packet.end()}, eps[i]});
          hq_cv.notify_one();
          break;
        }
      }
      eps[i].reset();
    }
  }
}

// Maps the receiver index to a keypair, authenticates the packet, then updates peer state, and
// last writes the inner packet to the tunnel. A packet that fails a check is dropped without an
// answer.
void Device::Impl::HandleTransport(std::span<std::uint8_t> packet, const EndpointPtr& ep) {
  const auto& t = timings();
  auto entry = indexes.Lookup(GetU32(packet.data() + 4));
  // An index without a keypair belongs to a handshake still under way, which cannot carry data
  // yet.
  if (!entry || !entry->keypair) return;
  const KeypairPtr& kp = entry->keypair;
  PeerPtr peer = kp->peer.lock();
  if (!peer || !peer->running.load()) return;
  if (Steady::now() - kp->created >= t.reject_after_time) return;

  const std::uint64_t counter = GetU64(packet.data() + 8);
  const std::size_t sealed = packet.size() - kTransportHeaderSize;
  {
    std::lock_guard l(kp->recv_mu);
    if (!kp->recv.OpenInPlace(packet.data() + kTransportHeaderSize, sealed, counter)) return;
    // Only an authenticated counter may move the window.
    if (!kp->replay.Validate(counter, t.reject_after_messages)) return;
  }

  // True when this packet is what completes the handshake on our side; packets staged until then
  // can now go out.
  if (peer->ReceivedWithKeypair(kp)) {
    peer->TimersHandshakeComplete();
    peer->SendStagedPackets();
  }
  peer->KeepKeyFreshReceiving();
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  // Done only after authentication and the replay check, so a forged or repeated packet cannot
  // move the peer to another address.
  peer->SetEndpointFromPacket(ep);
  peer->rx_bytes += packet.size();

  std::span<std::uint8_t> plain = packet.subspan(kTransportHeaderSize, sealed - kTagLen);
  if (plain.empty()) {
    Verbose(peer->name + " - Receiving keepalive packet");
    return;
  }
  peer->TimersDataReceived();

  // The inner source must be an address this peer owns.
  auto addrs = ParsePacketAddrs(plain);
  if (!addrs) return;
  {
    std::shared_lock l(allowed_mu);
    if (allowed_ips.Lookup(addrs->src) != peer) return;
  }
  // The header stays in front of the plaintext and its length is passed as the write offset.
  // Cutting at total_len removes the padding after the inner packet.
  std::span<const std::uint8_t> bufs[] = {packet.first(kTransportHeaderSize + addrs->total_len)};
  if (auto n = tun->Write(bufs, kTransportHeaderSize); !n.ok() && !closed.load()) {
    Error("Failed to write packets to TUN device: " + n.error().Message());
  }
}

// A queue at the threshold sets load for one second past the last time it was seen so. If it hits
// the threshold at 10.0 s and then empties, 10.9 s still counts as load, but 11.0 s does not.
bool Device::Impl::UnderLoad() {
  const auto now = Steady::now();
  std::size_t queued;
  {
    std::lock_guard l(hq_mu);
    queued = hq.size();
  }
  if (queued >= options.under_load_queue_len) {
    under_load_until_ns = SteadyNs(now + std::chrono::seconds(1));
    return true;
  }
  return under_load_until_ns.load() > SteadyNs(now);
}

void Device::Impl::RunHandshakeWorker() {
  for (;;) {
    HandshakeItem item;
    {
      std::unique_lock l(hq_mu);
      hq_cv.wait(l, [&] { return hq_stop || !hq.empty(); });
      // Checked before taking an item, so stopping abandons whatever is still queued.
      if (hq_stop) return;
      item = std::move(hq.front());
      hq.pop_front();
    }
    HandleHandshake(item);
  }
}

// Runs the cheap checks first: mac1, then under load mac2 and the rate limit, and only then the
// key exchange. Cookie replies branch off before that, since they carry no macs.
void Device::Impl::HandleHandshake(HandshakeItem& item) {
  std::span<const std::uint8_t> packet = item.packet;
  const auto& t = timings();
  const auto type = PeekType(packet);
  if (!type || !item.endpoint) return;

  if (*type == MessageType::kCookieReply) {
    auto reply = ParseCookieReply(packet);
    if (!reply) return;
    auto entry = indexes.Lookup(reply->receiver);
    if (!entry || !entry->peer || !entry->peer->running.load()) return;
    if (!entry->peer->cookies.ConsumeReply(*reply, Steady::now())) {
      Verbose("Could not decrypt invalid cookie response");
    }
    return;
  }

  if (!cookie_checker.CheckMac1(packet)) {
    Verbose("Received packet with invalid mac1");
    return;
  }
  if (UnderLoad()) {
    const auto src = item.endpoint->DstToBytes();
    if (!cookie_checker.CheckMac2(packet, src, Steady::now(), t.cookie_refresh_time)) {
      // Prove you can receive at that address first.
      const std::uint32_t sender = GetU32(packet.data() + 4);
      // Takes the same src bytes as CheckMac2, so the cookie handed out is tied to the address and
      // port that a later mac2 is checked against.
      CookieReply reply = cookie_checker.CreateReply(packet, sender, src, Steady::now(), t.cookie_refresh_time);
      std::array<std::uint8_t, kCookieReplySize> wire;
      Marshal(reply, wire);
      std::span<const std::uint8_t> bufs[] = {wire};
      Verbose("Sending cookie response for denied handshake message for " + item.endpoint->DstToString());
      if (auto err = bind->Send(bufs, item.endpoint)) Verbose("Failed to send cookie reply: " + err.Message());
      return;
    }
    // Comes after mac2, so the sender has shown that it receives at this address and a spoofed
    // source cannot use up another's tokens.
    if (!rate_limiter.Allow(LimiterKey(*item.endpoint), Steady::now())) return;
  }

  if (*type == MessageType::kInitiation) {
    auto msg = ParseInitiation(packet);
    if (!msg) return;
    std::optional<InitiationPartial> partial;
    {
      std::shared_lock l(identity_mu);
      partial = OpenInitiation(*msg, identity);
    }
    if (!partial) {
      Verbose("Received invalid initiation message from " + item.endpoint->DstToString());
      return;
    }
    PeerPtr peer = LookupPeer(partial->initiator_static);
    if (!peer || !peer->running.load()) return;
    {
      // Held over the rate check, consumption and time update, so that two initiations cannot both
      // pass on the same old time.
      std::lock_guard l(peer->hs_mu);
      const auto now = Steady::now();
      // At most one initiation per peer every 20 ms, and never an old one again.
      if (peer->last_initiation_consumed && now - *peer->last_initiation_consumed <= t.handshake_initiation_rate) {
        return;
      }
      const bool consumed = ConsumeInitiation(peer->handshake, *msg, *partial);
      SecureZero(partial->chain_key);
      if (!consumed) {
        Verbose(peer->name + " - Rejected initiation (replayed timestamp or bad key)");
        return;
      }
      // Only an accepted initiation moves this time; rejected ones cannot hold off a genuine one.
      peer->last_initiation_consumed = now;
    }
    Verbose(peer->name + " - Received handshake initiation");
    peer->rx_bytes += packet.size();
    peer->SetEndpointFromPacket(item.endpoint);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SendHandshakeResponse();
    return;
  }

  if (*type == MessageType::kResponse) {
    auto msg = ParseResponse(packet);
    if (!msg) return;
    auto entry = indexes.Lookup(msg->receiver);
    // A keypair here means the handshake already finished, so a repeated response is dropped.
    if (!entry || !entry->peer || entry->keypair) return;
    PeerPtr peer = entry->peer;
    if (!peer->running.load()) return;
    bool ok;
    {
      std::shared_lock il(identity_mu);
      std::lock_guard l(peer->hs_mu);
      // Compares the index again under the lock, because a newer handshake may have replaced it
      // since the lookup.
      ok = peer->handshake.local_index == msg->receiver && ConsumeResponse(peer->handshake, identity, *msg);
    }
    if (!ok) {
      Verbose("Received invalid response message from " + item.endpoint->DstToString());
      return;
    }
    Verbose(peer->name + " - Received handshake response");
    peer->rx_bytes += packet.size();
    peer->SetEndpointFromPacket(item.endpoint);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->BeginSymmetricSession();
    peer->TimersSessionDerived();
    peer->TimersHandshakeComplete();
    // The responder needs a packet under the new keys before it may send data, so one goes out
    // even with nothing to say.
    peer->SendKeepalive();
  }
}

}  // namespace velmor::wireguard
