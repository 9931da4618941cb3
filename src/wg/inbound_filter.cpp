/*
 * Turns peer settings into source-prefix rules and applies them to each packet batch written to
 * the wrapped TUN device. inboundRulesOf builds the rule set, which Write loads from the shared
 * filter and runs through allow and, for matching sources, allowRestricted. Refused packets go to
 * the counter and then to the drop log, which shortens a burst to one line through
 * SuppressionNote. The mutex guards only the log's state, while rule sets are read without it.
 */
#include "wg/inbound_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "wg/metrics.h"
#include "wg/suppress.h"

namespace velmor::wg {
namespace {

constexpr auto kDropLogEvery = std::chrono::seconds(30);

IpAddr Unmap(IpAddr a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.v6 && std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    return IpAddr::V4(std::span<const std::uint8_t, 4>(a.bytes.data() + 12, 4));
  }
  return a;
}

// Compares the leading p.bits bits from the most significant down: bit 17 is mask 0x40 of byte 2.
// A /0 matches every address of its own family and none of the other.
bool Contains(const Prefix& p, const IpAddr& a) {
  if (p.addr.v6 != a.v6) return false;
  for (int i = 0; i < p.bits; ++i) {
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if ((p.addr.bytes[i / 8] & bit) != (a.bytes[i / 8] & bit)) return false;
  }
  return true;
}

IpAddr V4At(std::span<const std::uint8_t> packet, std::size_t at) {
  return IpAddr::V4(std::span<const std::uint8_t, 4>(packet.data() + at, 4));
}
IpAddr V6At(std::span<const std::uint8_t> packet, std::size_t at) {
  return IpAddr::V6(std::span<const std::uint8_t, 16>(packet.data() + at, 16));
}
// Reads two bytes in network order without a bounds check, so callers must have checked the length
// first.
std::uint16_t Be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace

std::shared_ptr<const inboundRules> inboundRulesOf(const std::map<std::string, Peer>& peers) {
  auto rules = std::make_shared<inboundRules>();
  for (const auto& [key, peer] : peers) {
    if (!peer.Inbound.Restrict) continue;
    InboundRule rule = peer.Inbound;
    // allowRestricted refuses IPv6 destinations and compares with an address read from an IPv4
    // header, so a mapped destination would never match without this step.
    if (rule.Dst) rule.Dst = Unmap(*rule.Dst);
    for (const auto& text : peer.AllowedIPs) {
      std::optional<Prefix> prefix = Prefix::Parse(text);
      if (!prefix) {
        auto addr = IpAddr::Parse(text);
        if (!addr) continue;
        // A bare address without a slash becomes a prefix of its full length and so matches just
        // that host.
        prefix = Prefix{*addr, addr->BitLen()};
      }
      rules->entries.push_back({*prefix, rule});  // Prefix::Parse masks already
    }
  }
  return rules;
}

bool allowRestricted(std::span<const std::uint8_t> packet, const InboundRule& rule) {
  if (rule.Port == 0 || !rule.Dst || rule.Dst->v6) return false;
  if (packet.size() < 20 || packet[0] >> 4 != 4) return false;
  // The low nibble counts 32-bit words, so 0x45 gives 20 bytes, and options push the ports further
  // back. The check below asks for 4 bytes past the header, enough for both ports.
  const std::size_t ihl = (packet[0] & 0x0f) * 4u;
  if (ihl < 20 || packet.size() < ihl + 4) return false;
  if (packet[9] != 6) return false;                  // TCP only
  // Mask 0x3fff covers the more-fragments bit and the 13-bit offset. A later fragment carries no
  // TCP header, so its bytes at the port position would be payload.
  if ((Be16(packet, 6) & 0x3fff) != 0) return false;  // no fragments (DF may be set)
  if (V4At(packet, 16) != *rule.Dst) return false;
  return Be16(packet, ihl + 2) == rule.Port;
}

// A source outside all entries passes, because its peer is not restricted. A source inside several
// entries needs just one whose rule accepts the packet, so the loop cannot stop at the first
// refusal. Once entries exist, a packet too short or of an unknown IP version is refused, since
// its source cannot be read.
bool inboundRules::allow(std::span<const std::uint8_t> packet) const {
  if (entries.empty()) return true;
  if (packet.size() < 20) return false;
  IpAddr src;
  if (packet[0] >> 4 == 4) {
    src = V4At(packet, 12);
  } else {
    if (packet.size() < 40 || packet[0] >> 4 != 6) return false;
    src = V6At(packet, 8);
  }
  bool matched = false;
  for (const auto& e : entries) {
    if (!Contains(e.src, src)) continue;
    if (allowRestricted(packet, e.rule)) return true;
    matched = true;
  }
  return !matched;
}

std::string describeInnerPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() >= 20 && packet[0] >> 4 == 4) {
    const std::size_t ihl = (packet[0] & 0x0f) * 4u;
    const int proto = packet[9];
    const IpAddr src = V4At(packet, 12), dst = V4At(packet, 16);
    // Unlike the filter, this masks only the fragment offset: a first fragment still holds the
    // ports and can be described with them.
    if ((proto == 6 || proto == 17) && ihl >= 20 && packet.size() >= ihl + 4 && (Be16(packet, 6) & 0x1fff) == 0) {
      return fmt::format("{} → {}:{} proto={}", src.ToString(), dst.ToString(), Be16(packet, ihl + 2), proto);
    }
    return fmt::format("{} → {} proto={}", src.ToString(), dst.ToString(), proto);
  }
  if (packet.size() >= 40 && packet[0] >> 4 == 6) {
    return fmt::format("{} → {} next={}", V6At(packet, 8).ToString(), V6At(packet, 24).ToString(), packet[6]);
  }
  return fmt::format("unparsable {}-byte packet", packet.size());
}

