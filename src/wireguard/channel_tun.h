// An in-memory TunDevice: the "stack" side injects packets that the engine reads and receives
// the packets the engine writes. For tests and tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/tun.h"

namespace velmor::wireguard {

class ChannelTun final : public TunDevice {
 public:
  using Packet = std::vector<std::uint8_t>;
  // With `post_up` the device comes up by itself through the first event, like a real TUN.
  explicit ChannelTun(int mtu = 1420, std::string name = "chan0", bool post_up = true);

  // Stack side.
  void Inject(Packet packet);  // a packet leaving the local stack (read by the engine)
  // Waits for a packet the engine delivered; nullopt on timeout or close.
  std::optional<Packet> Receive(std::chrono::milliseconds timeout);
  // When set, delivered packets go to `handler` (on the engine's thread) instead of the queue.
  void SetHandler(std::function<void(Packet)> handler);
  void PostEvent(TunEvent ev);

  base::Result<int> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset) override;
  base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override;
  int BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return mtu_; }
  base::Result<std::string> Name() const override { return name_; }
  std::optional<TunEvent> NextEvent() override;
  base::Error Close() override;

 private:
  const int mtu_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<Packet> outgoing_;   // injected, for Read
  std::deque<Packet> delivered_;  // written by the engine
  std::deque<TunEvent> events_;
  std::function<void(Packet)> handler_;
};

// A minimal IP responder for a ChannelTun: answers IPv4 ICMP echo requests and echoes UDP
// datagrams back to their sender, with source and destination swapped. Returns nullopt for
// anything else.
std::optional<ChannelTun::Packet> EchoReply(const ChannelTun::Packet& packet);

// Builds an IPv4 UDP packet (checksums filled in).
ChannelTun::Packet MakeUdp4(const std::array<std::uint8_t, 4>& src, std::uint16_t sport,
                            const std::array<std::uint8_t, 4>& dst, std::uint16_t dport,
                            std::span<const std::uint8_t> payload);

}  // namespace velmor::wireguard
