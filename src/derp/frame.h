// The byte format of a relay stream: every unit is a frame of a 4-byte magic, a type byte, a
// 16-bit big-endian payload length and the payload, with nothing in between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::derp {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 4> kMagic = {0xDE, 0x12, 0xFE, 0x34};
inline constexpr std::size_t kHeaderLen = 7;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kKeyLen = 32;
// A SEND payload is the destination key plus the datagram and must fit a frame.
inline constexpr std::size_t kMaxSendDatagram = kMaxPayload - kKeyLen;  // 65503
inline constexpr std::size_t kChallengeLen = 64;
inline constexpr std::uint8_t kCapabilityPoP = 1;

enum FrameType : std::uint8_t {
  REGISTER = 1,
  REGISTER_ACK = 2,
  SEND = 3,
  RECV = 4,
  KEEPALIVE = 5,
  CLOSE = 7,
  REGISTER_CHALLENGE = 8,
  REGISTER_PROOF = 9,
  ECHO = 10,
  ECHO_REPLY = 11,
  ECHO_BUSY = 12,
};

inline const base::Error ErrBadMagic = base::Error::New("derp: bad magic");
inline const base::Error ErrNotConnected = base::Error::New("derp: client not connected");
inline const base::Error ErrRegionMismatch = base::Error::New("derp: relay region mismatch");
// End of stream before a frame started, and end of stream inside a frame.
inline const base::Error ErrEOF = base::Error::New("EOF");
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

// Where frames are written: Write puts all of `a` and then all of `b` on the stream, or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) = 0;
};

// Where frames are read from: ReadFull fills all of `buf`, or fails with ErrEOF when the stream
// ended before the first byte, ErrUnexpectedEOF when it ended later, or the stream's own error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Error ReadFull(std::span<std::uint8_t> buf) = 0;
};

struct Frame {
  std::uint8_t type = 0;
  Bytes payload;
};

// A frame in place inside a read buffer; it stays valid only as long as that buffer does.
struct FrameView {
  std::uint8_t type = 0;
  std::span<std::uint8_t> payload;
  std::span<std::uint8_t> wire;  // header and payload, as they arrived
};
// How many bytes the frame at the start of `buf` occupies: kHeaderLen while `buf` is shorter than
// a header, else header plus payload. ErrBadMagic when the header does not start with the magic.
base::Result<std::size_t> FrameExtent(std::span<const std::uint8_t> buf);
// The frame at the start of `buf`, which must hold at least FrameExtent(buf) bytes.
FrameView ViewFrame(std::span<std::uint8_t> buf);

// The header of a frame with a payload of `len` (at most 65535) bytes.
constexpr std::array<std::uint8_t, kHeaderLen> FrameHeader(std::uint8_t type, std::size_t len) {
  return {kMagic[0], kMagic[1], kMagic[2], kMagic[3], type, static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len & 0xFF)};
}

// Writes one frame; refuses a payload above 65535 bytes without writing anything.
base::Error EncodeFrame(Writer& w, std::uint8_t type, std::span<const std::uint8_t> payload);
// Reads one frame.
base::Result<Frame> DecodeFrame(Reader& r);

// REGISTER: the public key and the proof-of-possession capability byte.
base::Error EncodeRegisterPoP(Writer& w, const Key& pub);
// SEND: the destination key, then the datagram (at most 65503 bytes).
base::Error EncodeSend(Writer& w, const Key& dst, std::span<const std::uint8_t> datagram);

struct RegisterChallenge {
  Key ServerPub{};
  Key Nonce{};
};
struct PoPResponse {
  Key Tag{};
};

base::Result<RegisterChallenge> DecodeRegisterChallenge(std::span<const std::uint8_t> payload);

// A datagram received from the relay, with the key of the peer that sent it.
struct Message {
  Key SrcKey{};
  Bytes Payload;
};

}  // namespace velmor::derp
