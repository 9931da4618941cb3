/*
 * Converts the coordination API's records between structs and JSON, and reads and writes their RFC
 * 3339 times. Encoding builds nested records and lists from the smaller ToJson overloads. Decoding
 * hands each member's key and destination to a Reader inside ReadObject, which supplies the error
 * to return. Times are held as UTC seconds plus nanoseconds and the written zone offset, so the
 * parser subtracts the offset and the formatter adds it back.
 */
#include "termnet/protocol.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "termnet/json_reader.h"

namespace velmor::termnet {

namespace json = boost::json;

using jsonread::KindOf;
using jsonread::Reader;
using jsonread::ReadObject;

namespace {

// An empty vector becomes an empty JSON array, not null. ToJson is picked by the element type.
template <class T>
json::array ToArray(const std::vector<T>& items) {
  json::array a;
  for (const auto& i : items) a.push_back(ToJson(i));
  return a;
}

// Quoted in error texts only; the parser below walks the layout by hand.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// The time package's own quoting in parse errors: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Works byte by byte, so a tab becomes \x09 and a two-byte UTF-8 character becomes two
    // escapes.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// False past the end of the text, so callers can probe an index without a length check of their
// own.
bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    // A single digit is taken when the next character is not one: "7:" gives 7 and leaves ":".
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

std::string FormatDateTime(const DateTime& t, bool nanos) {
  using namespace std::chrono;
  // Seconds is UTC; adding the offset gives the wall clock that the printed zone suffix refers to.
  const sys_seconds local = t.Seconds + seconds(t.Offset);
  // Rounds towards the past rather than towards zero, so the time of day stays non-negative for
  // dates before 1970.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The test for zero also guarantees that the loop below stops at a non-zero digit. For example,
  // 120000000 is padded to nine digits and trimmed to ".12".
  if (nanos && t.Nanos != 0) {
    std::string frac = fmt::format("{:09}", t.Nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.Offset == 0) return out + "Z";
  // The sign is split off so that the divisions work on a positive number. An offset of 19800
  // gives 19800 / 3600 = 5 and 330 % 60 = 30, printed as "+05:30".
  const int off = t.Offset < 0 ? -t.Offset : t.Offset;
  return out + fmt::format("{}{:02}:{:02}", t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

}  // namespace

std::string DateTime::RFC3339() const { return FormatDateTime(*this, false); }
std::string DateTime::RFC3339Nano() const { return FormatDateTime(*this, true); }

DateTime DateTimeOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  DateTime d;
  // Flooring keeps Nanos within 0 to 999999999 even before 1970: a quarter second before the epoch
  // becomes Seconds -1 and Nanos 750000000. Offset keeps its default 0, which means UTC.
  d.Seconds = floor<seconds>(t);
  d.Nanos = static_cast<std::int32_t>(duration_cast<nanoseconds>(t - d.Seconds).count());
  return d;
}

// Consumes the text from the front through the view `v`, while `quoted` keeps the whole input for
// the error texts. The order of the checks decides which error a text with several mistakes gets.
base::Result<DateTime> ParseRFC3339(std::string_view text) {
  const std::string quoted = TimeQuote(text);
  auto cannot = [&](std::string_view valueElem, std::string_view layoutElem) {
    return base::Error::New(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoted, TimeQuote(kRFC3339),
                                        TimeQuote(valueElem), TimeQuote(layoutElem)));
  };
  auto outOfRange = [&](std::string_view what) {
    return base::Error::New(fmt::format("parsing time {}: {} out of range", quoted, what));
  };
  std::string_view v = text;
  // Drops the character only when it matches, so on failure `v` still starts at the offending
  // text.
  auto skip = [&](char c) { return !v.empty() && v.front() == c ? (v.remove_prefix(1), true) : false; };

  // The layout's elements in order: year, month, day, hour, minute, second, zone, each after its
  // separator; a value that does not fit an element names it.
  int year = 0;
  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) return cannot(v, "2006");
  year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  struct Field {
    char sep;
    std::string_view layout;
    bool fixed;
    // The day has no fixed limit because it depends on month and year; it is checked once the rest
    // has been read.
    int limit;  // the value must lie below it (0: checked later)
    const char* name;
    int value = 0;
  };
  // Only the hour may have a single digit, so "T7:05:00" is accepted while "T07:5:00" is not.
  Field fields[] = {{'-', "01", true, 13, "month"},  {'-', "02", true, 0, "day"},
                    {'T', "15", false, 24, "hour"},  {':', "04", true, 60, "minute"},
                    {':', "05", true, 60, "second"}};
  for (auto& f : fields) {
    if (!skip(f.sep)) return cannot(v, std::string(1, f.sep));
    std::string_view hold = v;
    if (!GetNum(v, f.fixed, f.value)) return cannot(hold, f.layout);
    // The limit 13 singles out the month, which must not be 0; hour, minute and second may be.
    if (f.limit != 0 && (f.value >= f.limit || (f.limit == 13 && f.value == 0))) return outOfRange(f.name);
  }
  const int month = fields[0].value, day = fields[1].value;
  DateTime out;
  // A fraction of the second (period or comma), though the layout has none.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    // The separator and the first digit are already known to be there, so counting starts behind
    // them.
    std::size_t n = 2;
    while (IsDigit(v, n)) n++;
    // At most nine digits count; further ones are consumed but dropped. For ".125", n is 4, the
    // digits give 125, and six multiplications by ten make it 125000000 nanoseconds.
    std::string_view digits = v.substr(1, std::min<std::size_t>(n, 10) - 1);
    std::int32_t ns = 0;
    for (char c : digits) ns = ns * 10 + (c - '0');
    for (std::size_t i = digits.size(); i < 9; i++) ns *= 10;
    out.Nanos = ns;
    v.remove_prefix(n);
  }
  // A "Z" is consumed here and leaves Offset at 0; anything else must be a numeric zone.
  if (!skip('Z')) {
    std::string_view hold = v;
    // A numeric zone takes six characters, as in "+05:30", with its colon at index 3.
    if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int h = 0, m = 0;
    // GetNum consumes the views `hh` and `mm`, not `v`, so the sign can still be read below. If
    // the hour is malformed, the minute is not parsed and stays 0.
    bool ok = GetNum(hh, true, h) && GetNum(mm, true, m) && (v[0] == '+' || v[0] == '-');
    // A range error is reported before a malformed part, the minute's before the hour's.
    if (m > 60) return outOfRange("time zone offset minute");
    if (h > 24) return outOfRange("time zone offset hour");
    if (!ok) return cannot(hold, "Z07:00");
    // The sign covers hours and minutes together: "-08:30" gives -(8 * 60 + 30) * 60 = -30600
    // seconds.
    out.Offset = (v[0] == '-' ? -1 : 1) * (h * 60 + m) * 60;
    v.remove_prefix(6);
  }
  if (!v.empty()) return base::Error::New(fmt::format("parsing time {}: extra text: {}", quoted, TimeQuote(v)));
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  // Catches days the month lacks, such as 30 February or 29 February outside a leap year. Coming
  // last, it yields to a bad zone or extra text, which is reported first.
  if (day < 1 || !date.ok()) return outOfRange("day");
  // Goes from wall clock to UTC: 10:00 at +02:00 is stored as 08:00 with Offset 7200.
  out.Seconds = sys_seconds{sys_days{date}} + hours(fields[2].value) + minutes(fields[3].value) +
                seconds(fields[4].value) - seconds(out.Offset);
  return out;
}

