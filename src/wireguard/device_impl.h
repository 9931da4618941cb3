// The device's internals, shared by device.cpp (lifecycle and threads), peer.cpp (sending,
// keypairs, timers), receive.cpp (receive path and handshakes) and uapi.cpp (configuration).
//
// Lock order: ipc_mu -> state_mu -> peers_mu -> {allowed_mu, identity_mu} -> a peer's locks
// (hs_mu, kp_mu, staged_mu, endpoint_mu) -> index_mu -> the timer queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/replay.h"
#include "wireguard/timer_queue.h"

namespace velmor::wireguard {

class Peer;
using PeerPtr = std::shared_ptr<Peer>;
using Steady = std::chrono::steady_clock;

// Headroom before a plaintext packet for the transport header, so it is encrypted in place.
inline constexpr std::size_t kHeadroom = kTransportHeaderSize;
inline constexpr std::size_t kMaxStaged = 128;
inline constexpr std::size_t kHandshakeQueueSize = 1024;
inline constexpr std::size_t kMaxPeers = 1 << 16;

struct Keypair {
  Keypair(const SessionKeys& k, std::weak_ptr<Peer> p)
      : send(k.send, SessionCipher::Direction::kSeal),
        recv(k.recv, SessionCipher::Direction::kOpen),
        initiator(k.initiator),
        created(Steady::now()),
        local_index(k.local_index),
        remote_index(k.remote_index),
        peer(std::move(p)) {}

  std::mutex send_mu;
  SessionCipher send;
  std::uint64_t send_nonce = 0;  // under send_mu
  std::mutex recv_mu;
  SessionCipher recv;
  ReplayWindow replay;  // under recv_mu
  const bool initiator;
  const Steady::time_point created;
  const std::uint32_t local_index;
  const std::uint32_t remote_index;
  const std::weak_ptr<Peer> peer;
};
using KeypairPtr = std::shared_ptr<Keypair>;

// Our receiver indexes: each names a handshake in progress or an established keypair.
class IndexTable {
 public:
  struct Entry {
    PeerPtr peer;
    KeypairPtr keypair;  // empty while the index names a handshake
  };
  std::uint32_t NewForHandshake(const PeerPtr& peer);
  void SwapToKeypair(std::uint32_t index, const KeypairPtr& kp);
  void Delete(std::uint32_t index);
  std::optional<Entry> Lookup(std::uint32_t index) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, Entry> table_;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device::Impl& device, const Key& public_key);  // use Create
  ~Peer();

  Device::Impl& device;
  const Key public_key;
  std::string name;  // for log lines

  // Handshake state.
  std::mutex hs_mu;
  Handshake handshake;
  Steady::time_point last_sent_handshake;
  std::optional<Steady::time_point> last_initiation_consumed;
  CookieGenerator cookies;

  // Keypairs: `next` waits for the initiator's first data message to confirm it.
  std::mutex kp_mu;
  KeypairPtr previous, current, next;

  std::mutex endpoint_mu;
  EndpointPtr endpoint;

