/*
 * Checks, writes and reads the fixed 45-byte datagram header; Encode and Decode each spell out the
 * same byte offsets, so a layout change must be made in both.
 */
#include "wg/disco.h"

#include <algorithm>

namespace velmor::wg::disco {

bool HasMagic(std::span<const std::uint8_t> d) {
  return d.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), d.begin());
}

base::Result<Message> Decode(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderLen) return ErrTooShort;
  if (!HasMagic(d)) return ErrBadMagic;
  Message m;
  m.Type = d[4];
  // Shifts in one byte per step, high byte first: a tail of 01 02 after zeros gives 0x0102.
  for (std::size_t i = 5; i < 13; ++i) m.TxID = m.TxID << 8 | d[i];
  std::copy(d.begin() + 13, d.begin() + 45, m.Key.begin());
  return m;
}

std::array<std::uint8_t, kHeaderLen> Encode(const Message& m) {
  std::array<std::uint8_t, kHeaderLen> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = m.Type;
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(m.TxID >> (56 - 8 * i));
  std::copy(m.Key.begin(), m.Key.end(), out.begin() + 13);
  return out;
}

}  // namespace velmor::wg::disco
