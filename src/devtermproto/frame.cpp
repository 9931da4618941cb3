/*
 * Builds and reads the byte layout of single frames: the type in byte 0, then JSON or big-endian
 * integers. The JSON reader checks the envelope first, while the position and resize readers take
 * a payload whose type byte has already been removed.
 */
#include "devtermproto/frame.h"

#include <boost/json/value.hpp>

#include "base/json.h"

namespace velmor::devtermproto {

base::Error CheckFrame(std::string_view frame) {
  if (frame.empty()) return ErrMalformedFrame;
  if (frame.size() > kMaxFrameSize) return ErrFrameTooLarge;
  return {};
}

base::Result<boost::json::value> ParseJSONFrame(std::string_view frame, FrameType want) {
  if (auto err = CheckFrame(frame)) return err;
  // Indexing byte 0 relies on CheckFrame having refused an empty frame.
  if (static_cast<FrameType>(frame[0]) != want) return ErrMalformedFrame;
  auto v = base::JsonParseExact(frame.substr(1));
  if (!v.ok()) return base::Errorf("{}: {}", ErrMalformedFrame, v.error().Message());
  return std::move(v).value();
}

std::string MakeFrame(FrameType type, std::string_view payload) {
  std::string out;
  out.reserve(1 + payload.size());
  out.push_back(static_cast<char>(type));
  out.append(payload);
  return out;
}

void AppendPosition(std::string& out, uint64_t pos) {
  // The highest byte goes first: position 258 is appended as six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((pos >> shift) & 0xff));
}

base::Result<uint64_t> ReadPosition(std::string_view payload) {
  if (payload.size() < 8) return ErrMalformedFrame;
  uint64_t v = 0;
  // The uint8_t cast stops a byte of 0x80 or more from being sign-extended and overwriting the
  // higher bits.
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(payload[i]);
  return v;
}

std::string ResizeFrame(uint16_t cols, uint16_t rows) {
  std::string f(1, static_cast<char>(kFrameResize));
  f.push_back(static_cast<char>(cols >> 8));
  f.push_back(static_cast<char>(cols & 0xff));
  f.push_back(static_cast<char>(rows >> 8));
  f.push_back(static_cast<char>(rows & 0xff));
  return f;
}

bool ReadResize(std::string_view payload, uint16_t& cols, uint16_t& rows) {
  // The length must match exactly; on false, `cols` and `rows` keep their old values.
  if (payload.size() != 4) return false;
  auto b = [&](int i) { return static_cast<uint16_t>(static_cast<uint8_t>(payload[i])); };
  cols = static_cast<uint16_t>(b(0) << 8 | b(1));
  rows = static_cast<uint16_t>(b(2) << 8 | b(3));
  return true;
}

}  // namespace velmor::devtermproto
