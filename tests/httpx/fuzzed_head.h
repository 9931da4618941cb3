// Shapes a fuzzer's input into one whole HTTP header, as the server and the proxy hand them to
// their short ways: half the inputs get `start_line` in front, so that most of the search goes
// into the fields, and the header ends at the input's first empty line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline std::string FuzzedHead(const uint8_t* data, size_t size, std::string_view start_line) {
  std::string block(data[0] & 1 ? start_line : std::string_view());
  block.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto end = block.find("\r\n\r\n");
  if (end == std::string::npos) {
    block += "\r\n\r\n";
  } else {
    block.resize(end + 4);
  }
  return block;
}
