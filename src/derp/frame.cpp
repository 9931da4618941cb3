/*
 * Turns frames into bytes and back over the abstract Writer and Reader, or in place over a buffer.
 * Both encoders of larger messages end in a single Write of header and payload. DecodeFrame pulls
 * a frame from a Reader and owns its payload, while FrameExtent and ViewFrame work as a pair on
 * bytes already buffered: the first says how many are needed, the second slices them without
 * copying.
 */
#include "derp/frame.h"

#include <algorithm>

namespace velmor::derp {

base::Error EncodeFrame(Writer& w, std::uint8_t type, std::span<const std::uint8_t> payload) {
  // The check must precede FrameHeader, which keeps just the low 16 bits of the length: 65536
  // would be announced as 0.
  if (payload.size() > kMaxPayload) {
    return base::Errorf("derp: payload too large ({} > {})", payload.size(), kMaxPayload);
  }
  return w.Write(FrameHeader(type, payload.size()), payload);
}

base::Result<Frame> DecodeFrame(Reader& r) {
  std::array<std::uint8_t, kHeaderLen> header{};
  if (auto err = r.ReadFull(header)) return err;
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return ErrBadMagic;
  Frame f;
  f.type = header[4];
  // Big-endian: bytes 0x01 0x02 give 1 * 256 + 2 = 258.
  std::size_t len = (std::size_t{header[5]} << 8) | header[6];
  if (len == 0) return f;
  f.payload.resize(len);
  if (auto err = r.ReadFull(f.payload)) {
    // The header promised a payload, so any end of stream here is inside the frame.
    return err.Is(ErrEOF) ? ErrUnexpectedEOF : err;
  }
  return f;
}

base::Result<std::size_t> FrameExtent(std::span<const std::uint8_t> buf) {
  // A result of 7 here means "read a header first", so the caller asks again once 7 bytes are
  // there.
  if (buf.size() < kHeaderLen) return kHeaderLen;
  if (!std::equal(kMagic.begin(), kMagic.end(), buf.begin())) return ErrBadMagic;
  return kHeaderLen + ((std::size_t{buf[5]} << 8) | buf[6]);
}

FrameView ViewFrame(std::span<std::uint8_t> buf) {
  // Neither magic nor size is checked here, so FrameExtent must have accepted the buffer first.
  std::size_t len = (std::size_t{buf[5]} << 8) | buf[6];
  return FrameView{buf[4], buf.subspan(kHeaderLen, len), buf.first(kHeaderLen + len)};
}

base::Error EncodeRegisterPoP(Writer& w, const Key& pub) {
  std::array<std::uint8_t, kKeyLen + 1> payload{};
  std::copy(pub.begin(), pub.end(), payload.begin());
  payload[kKeyLen] = kCapabilityPoP;
  return EncodeFrame(w, REGISTER, payload);
}

base::Error EncodeSend(Writer& w, const Key& dst, std::span<const std::uint8_t> datagram) {
  if (datagram.size() > kMaxSendDatagram) {
    return base::Errorf("derp: payload too large for SEND ({})", datagram.size());
  }
  // Header, key and datagram go out as one write; the header length covers key plus datagram.
  std::array<std::uint8_t, kHeaderLen + kKeyLen> head;
  auto header = FrameHeader(SEND, kKeyLen + datagram.size());
  std::copy(header.begin(), header.end(), head.begin());
  std::copy(dst.begin(), dst.end(), head.begin() + kHeaderLen);
  return w.Write(head, datagram);
}

base::Result<RegisterChallenge> DecodeRegisterChallenge(std::span<const std::uint8_t> payload) {
  // The exact size, 32 + 32, keeps both copies below in bounds.
  if (payload.size() != kChallengeLen) {
    return base::Errorf("derp: challenge payload len {}, want {}", payload.size(), kChallengeLen);
  }
  RegisterChallenge c;
  std::copy_n(payload.begin(), kKeyLen, c.ServerPub.begin());
  std::copy_n(payload.begin() + kKeyLen, kKeyLen, c.Nonce.begin());
  return c;
}

}  // namespace velmor::derp
