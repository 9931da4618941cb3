/*
 * Encodes and decodes STUN messages as plain byte buffers, with no socket or shared state. A
 * caller draws an id with NewTxID, sends BindingRequest, then passes the answer through Parse and
 * XorMappedAddress. Parse does not compare transaction ids or look at the message type, so
 * matching an answer to its request is left to the caller. Attribute values are views, so the
 * datagram must outlive the Message.
 */
#include "wg/stun.h"

#include <algorithm>

#include "crypto/key.h"

namespace velmor::wg::stun {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;

std::uint16_t Be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The length field excludes these 20 bytes, so a request without attributes passes 0.
std::vector<std::uint8_t> Header(std::uint16_t type, std::uint16_t length, const TxID& tx) {
  std::vector<std::uint8_t> out;
  PutBe16(out, type);
  PutBe16(out, length);
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

}  // namespace

bool LooksLikeSTUN(std::span<const std::uint8_t> d) {
  return d.size() >= kHeaderLen && std::equal(kMagicCookie.begin(), kMagicCookie.end(), d.begin() + 4);
}

std::vector<std::uint8_t> BindingRequest(const TxID& tx) { return Header(kBindingRequest, 0, tx); }

base::Result<TxID> NewTxID() {
  TxID tx{};
  if (auto err = crypto::RandomBytes(tx)) return err;
  return tx;
}

base::Result<Message> Parse(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderLen) return base::Error::New("stun: message too short");
  // STUN messages start with two zero bits, which sets them apart from other protocols sharing a
  // port.
  if ((d[0] & 0xC0) != 0) return base::Error::New("stun: not a STUN message");
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), d.begin() + 4)) {
    return base::Error::New("stun: bad magic cookie");
  }
  const std::size_t length = Be16(d, 2);
  // The size check above keeps this subtraction from wrapping. Trailing bytes after the message
  // are refused as well as missing ones.
  if (length % 4 != 0 || length != d.size() - kHeaderLen) return base::Error::New("stun: bad message length");
  Message m;
  m.type = Be16(d, 0);
  std::copy_n(d.begin() + 8, m.tx.size(), m.tx.begin());
  for (std::size_t at = kHeaderLen; at < d.size();) {
    if (d.size() - at < 4) return base::Error::New("stun: truncated attribute header");
    const std::uint16_t type = Be16(d, at);
    const std::size_t len = Be16(d, at + 2);
    // Attributes are padded to 4 bytes, but the length field gives the unpadded size: a value of 5
    // occupies 8, so the walk advances 12 with the header.
    const std::size_t padded = (len + 3) / 4 * 4;
    if (d.size() - at - 4 < padded) return base::Error::New("stun: truncated attribute");
    m.attrs.push_back({type, d.subspan(at + 4, len)});
    at += 4 + padded;
  }
  return m;
}

base::Result<wireguard::AddrPort> XorMappedAddress(const Message& m) {
  auto it = std::find_if(m.attrs.begin(), m.attrs.end(),
                         [](const Attribute& a) { return a.type == kAttrXorMappedAddress; });
  if (it == m.attrs.end()) return base::Error::New("attribute not found");
  const auto v = it->value;
  if (v.size() < 4) return base::Error::New("stun: XOR-MAPPED-ADDRESS too short");
  const std::uint8_t family = v[1];
  // Family 1 is IPv4 and 2 is IPv6; 0 marks any other value for the refusal below.
  const std::size_t addr_len = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (addr_len == 0) return base::Error::New("stun: XOR-MAPPED-ADDRESS has an unknown address family");
  if (v.size() != 4 + addr_len) return base::Error::New("stun: XOR-MAPPED-ADDRESS has a bad length");
  // The address is XORed with the cookie followed by the transaction id.
  std::array<std::uint8_t, 16> mask{};
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), mask.begin());
  std::copy(m.tx.begin(), m.tx.end(), mask.begin() + 4);
  std::array<std::uint8_t, 16> addr{};
  for (std::size_t i = 0; i < addr_len; ++i) addr[i] = v[4 + i] ^ mask[i];
  wireguard::AddrPort ap;
  // The port is XORed with the first two cookie bytes: 0x3E82 on the wire gives 0x1F90, port 8080.
  ap.port = static_cast<std::uint16_t>((v[2] << 8 | v[3]) ^ 0x2112);
  ap.addr = family == 1 ? wireguard::IpAddr::V4(std::span<const std::uint8_t, 4>(addr.data(), 4))
                        : wireguard::IpAddr::V6(std::span<const std::uint8_t, 16>(addr.data(), 16));
  return ap;
}

std::vector<std::uint8_t> BindingSuccess(const TxID& tx, const wireguard::AddrPort& mapped) {
  const std::size_t addr_len = mapped.addr.v6 ? 16 : 4;
  // Eight bytes are the attribute header (4) plus reserved byte, family and port (4), so the body
  // is 12 bytes for IPv4 and 24 for IPv6.
  auto out = Header(kBindingSuccess, static_cast<std::uint16_t>(8 + addr_len), tx);
  PutBe16(out, kAttrXorMappedAddress);
  PutBe16(out, static_cast<std::uint16_t>(4 + addr_len));
  out.push_back(0);
  out.push_back(mapped.addr.v6 ? 2 : 1);
  PutBe16(out, mapped.port ^ 0x2112);
  std::array<std::uint8_t, 16> mask{};
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), mask.begin());
  std::copy(tx.begin(), tx.end(), mask.begin() + 4);
  for (std::size_t i = 0; i < addr_len; ++i) out.push_back(mapped.addr.bytes[i] ^ mask[i]);
  return out;
}

}  // namespace velmor::wg::stun
