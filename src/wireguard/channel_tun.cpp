/*
 * Passes packets between a stack side and an engine side through two queues, one per direction,
 * with a third queue for events. Inject feeds Read, and Write feeds either Receive or the handler.
 * One mutex guards the queues and one condition variable serves all the waiters; since they wait
 * for different things, changes wake all of them. The helpers at the end build and answer IPv4
 * packets, computing their checksums from scratch.
 */
#include "wireguard/channel_tun.h"

#include <algorithm>
#include <cstring>

namespace velmor::wireguard {
namespace {

// Internet checksum: adds big-endian 16-bit words to `sum`, folds the carries back in and inverts.
// Words 0xffff and 0x0002 add up to 0x10001, fold to 0x0002 and give 0xfffd. A checksum field
// inside `data` must be zero beforehand.
std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  // An odd last byte is the high half of a zero-padded word: 0xab adds 0xab00.
  if (data.size() % 2) sum += std::uint32_t{data.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Sums the source and destination addresses (bytes 12 to 19), protocol and length that UDP
// checksums also cover. The result is left unfolded for Checksum to continue from.
std::uint32_t PseudoHeaderSum(const std::uint8_t* ip, std::uint8_t proto, std::size_t len) {
  std::uint32_t sum = 0;
  for (int i = 12; i < 20; i += 2) sum += std::uint32_t{ip[i]} << 8 | ip[i + 1];
  return sum + proto + static_cast<std::uint32_t>(len);
}

}  // namespace

ChannelTun::ChannelTun(int mtu, std::string name, bool post_up) : mtu_(mtu), name_(std::move(name)) {
  if (post_up) events_.push_back(TunEvent::kUp);
}

void ChannelTun::Inject(Packet packet) {
  {
    std::lock_guard l(mu_);
    outgoing_.push_back(std::move(packet));
  }
  cv_.notify_all();
}

std::optional<ChannelTun::Packet> ChannelTun::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // Packets delivered before a close are still handed out; nullopt comes once the queue is empty.
  if (!cv_.wait_for(l, timeout, [&] { return closed_ || !delivered_.empty(); }) || delivered_.empty()) {
    return std::nullopt;
  }
  Packet p = std::move(delivered_.front());
  delivered_.pop_front();
  return p;
}

void ChannelTun::SetHandler(std::function<void(Packet)> handler) {
  std::lock_guard l(mu_);
  handler_ = std::move(handler);
}

void ChannelTun::PostEvent(TunEvent ev) {
  {
    std::lock_guard l(mu_);
    events_.push_back(ev);
  }
  cv_.notify_all();
}

base::Result<int> ChannelTun::Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !outgoing_.empty(); });
  // Unlike in Receive, closing wins here: packets still queued for the engine are not read.
  if (closed_) return ErrTunClosed;
  Packet p = std::move(outgoing_.front());
  outgoing_.pop_front();
  // The packet has already left the queue, so one that does not fit is dropped. With offset 16, a
  // 1420-byte packet needs a 1436-byte buffer.
  if (bufs.empty() || offset + p.size() > bufs[0].size()) return base::Error::New("packet too big for buffer");
  std::memcpy(bufs[0].data() + offset, p.data(), p.size());
  sizes[0] = p.size();
  return 1;
}

base::Result<int> ChannelTun::Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) {
  std::function<void(Packet)> handler;
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrTunClosed;
    // The handler is copied so that it runs without mu_ held; it may then call Inject on this same
    // device without deadlocking.
    handler = handler_;
  }
  int n = 0;
  for (auto b : bufs) {
    // A buffer shorter than the offset is skipped and not counted in the result.
    if (b.size() < offset) continue;
    Packet p(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    if (handler) {
      handler(std::move(p));
    } else {
      std::lock_guard l(mu_);
      delivered_.push_back(std::move(p));
      cv_.notify_all();
    }
    ++n;
  }
  return n;
}

std::optional<TunEvent> ChannelTun::NextEvent() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  TunEvent ev = events_.front();
  events_.pop_front();
  return ev;
}

base::Error ChannelTun::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // Dropping pending events lets NextEvent report the end at once.
    events_.clear();
  }
  cv_.notify_all();
  return {};
}

std::optional<ChannelTun::Packet> EchoReply(const ChannelTun::Packet& in) {
  if (in.size() < 20 || (in[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = (in[0] & 15) * 4u;
  const std::size_t total = std::size_t{in[2]} << 8 | in[3];
  // These bounds keep the header and payload inside the copy. The header length counts 4-byte
  // words, so a first byte of 0x46 means 24 bytes; anything beyond `total` is cut off.
  if (ihl < 20 || total < ihl || total > in.size()) return std::nullopt;
  ChannelTun::Packet out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
  std::swap_ranges(out.begin() + 12, out.begin() + 16, out.begin() + 16);
  out[8] = 64;  // TTL
  std::uint8_t* l4 = out.data() + ihl;
  const std::size_t l4len = total - ihl;
  if (in[9] == 1 && l4len >= 8 && l4[0] == 8) {  // ICMP echo request
    // Type 8 becomes 0, an echo reply; identifier, sequence and data stay as received.
    l4[0] = 0;
    Put16(l4 + 2, 0);
    Put16(l4 + 2, Checksum({l4, l4len}));
  } else if (in[9] == 17 && l4len >= 8) {  // UDP
    std::swap_ranges(l4, l4 + 2, l4 + 2);
    Put16(l4 + 6, 0);
    std::uint16_t c = Checksum({l4, l4len}, PseudoHeaderSum(out.data(), 17, l4len));
    // In UDP over IPv4 a zero field means "no checksum", so a computed 0 is sent as 0xffff.
    Put16(l4 + 6, c == 0 ? 0xffff : c);
  } else {
    return std::nullopt;
  }
  // Comes after the TTL change, which the header checksum covers.
  Put16(out.data() + 10, 0);
  Put16(out.data() + 10, Checksum({out.data(), ihl}));
  return out;
}

ChannelTun::Packet MakeUdp4(const std::array<std::uint8_t, 4>& src, std::uint16_t sport,
                            const std::array<std::uint8_t, 4>& dst, std::uint16_t dport,
                            std::span<const std::uint8_t> payload) {
  // 20 bytes of IP header plus 8 of UDP: a 100-byte payload gives a total of 128 and a UDP length
  // of 108. The payload must not exceed 65507 bytes, or the 16-bit lengths overflow.
  const std::size_t total = 28 + payload.size();
  ChannelTun::Packet p(total, 0);
  p[0] = 0x45;
  Put16(p.data() + 2, static_cast<std::uint16_t>(total));
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  // All other header fields must be set by now; the checksum field is still zero from the fill.
  Put16(p.data() + 10, Checksum({p.data(), 20}));
  std::uint8_t* u = p.data() + 20;
  Put16(u, sport);
  Put16(u + 2, dport);
  Put16(u + 4, static_cast<std::uint16_t>(8 + payload.size()));
  std::memcpy(u + 8, payload.data(), payload.size());
  std::uint16_t c = Checksum({u, 8 + payload.size()}, PseudoHeaderSum(p.data(), 17, 8 + payload.size()));
  Put16(u + 6, c == 0 ? 0xffff : c);
  return p;
}

}  // namespace velmor::wireguard