  std::mutex staged_mu;
  std::deque<std::vector<std::uint8_t>> staged;  // plaintext packets awaiting a keypair
  std::atomic<std::size_t> staged_count{0};

  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> rx_bytes{0}, tx_bytes{0};
  std::atomic<std::int64_t> last_handshake_ns{0};  // wall clock, Unix epoch
  std::atomic<std::uint32_t> persistent_keepalive{0};  // seconds
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};

  // Armed only through the Timers* events; callbacks hold the peer weakly.
  std::optional<TimerQueue::Timer> retransmit_handshake;
  std::optional<TimerQueue::Timer> send_keepalive;
  std::optional<TimerQueue::Timer> new_handshake;
  std::optional<TimerQueue::Timer> zero_key_material;
  std::optional<TimerQueue::Timer> persistent_keepalive_timer;

  static PeerPtr Create(Device::Impl& device, const Key& public_key);

  void Start();
  void Stop();

  EndpointPtr Endpoint();
  void SetEndpointFromPacket(const EndpointPtr& ep);

  // Sending. `buf` holds kHeadroom bytes, the plaintext, and room for padding and tag.
  void SendPacket(std::span<std::uint8_t> buf, std::size_t plain_len);
  void StagePacket(std::span<const std::uint8_t> plain);
  void SendStagedPackets();
  void SendKeepalive();
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  base::Error SendBuffer(std::span<const std::uint8_t> data);

  // Keypairs.
  void BeginSymmetricSession();
  bool ReceivedWithKeypair(const KeypairPtr& kp);
  KeypairPtr CurrentKeypair();
  void ExpireCurrentKeypairs();
  void ZeroAndFlushAll();
  void KeepKeyFreshReceiving();

  // Timer events.
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketTraversal();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void StopTimers();

 private:
  bool EncryptAndSend(const KeypairPtr& kp, std::span<std::uint8_t> buf, std::size_t plain_len);
  void DeleteKeypair(KeypairPtr& kp);
  std::chrono::nanoseconds Jitter() const;
  void OnRetransmitHandshake();
  void OnSendKeepalive();
  void OnNewHandshake();
  void OnZeroKeyMaterial();
  void OnPersistentKeepalive();
};

struct Device::Impl : std::enable_shared_from_this<Device::Impl> {
  Impl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options);

  std::shared_ptr<TunDevice> tun;
  std::shared_ptr<Bind> bind;
  Logger log;
  const DeviceOptions options;
  const Timings& timings() const { return options.timings; }

  void Verbose(const std::string& line) const {
    if (log.verbose) log.verbose(line);
  }
  void Error(const std::string& line) const {
    if (log.error) log.error(line);
  }

  std::mutex ipc_mu;
  std::mutex state_mu;  // Up, Down, Close, bind changes
  std::atomic<bool> up{false};
  std::atomic<bool> closed{false};
  std::uint16_t listen_port = 0;   // configured; under state_mu
  std::uint16_t actual_port = 0;   // bound; under state_mu
  std::vector<std::thread> receivers;  // under state_mu
  std::atomic<int> mtu{1420};

  std::shared_mutex identity_mu;
  StaticIdentity identity;
  CookieChecker cookie_checker;

  std::shared_mutex peers_mu;
  std::map<Key, PeerPtr> peers;
  std::vector<Key> peer_order;  // insertion order, for the get text

  std::shared_mutex allowed_mu;
  AllowedIps<PeerPtr> allowed_ips;

  IndexTable indexes;
  RateLimiter rate_limiter;
  TimerQueue timers;

  // Handshake messages waiting for the handshake thread.
  struct HandshakeItem {
    std::vector<std::uint8_t> packet;
    EndpointPtr endpoint;
  };
  std::mutex hq_mu;
  std::condition_variable hq_cv;
  std::deque<HandshakeItem> hq;
  bool hq_stop = false;
  std::atomic<std::int64_t> under_load_until_ns{0};

  std::thread tun_reader;
  std::thread tun_events;
  std::thread handshake_worker;

  // device.cpp
  void Start();
  base::Error UpLocked();
  void DownLocked();
  void CloseAll();
  base::Error BindUpdateLocked();
  void RunTunReader();
  void RunTunEvents();
  PeerPtr LookupPeer(const Key& pk);
  PeerPtr NewPeerLocked(const Key& pk);  // under peers_mu exclusive
  void RemovePeerLocked(const Key& pk);  // under peers_mu exclusive
  void RemoveAllPeersLocked();
  void SetPrivateKey(const Key& priv);

  // receive.cpp
  void RunReceiver(ReceiveFunc receive);
  void RunHandshakeWorker();
  void HandleTransport(std::span<std::uint8_t> packet, const EndpointPtr& ep);
  void HandleHandshake(HandshakeItem& item);
  bool UnderLoad();

  // uapi.cpp
  base::Error IpcSetLocked(std::string_view text);
  std::string IpcGetLocked();
};

std::string HexKey(const Key& k);
std::optional<Key> ParseHexKey(std::string_view text);

}  // namespace velmor::wireguard