inboundDropLog::inboundDropLog(Now now, Logf logf) : now_(std::move(now)), logf_(std::move(logf)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!logf_) logf_ = [](const std::string& line) { base::LogLine(line); };
}

// Within the window a call just adds to skipped_. With a line at 0 s and drops of 5 at 10 s and 3
// at 20 s, a call at 31 s logs its own count plus "+8 suppressed in the previous 31s".
void inboundDropLog::note(std::uint64_t dropped, std::span<const std::uint8_t> first) {
  const auto now = now_();
  std::string note;
  {
    std::lock_guard l(mu_);
    if (last_ && now - *last_ < kDropLogEvery) {
      skipped_ += dropped;
      return;
    }
    // Must run before skipped_ and last_ are overwritten, as it reports their old values.
    note = SuppressionNote(last_.has_value(), skipped_, last_ ? now - *last_ : std::chrono::nanoseconds(0));
    skipped_ = 0;
    last_ = now;
  }
  // Runs after the lock is released, so a slow logger does not hold up other callers of note.
  logf_(fmt::format("wg: devterm inbound filter dropped {} packet(s) from relay peer(s) in one batch, first {} ({}; "
                    "only TCP to the terminal port is allowed, see vpn_agent_devterm_inbound_dropped_total)",
                    dropped, describeInnerPacket(first), note));
}

base::Result<int> filterTUN::Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) {
  // Loaded once per batch, so a swap during the loop cannot judge one batch by two rule sets; the
  // local pointer keeps the old set alive.
  const std::shared_ptr<const inboundRules> rules = filter_->p.load();
  if (!rules || rules->entries.empty()) return inner_->Write(bufs, offset);

  std::uint64_t dropped = 0;
  std::span<const std::uint8_t> first_dropped;
  std::vector<std::span<const std::uint8_t>> kept;  // built only once something is dropped
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    const auto buf = bufs[i];
    // A buffer with nothing past offset counts as dropped while rules are active.
    const bool ok = buf.size() > offset && rules->allow(buf.subspan(offset));
    if (ok) {
      if (dropped > 0) kept.push_back(buf);
      continue;
    }
    if (dropped == 0) {
      // On the first drop, the buffers already accepted are copied over, and later ones are
      // appended singly. With four buffers and index 2 refused, kept starts as 0 and 1 and then
      // gains 3.
      kept.assign(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
      first_dropped = buf.size() > offset ? buf.subspan(offset) : std::span<const std::uint8_t>();
    }
    ++dropped;
  }
  if (dropped == 0) return inner_->Write(bufs, offset);

  RegisterMetrics().inboundDropped.Add(static_cast<double>(dropped));
  filter_->drops.note(dropped, first_dropped);
  if (!kept.empty()) {
    auto written = inner_->Write(kept, offset);
    if (!written.ok()) return written.error();
  }
  // Counts refused packets as written, so the caller sees a drop as a completed write and not as a
  // short one.
  return static_cast<int>(bufs.size());
}

}  // namespace velmor::wg
