/*
 * Converts between bytes and base64 text, with the variant choosing the alphabet and whether
 * padding is used. Encoding takes three bytes at a time and handles a short tail separately.
 * Decoding rejects impossible lengths first, then looks characters up in tables built at compile
 * time and gathers their bits into bytes, and finally checks the tail.
 */
#include "base/base64.h"

#include <array>

namespace velmor::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 v) { return v == Base64::kURL || v == Base64::kRawURL; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kURL; }

// Maps a character to its 6-bit value, or -1 outside the alphabet, which includes '='. The
// unsigned cast keeps bytes from 0x80 up from becoming negative indexes.
constexpr std::array<int8_t, 256> MakeTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = MakeTable(kStdAlphabet);
constexpr auto kURLTable = MakeTable(kURLAlphabet);

Error Corrupt(std::size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view in, Base64 variant) {
  std::string_view alpha = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Four characters for each started group of three: 5 bytes reserve 8, which the unpadded
  // variants may not fill.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    out.push_back(alpha[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" is 0x4D0000, giving "TQ" and then "==" when padded.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    if (rest == 2) out.push_back(alpha[v >> 6 & 63]);
    if (IsPadded(variant)) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// Leftover bits must be zero so that one byte string has one encoding: "TQ==" decodes to "M",
// while "TR==" leaves the bits 0001 and fails at byte 1.
Result<std::string> Base64Decode(std::string_view in, Base64 variant) {
  const auto& t = IsURL(variant) ? kURLTable : kStdTable;
  std::size_t n = in.size();
  std::size_t data_len = n;
  if (IsPadded(variant)) {
    // A bad character or '=' is reported before the length: "TQ=" fails at 2, while "TWFuT" has
    // only valid characters and fails at 4.
    if (n % 4 != 0) {
      // Report the first position Go would: the end of the last complete quantum.
      for (std::size_t k = 0; k < n; k++) {
        if (in[k] == '=' ) return Corrupt(k);
        if (t[static_cast<unsigned char>(in[k])] < 0) return Corrupt(k);
      }
      return Corrupt(n / 4 * 4);
    }
    while (data_len > 0 && n - data_len < 2 && in[data_len - 1] == '=') data_len--;
  } else if (n % 4 == 1) {
    for (std::size_t k = 0; k < n; k++) {
      if (t[static_cast<unsigned char>(in[k])] < 0) return Corrupt(k);
    }
    return Corrupt(n - 1);
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  // Older bits shift out of the top of acc harmlessly, as at most the low 12 are still needed.
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < data_len; k++) {
    int8_t v = t[static_cast<unsigned char>(in[k])];
    // Also catches '=' beyond the two stripped as padding: "A===" fails at byte 1.
    if (v < 0) return Corrupt(k);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  std::size_t tail = data_len % 4;
  if (tail == 1) return Corrupt(data_len - 1);
  // Padding must complete the last quantum exactly.
  if (IsPadded(variant) && tail != 0 && (n - data_len) != 4 - tail) return Corrupt(data_len);
  if (IsPadded(variant) && tail == 0 && n != data_len) return Corrupt(data_len);
  // Leftover bits must be zero (strict decoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Corrupt(data_len - 1);
  return out;
}

}  // namespace velmor::base
