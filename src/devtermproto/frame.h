// The frame envelope: every device-terminal WebSocket message is one binary message holding one
// frame, a type byte followed by its payload, 1 to 4 MiB long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/error.h"

namespace velmor::devtermproto {

using FrameType = uint8_t;

inline constexpr FrameType kFrameHello = 'H';
inline constexpr FrameType kFrameInput = 'I';
inline constexpr FrameType kFrameResize = 'R';
inline constexpr FrameType kFrameAck = 'A';
inline constexpr FrameType kFrameResync = 'Q';
inline constexpr FrameType kFrameWelcome = 'W';
inline constexpr FrameType kFrameSnapshot = 'S';
inline constexpr FrameType kFrameOutput = 'O';
inline constexpr FrameType kFrameExit = 'X';
inline constexpr FrameType kFrameClose = 'C';
// Device-internal frames, never on the relayed link.
inline constexpr FrameType kFrameLocalHello = 'h';
inline constexpr FrameType kFrameLocalConfig = 'c';
inline constexpr FrameType kFrameLocalStatus = 's';
inline constexpr FrameType kFrameLocalEnd = 'e';
inline constexpr FrameType kFrameLocalAttach = 'a';
inline constexpr FrameType kFrameLocalAccept = 'k';
inline constexpr FrameType kFrameLocalReject = 'j';

// Largest frame, type byte included.
inline constexpr std::size_t kMaxFrameSize = 4 * 1024 * 1024;
// Largest output position a browser accepts (2^53 - 1).
inline constexpr uint64_t kMaxSafePosition = (uint64_t{1} << 53) - 1;

inline const base::Error ErrMalformedFrame = base::Error::New("devtermproto: malformed frame");
inline const base::Error ErrFrameTooLarge = base::Error::New("devtermproto: frame too large");

// Checks the envelope: ErrMalformedFrame when empty, ErrFrameTooLarge above kMaxFrameSize.
base::Error CheckFrame(std::string_view frame);

// The JSON payload of a frame of type `want`: ErrMalformedFrame for another type or a bad
// envelope, "<ErrMalformedFrame>: <decoder error>" (still Is ErrMalformedFrame) for bad JSON.
base::Result<boost::json::value> ParseJSONFrame(std::string_view frame, FrameType want);

// Frame building and the 8-byte big-endian positions of 'S', 'O' and 'A'.
std::string MakeFrame(FrameType type, std::string_view payload);
void AppendPosition(std::string& out, uint64_t pos);
// The position at the start of `payload`; ErrMalformedFrame when shorter than 8 bytes.
base::Result<uint64_t> ReadPosition(std::string_view payload);
// Frame type and sizes of a resize payload ('R': columns then rows, big-endian 16-bit).
std::string ResizeFrame(uint16_t cols, uint16_t rows);
bool ReadResize(std::string_view payload, uint16_t& cols, uint16_t& rows);

}  // namespace velmor::devtermproto
