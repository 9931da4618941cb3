// The inbound filter: decrypted packets from restricted peers may only open TCP connections to
// one address and port; everything else they send is dropped before the local stack sees it,
// counted, and logged at most once every 30 s.
//
// The filter wraps the TUN device handed to the WireGuard engine and checks its write path. Rule
// sets are immutable and swapped whole through an atomic pointer, so the packet path never locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wg/peer.h"
#include "wireguard/ip.h"
#include "wireguard/tun.h"

namespace velmor::wg {

using wireguard::Prefix;

struct inboundEntry {
  Prefix src;  // masked
  InboundRule rule;
};

// Ordered entries; an empty list allows everything.
struct inboundRules {
  std::vector<inboundEntry> entries;
  bool allow(std::span<const std::uint8_t> packet) const;
};

// The rules of every restricted peer, one entry per parseable allowed prefix.
std::shared_ptr<const inboundRules> inboundRulesOf(const std::map<std::string, Peer>& peers);
// Whether `packet` is TCP to exactly the rule's address and port (unfragmented IPv4 only).
bool allowRestricted(std::span<const std::uint8_t> packet, const InboundRule& rule);
// "10.0.0.5 → 10.0.0.1:22 proto=6" and the like, for log lines.
std::string describeInnerPacket(std::span<const std::uint8_t> packet);

// Rate limit of the filter's log line: one line per 30 s, the rest counted.
class inboundDropLog {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Logf = std::function<void(const std::string&)>;
  // Defaults: the steady clock and the process logger.
  explicit inboundDropLog(Now now = {}, Logf logf = {});
  void note(std::uint64_t dropped, std::span<const std::uint8_t> first);

 private:
  Now now_;
  Logf logf_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t skipped_ = 0;
};

struct inboundFilter {
  explicit inboundFilter(inboundDropLog::Now now = {}, inboundDropLog::Logf logf = {})
      : drops(std::move(now), std::move(logf)) {}
  std::atomic<std::shared_ptr<const inboundRules>> p;
  inboundDropLog drops;
};

// A TUN device whose write path drops what the active rules refuse; everything else passes
// straight through.
class filterTUN final : public wireguard::TunDevice {
 public:
  filterTUN(std::shared_ptr<wireguard::TunDevice> inner, std::shared_ptr<inboundFilter> filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}

  base::Result<int> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override;
  int BatchSize() const override { return inner_->BatchSize(); }
  base::Result<int> MTU() const override { return inner_->MTU(); }
  base::Result<std::string> Name() const override { return inner_->Name(); }
  int File() const override { return inner_->File(); }
  std::optional<wireguard::TunEvent> NextEvent() override { return inner_->NextEvent(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<wireguard::TunDevice> inner_;
  std::shared_ptr<inboundFilter> filter_;
};

}  // namespace velmor::wg
