/*
 * Turns a hello into JSON and back, and wraps that JSON in base64url for use as a header. Decoding
 * has two layers: DecodeHello checks JSON types and integer ranges and leaves missing fields at
 * their current values, then DecodeHelloHeader adds the protocol version and non-zero size rules.
 * The ticket is removed in both header directions.
 */
#include "devtermproto/hello.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <limits>

#include "base/base64.h"
#include "base/json.h"

namespace velmor::devtermproto {

namespace json = boost::json;

namespace {

// Folds ASCII letters alone, byte by byte, so the result does not depend on the locale; other
// bytes must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal into field {} of type {}", key, want);
}

// The JSON parser stores an integer as int64 when it fits and as uint64 above that, so both kinds
// are range-checked against the target. With a uint16_t target, 65535 is stored while 65536 and -1
// give an error and leave `out` unchanged. A number held as a double, such as 80.0, is refused
// too.
template <class Int>
base::Error ReadInt(const json::value& v, std::string_view key, Int& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<Int>) {
      if (x >= std::numeric_limits<Int>::min() && x <= std::numeric_limits<Int>::max()) {
        out = static_cast<Int>(x);
        return {};
      }
    } else {
      if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<Int>::max()) {
        out = static_cast<Int>(x);
        return {};
      }
    }
  } else if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(x);
      return {};
    }
  }
  return TypeError(key, "number");
}

base::Error ReadString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "string");
  out = std::string(v.get_string());
  return {};
}

// Go's decoder keeps going after a type error and reports the first one at the end.
void Keep(base::Error& first, base::Error err) {
  // Keeps the first failure and drops later ones, so callers can go on filling the remaining
  // fields.
  if (!first && err) first = std::move(err);
}

}  // namespace

// Writes straight into `out`, so fields can be set even when an error is returned. For
// {"v":"x","cols":80} the result is the error for "v", with Cols already 80. A caller must check
// the error before using the record.
base::Error DecodeHello(const json::value& v, Hello& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError("", "Hello");
  base::Error first;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const json::value& x = kv.value();
    if (EqualFold(k, "v")) {
      Keep(first, ReadInt(x, "v", out.V));
    } else if (EqualFold(k, "ticket")) {
      Keep(first, ReadString(x, "ticket", out.Ticket));
    } else if (EqualFold(k, "cols")) {
      Keep(first, ReadInt(x, "cols", out.Cols));
    } else if (EqualFold(k, "rows")) {
      Keep(first, ReadInt(x, "rows", out.Rows));
    } else if (EqualFold(k, "resume")) {
      if (x.is_null()) continue;
      if (!x.is_object()) {
        Keep(first, TypeError("resume", "Resume"));
        continue;
      }
      // A repeated "resume" key adds to the existing value instead of replacing it: one with "sid"
      // followed by one with "seq" leaves both set.
      if (!out.Resume) out.Resume.emplace();
      for (const auto& r : x.get_object()) {
        if (EqualFold(r.key(), "sid")) Keep(first, ReadString(r.value(), "resume.sid", out.Resume->SID));
        if (EqualFold(r.key(), "seq")) Keep(first, ReadInt(r.value(), "resume.seq", out.Resume->Seq));
      }
    } else if (EqualFold(k, "client")) {
      if (x.is_null()) continue;
      if (!x.is_object()) {
        Keep(first, TypeError("client", "Client"));
        continue;
      }
      for (const auto& c : x.get_object()) {
        if (EqualFold(c.key(), "ua")) Keep(first, ReadString(c.value(), "client.ua", out.Client.UA));
      }
    }
  }
  return first;
}

std::string HelloJSON(const Hello& h) {
  json::object o;
  // The object keeps insertion order, so the order of these assignments is the key order of the
  // output.
  o["v"] = h.V;
  if (!h.Ticket.empty()) o["ticket"] = h.Ticket;
  o["cols"] = h.Cols;
  o["rows"] = h.Rows;
  if (h.Resume) {
    json::object r;
    r["sid"] = h.Resume->SID;
    r["seq"] = h.Resume->Seq;
    o["resume"] = std::move(r);
  }
  json::object c;
  c["ua"] = h.Client.UA;
  o["client"] = std::move(c);
  return base::JsonEncode(o);
}

std::string EncodeHelloHeader(Hello hello) {
  // `hello` is a by-value copy, so clearing the ticket leaves the caller's record as it was.
  hello.Ticket.clear();
  return base::Base64Encode(HelloJSON(hello), base::Base64::kRawURL);
}

base::Result<Hello> DecodeHelloHeader(std::string_view text) {
  // Bounds the encoded text before any decoding or parsing work is spent on it.
  if (text.size() > kMaxHelloHeader) return base::Error::New("devtermproto: hello header too long");
  auto raw = base::Base64Decode(text, base::Base64::kRawURL);
  if (!raw.ok()) return base::Errorf("devtermproto: hello header base64: {}", raw.error());
  Hello h;
  auto v = base::JsonParseExact(*raw);
  base::Error err = v.ok() ? DecodeHello(*v, h) : v.error();
  if (err) return base::Errorf("devtermproto: hello header json: {}", err);
  if (h.V != kProtocolVersion) {
    return base::Error::New(fmt::format("devtermproto: hello v={}, want {}", h.V, kProtocolVersion));
  }
  // DecodeHello accepts a missing or null size and leaves it at 0, so that case is caught here.
  if (h.Cols == 0 || h.Rows == 0) return base::Error::New("devtermproto: hello cols/rows must be non-zero");
  // Text that does contain a ticket still decodes, but the ticket is not passed on.
  h.Ticket.clear();
  return h;
}

}  // namespace velmor::devtermproto