std::string DerpRegion::DialAddr() const {
  std::string host = Hostname;
  int64_t port = Port;
  // The override applies as a pair; a dial host without a port, or the reverse, is ignored
  // altogether.
  if (!DialHost.empty() && DialPort != 0) {
    host = DialHost;
    port = DialPort;
  }
  // A colon within the host can only mean an IPv6 literal, whose own colons must be kept apart
  // from the port's.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

json::value ToJson(const TermRelayEnrollRequest& r) {
  // A Boost.JSON object keeps insertion order, so the order of these assignments is the key order
  // on the wire. The same holds for the encoders below.
  json::object o;
  o["token"] = r.Token;
  o["wgPublicKey"] = r.WGPublicKey;
  if (!r.StaticEndpoint.empty()) o["staticEndpoint"] = r.StaticEndpoint;
  if (!r.HomeRegionID.empty()) o["homeRegionID"] = r.HomeRegionID;
  return o;
}

json::value ToJson(const ClientCertBundle& r) {
  // The expiry is written in the zone it was read with, so decoding and encoding again keeps its
  // offset.
  return json::object{{"certPem", r.CertPEM}, {"keyPem", r.KeyPEM}, {"caPem", r.CAPEM}, {"notAfter", r.NotAfter.RFC3339Nano()}};
}

json::value ToJson(const DevTermKey& r) { return json::object{{"kid", r.Kid}, {"pub", r.Pub}, {"state", r.State}}; }

json::value ToJson(const TermRelayEnrollResponse& r) {
  json::object o;
  o["relayId"] = r.RelayID;
  o["virtualIP"] = r.VirtualIP;
  o["clientCert"] = ToJson(r.ClientCert);
  o["devTermKeys"] = ToArray(r.DevTermKeys);
  o["consoleOrigin"] = r.ConsoleOrigin;
  return o;
}

json::value ToJson(const TermRelayPeer& r) {
  json::object o;
  o["deviceId"] = r.DeviceID;
  o["publicKey"] = r.PublicKey;
  o["virtualIP"] = r.VirtualIP;
  // Optional members are left out rather than sent as empty strings; the three above are always
  // present.
  if (!r.Endpoint.empty()) o["endpoint"] = r.Endpoint;
  if (!r.HomeRegionID.empty()) o["homeRegionID"] = r.HomeRegionID;
  return o;
}

json::value ToJson(const TermRelayPeerList& r) {
  json::object o;
  o["version"] = r.Version;
  o["peers"] = ToArray(r.Peers);
  o["devTermKeys"] = ToArray(r.DevTermKeys);
  o["consoleOrigin"] = r.ConsoleOrigin;
  return o;
}

json::value ToJson(const RenewCertResponse& r) { return json::object{{"clientCert", ToJson(r.ClientCert)}}; }

json::value ToJson(const ErrorBody& r) { return json::object{{"code", r.Code}, {"message", r.Message}}; }

json::value ToJson(const DerpRegion& r) {
  json::object o;
  o["regionId"] = r.RegionID;
  o["regionName"] = r.RegionName;
  o["hostname"] = r.Hostname;
  o["port"] = r.Port;
  // Unlike "port", which is written even when 0, the TLS flag and the dial override appear only
  // when set.
  if (r.TLS) o["tls"] = true;
  if (!r.DialHost.empty()) o["dialHost"] = r.DialHost;
  if (r.DialPort != 0) o["dialPort"] = r.DialPort;
  return o;
}

json::value ToJson(const std::vector<DerpRegion>& r) { return ToArray(r); }

base::Error FromJson(const json::value& v, TermRelayEnrollRequest& out) {
  return ReadObject(v, "TermRelayEnrollRequest", [&](Reader& r) {
    r.Str("token", out.Token);
    r.Str("wgPublicKey", out.WGPublicKey);
    r.Str("staticEndpoint", out.StaticEndpoint);
    r.Str("homeRegionID", out.HomeRegionID);
  });
}

base::Error FromJson(const json::value& v, ClientCertBundle& out) {
  return ReadObject(v, "ClientCertBundle", [&](Reader& r) {
    r.Str("certPem", out.CertPEM);
    r.Str("keyPem", out.KeyPEM);
    r.Str("caPem", out.CAPEM);
    r.Time("notAfter", out.NotAfter);
  });
}

base::Error FromJson(const json::value& v, DevTermKey& out) {
  return ReadObject(v, "DevTermKey", [&](Reader& r) {
    r.Str("kid", out.Kid);
    r.Str("pub", out.Pub);
    r.Str("state", out.State);
  });
}

base::Error FromJson(const json::value& v, TermRelayEnrollResponse& out) {
  return ReadObject(v, "TermRelayEnrollResponse", [&](Reader& r) {
    r.Str("relayId", out.RelayID);
    r.Str("virtualIP", out.VirtualIP);
    r.Obj("clientCert", out.ClientCert);
    r.List("devTermKeys", out.DevTermKeys);
    r.Str("consoleOrigin", out.ConsoleOrigin);
  });
}

base::Error FromJson(const json::value& v, TermRelayPeer& out) {
  return ReadObject(v, "TermRelayPeer", [&](Reader& r) {
    r.Str("deviceId", out.DeviceID);
    r.Str("publicKey", out.PublicKey);
    r.Str("virtualIP", out.VirtualIP);
    r.Str("endpoint", out.Endpoint);
    r.Str("homeRegionID", out.HomeRegionID);
  });
}

base::Error FromJson(const json::value& v, TermRelayPeerList& out) {
  return ReadObject(v, "TermRelayPeerList", [&](Reader& r) {
    r.Str("version", out.Version);
    r.List("peers", out.Peers);
    r.List("devTermKeys", out.DevTermKeys);
    r.Str("consoleOrigin", out.ConsoleOrigin);
  });
}

base::Error FromJson(const json::value& v, RenewCertResponse& out) {
  return ReadObject(v, "RenewCertResponse", [&](Reader& r) { r.Obj("clientCert", out.ClientCert); });
}

base::Error FromJson(const json::value& v, ErrorBody& out) {
  return ReadObject(v, "Error", [&](Reader& r) {
    r.Str("code", out.Code);
    r.Str("message", out.Message);
  });
}

base::Error FromJson(const json::value& v, DerpRegion& out) {
  return ReadObject(v, "DerpRegion", [&](Reader& r) {
    r.Str("regionId", out.RegionID);
    r.Str("regionName", out.RegionName);
    r.Str("hostname", out.Hostname);
    r.Int("port", out.Port);
    r.Bool("tls", out.TLS);
    r.Str("dialHost", out.DialHost);
    r.Int("dialPort", out.DialPort);
  });
}

base::Error FromJson(const json::value& v, std::vector<DerpRegion>& out) {
  // Null counts as success and leaves `out` as the caller passed it, including earlier contents;
  // an array replaces them.
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type []protocol.DerpRegion", KindOf(v)));
  }
  out.clear();
  base::Error first;
  for (const auto& e : v.get_array()) {
    DerpRegion r;
    // A bad element does not stop the decoding. It is still appended with whatever was read, so
    // `out` has one entry per array element, and the first error is the one returned.
    if (auto err = FromJson(e, r); err && !first) first = err;
    out.push_back(std::move(r));
  }
  return first;
}

}  // namespace velmor::termnet
