/*
 * Turns strings, durations, times and query parameters into text, and reads query strings back.
 * Quote relies on DecodeRune and IsPrint to choose what to escape, while the URL functions share
 * AppendEscaped, which looks each byte up in a table built at compile time. UrlValues is a plain
 * list of pairs in which order matters: Parse fills it in the order read, and Encode hands views
 * of it to AppendQueryEncoding, which sorts the views and leaves the stored order alone.
 */
#include "base/gofmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmor::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its width, or (-1, 1) for an
// invalid byte (overlong forms, surrogates and values above U+10FFFF are invalid too).
std::pair<int32_t, int> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The bounds test is part of cont, so a sequence cut off by the end of the input fails here and
  // at is not called past the end.
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]) & 0x3F; };
  // C0 and C1 are left out because they could only begin overlong forms. For the bytes C3 A9 the
  // result is (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) return {((b0 & 0x1F) << 6) | at(i + 1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (at(i + 1) << 6) | at(i + 2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {-1, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t r = ((b0 & 0x07) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

// Code points Go's unicode.IsPrint rejects: controls, separators other than the ASCII space,
// format characters, surrogates and private use. (Unassigned code points are treated as printable.)
bool IsPrint(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  // Keep the ranges sorted and apart: the search stops at the first range that starts above r.
  static constexpr Range kNotPrint[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& rg : kNotPrint) {
    if (r < rg.lo) return true;
    if (r <= rg.hi) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    // Only one byte is skipped, so valid text right after a broken sequence is still decoded.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    // Tested before IsPrint, since both characters are printable and would otherwise go out bare.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, static_cast<std::size_t>(width)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += static_cast<std::size_t>(width);
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // A port of Go's algorithm: fill a buffer from the right.
  char buf[32];
  // w is the index of the first byte in use. Everything is written backwards, so a unit goes in
  // before its number. The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
  std::size_t w = sizeof(buf);
  int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Negating the unsigned copy is well defined even for the smallest int64_t, whose magnitude does
  // not fit in int64_t.
  if (neg) u = -u;

  // Writes the low prec digits of v as a fraction without trailing zeros and returns what is above
  // them. With v = 1500 and prec = 3 it writes ".5" and returns 1; with v = 2000 it writes nothing
  // and returns 2.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    // The loop below writes nothing for zero, yet "1m0s" needs the digit.
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = static_cast<char>(0xB5);
      // The lead byte goes in second because the buffer fills leftwards and the result must read
      // C2 B5.
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    // For 65 seconds there is no fraction and u becomes 65; 65 % 60 writes the 5, and the 1 left
    // over is the minutes, giving "1m5s".
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // u now counts all whole minutes, hours included, so two hours arrive as 120 and print as
    // "2h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {
enum class EscapeMode { kQuery, kPath };

// Which bytes each mode escapes, as Go's url package decides (a table: this runs for every
// proxied request's query).
constexpr std::array<bool, 256> EscapeTable(EscapeMode mode) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Whatever the switch does not name keeps this value, so '%', the space and every byte from
    // 0x80 up are escaped. UTF-8 text is therefore escaped byte by byte: "é" becomes "%C3%A9".
    bool escape = !alnum;
    switch (c) {
      case '-': case '_': case '.': case '~': escape = false; break;
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
        // A path still escapes '/', ';', ',' and '?', while '$', '&', '+', ':', '=' and '@' stay
        // as they are.
        escape = mode == EscapeMode::kQuery || c == '/' || c == ';' || c == ',' || c == '?';
        break;
      default: break;
    }
    t[static_cast<std::size_t>(c)] = escape;
  }
  return t;
}
constexpr auto kEscapeQuery = EscapeTable(EscapeMode::kQuery);
constexpr auto kEscapePath = EscapeTable(EscapeMode::kPath);

// Appends `s` escaped, copying runs that need no escaping in one piece.
void AppendEscaped(std::string& out, std::string_view s, EscapeMode mode) {
  const auto& escapes = mode == EscapeMode::kQuery ? kEscapeQuery : kEscapePath;
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!escapes[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    // A literal '+' becomes "%2B" in this mode, so the two stay distinct when QueryUnescape reads
    // them back.
    if (c == ' ' && mode == EscapeMode::kQuery) {
      out.push_back('+');
    } else {
      const char escaped[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(escaped, 3);
    }
  }
  // The tail after the last escaped byte, or the whole string when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
}

std::string Escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, mode);
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQuery); }
std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPath); }

// On failure out keeps the part decoded so far.
bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 equals the size of 2 and the escape is
      // rejected.
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Drops every earlier value of the key; the new pair goes to the end of the list.
void UrlValues::Set(const std::string& key, std::string value) {
  Del(key);
  Add(key, std::move(value));
}

void UrlValues::Del(const std::string& key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

// Gives the first value. A missing key and an empty value look the same here, so use Has to tell
// them apart.
std::string UrlValues::Get(const std::string& key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> UrlValues::All(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool UrlValues::Has(const std::string& key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string UrlValues::Encode() const {
  // Views let Encode sort while the object stays const, without copying a key or value.
  std::vector<std::pair<std::string_view, std::string_view>> views(pairs_.begin(), pairs_.end());
  std::string out;
  AppendQueryEncoding(out, views);
  return out;
}

void AppendQueryEncoding(std::string& out, std::span<std::pair<std::string_view, std::string_view>> pairs) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The sort must be stable to keep the values of one key in order: b=1, a=2, b=0 becomes
  // "a=2&b=1&b=0". Keys are compared before escaping.
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_key)) std::stable_sort(pairs.begin(), pairs.end(), by_key);
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    AppendEscaped(out, key, EscapeMode::kQuery);
    out.push_back('=');
    AppendEscaped(out, value, EscapeMode::kQuery);
  }
}

// A pair that cannot be decoded is dropped and clears the flag, but parsing goes on with the next
// one.
UrlValues UrlValues::Parse(std::string_view query, bool* ok) {
  UrlValues v;
  bool all_ok = true;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      all_ok = false;
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped without counting as errors.
    if (pair.empty()) continue;
    // Without '=' eq is npos, so substr takes the whole pair as the key and the value stays empty:
    // "a" and "a=" give the same result.
    auto eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key) ||
        (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value))) {
      all_ok = false;
      continue;
    }
    v.Add(std::move(key), std::move(value));
  }
  if (ok) *ok = all_ok;
  return v;
}

// The names come from fixed tables, so the locale does not affect them as it would with strftime.
std::string HTTPTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string RFC3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so an offset of -12600 seconds comes out as "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char shifted right would give a negative index into
  // kHex.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace velmor::base
