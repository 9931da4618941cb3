/*
 * Reads JSON text into boost::json values and writes values back as compact text. Both parsing
 * entry points go through Parse and differ only in whether further text after the first value is
 * an error. Encoding appends to a single string: Append walks the value, calling itself for array
 * elements and object members, and leaves strings and doubles to helpers of their own. The
 * remaining functions look up members of an object that is already parsed.
 */
#include "base/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace velmor::base {

namespace json = boost::json;

namespace {
Result<json::value> Parse(std::string_view text, bool exact) {
  json::stream_parser p;
  boost::system::error_code ec;
  // write_some may stop once a value is complete; used tells how much it consumed, so the rest can
  // be checked apart.
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (ec) return Error::New("json: " + ec.message());
  if (!p.done()) {
    // A top-level number such as 12 has no closing character, so the parser waits for more until
    // finish ends the input. For text cut short, such as "[1,", finish reports the error.
    p.finish(ec);
    if (ec) return Error::New("json: " + ec.message());
  }
  if (exact) {
    // Only whitespace may follow. The offset counts from the start of text, so "{} x" reports 3.
    for (std::size_t i = used; i < text.size(); i++) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return Error::New(fmt::format("json: invalid character after top-level value at offset {}", i));
      }
    }
  }
  return p.release();
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Validate one multi-byte sequence.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool valid = len > 0 && i + static_cast<std::size_t>(len) <= s.size() && c >= 0xC2 && c <= 0xF4;
    uint32_t r = 0;
    if (valid) {
      r = c & (0x7F >> (len + 1));
      for (int k = 1; k < len; k++) {
        auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        r = (r << 6) | (cc & 0x3F);
      }
      if (valid) {
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = r >= kMin[len] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
      }
    }
    if (!valid) {
      // Only one byte is skipped, so a broken sequence can give several replacements: the bytes E2
      // 80 at the end of the input give two.
      out += "\\ufffd";
      i++;
      continue;
    }
    // JSON allows these two line separators as they are, but older JavaScript does not accept them
    // inside a string literal.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
    }
    i += static_cast<std::size_t>(len);
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Go: 'f' format for 1e-6 <= |d| < 1e21, otherwise 'e' with a two-digit exponent minimum.
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  // Zero is kept out of this branch so that it prints as "0" and not "0e+00". With no precision
  // given, to_chars writes the fewest digits that read back as the same double.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes e-07 as e-07 (two digits): std::to_chars writes e-07 too.
    out += s;
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// Recursion goes as deep as the value is nested.
void Append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: AppendDouble(out, v.get_double()); break;
    case json::kind::string: AppendString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      // Members are written in the order the object holds them, without sorting.
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, kv.key());
        out.push_back(':');
        Append(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}
}  // namespace

Result<json::value> JsonParseFirst(std::string_view text) { return Parse(text, false); }
Result<json::value> JsonParseExact(std::string_view text) { return Parse(text, true); }

std::string JsonEncode(const json::value& v) {
  std::string out;
  Append(out, v);
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// The fallback also replaces a value of another type, such as a number or null; an empty string is
// returned as it is.
std::string JsonString(const json::object& o, std::string_view key, std::string fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return fallback;
  return std::string(it->value().get_string());
}

// An exact match wins even if a key in another case comes earlier; after that the first match in
// the object's order is taken. The result points into o and must not be used once o is changed or
// gone.
const json::value* JsonFindFold(const json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  auto fold_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  for (const auto& kv : o) {
    if (fold_eq(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

}  // namespace velmor::base
