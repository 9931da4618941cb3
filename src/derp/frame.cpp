#include "derp/frame.h"

#include <algorithm>

namespace velmor::derp {

base::Error EncodeFrame(Writer& w, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    return base::Errorf("derp: payload too large ({} > {})", payload.size(), kMaxPayload);
  }
  std::array<std::uint8_t, kHeaderLen> header{kMagic[0], kMagic[1], kMagic[2], kMagic[3], type,
                                              static_cast<std::uint8_t>(payload.size() >> 8),
                                              static_cast<std::uint8_t>(payload.size() & 0xFF)};
  return w.Write(header, payload);
}

base::Result<Frame> DecodeFrame(Reader& r) {
  std::array<std::uint8_t, kHeaderLen> header{};
  if (auto err = r.ReadFull(header)) return err;
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return ErrBadMagic;
  Frame f;
  f.type = header[4];
  std::size_t len = (std::size_t{header[5]} << 8) | header[6];
  if (len == 0) return f;
  f.payload.resize(len);
  if (auto err = r.ReadFull(f.payload)) {
    // The header promised a payload, so any end of stream here is inside the frame.
    return err.Is(ErrEOF) ? ErrUnexpectedEOF : err;
  }
  return f;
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
  std::size_t len = kKeyLen + datagram.size();
  std::array<std::uint8_t, kHeaderLen + kKeyLen> head{kMagic[0], kMagic[1], kMagic[2], kMagic[3], SEND,
                                                      static_cast<std::uint8_t>(len >> 8),
                                                      static_cast<std::uint8_t>(len & 0xFF)};
  std::copy(dst.begin(), dst.end(), head.begin() + kHeaderLen);
  return w.Write(head, datagram);
}

base::Result<RegisterChallenge> DecodeRegisterChallenge(std::span<const std::uint8_t> payload) {
  if (payload.size() != kChallengeLen) {
    return base::Errorf("derp: challenge payload len {}, want {}", payload.size(), kChallengeLen);
  }
  RegisterChallenge c;
  std::copy_n(payload.begin(), kKeyLen, c.ServerPub.begin());
  std::copy_n(payload.begin() + kKeyLen, kKeyLen, c.Nonce.begin());
  return c;
}

}  // namespace velmor::derp
