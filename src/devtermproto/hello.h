// The hello that opens every browser session, and the compact header form of it that the relay
// hands to the device agent (X-Devterm-Hello).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/error.h"

namespace velmor::devtermproto {

struct Client {
  std::string UA;  // "ua"
  friend bool operator==(const Client&, const Client&) = default;
};

struct Resume {
  std::string SID;  // "sid"
  uint64_t Seq = 0;  // "seq"
  friend bool operator==(const Resume&, const Resume&) = default;
};

struct Hello {
  int64_t V = 0;               // "v"
  std::string Ticket;          // "ticket", left out when empty
  uint16_t Cols = 0;           // "cols"
  uint16_t Rows = 0;           // "rows"
  std::optional<devtermproto::Resume> Resume;// "resume", left out when absent
  devtermproto::Client Client;// "client"
  friend bool operator==(const Hello&, const Hello&) = default;
};

inline constexpr int kProtocolVersion = 1;
inline constexpr std::size_t kMaxHelloHeader = 4096;

// JSON form, keys in field order (Go's encoding: HTML-safe escaping).
std::string HelloJSON(const Hello& h);
// Decodes a JSON value into a Hello the way a Go struct decoder would: keys matched ignoring
// case, unknown keys ignored, null leaves a field alone, wrong types and out-of-range numbers fail.
base::Error DecodeHello(const boost::json::value& v, Hello& out);

// The header form: JSON without the ticket, base64url without padding. Empty on failure.
std::string EncodeHelloHeader(Hello hello);
base::Result<Hello> DecodeHelloHeader(std::string_view text);

}  // namespace velmor::devtermproto
