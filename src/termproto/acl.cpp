/*
 * Decodes the access snapshot from JSON and derives a digest of its content. DecodeACLSnapshot
 * walks the top-level object with ForEachField, which matches names through KeyFold and passes the
 * values to ReadString, ReadUint64 or ParseRFC3339. A false return from a reader stops the walk,
 * and the decoder turns it into an error naming the top-level field. ContentKey works on the
 * finished snapshot and needs no decoding state.
 */
#include "termproto/acl.h"

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "base/gofmt.h"
#include "base/json.h"
#include "termproto/json_fields.h"

namespace velmor::termproto {

namespace json = boost::json;

bool KeyFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool ReadString(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

bool ReadUint64(const json::value& v, uint64_t& out) {
  if (v.is_null()) return true;
  // Only integer literals fit an unsigned field: no sign, no fraction, no exponent.
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  // A parsed integer may be held as signed even when it is positive, so 5 can arrive here as
  // int64; negative values are refused.
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

namespace {

// Reads exactly n digits at pos and checks the bounds itself, so callers may pass a position past
// the end. After a failure out may hold a partial number.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool ParseRFC3339(std::string_view s, std::chrono::sys_seconds& out) {
  int Y, M, D, h, m, sec;
  // The shortest valid text has 20 characters, 19 for date and time plus "Z". The size test comes
  // before the first direct index, which the short-circuit relies on.
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' || !Digits(s, 8, 2, D) ||
      s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // February is allowed 29 days in the table and the leap test then narrows it: 2000-02-29 passes,
  // 1900-02-29 does not. Second 60 is refused, so leap seconds do not parse.
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 || m > 59 || sec > 59) {
    return false;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    // A dot must be followed by at least one digit.
    if (i == start) return false;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: "+08:00" gives
    // 28800 seconds, and 12:00:00+08:00 becomes 04:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return false;
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))));
  // Seconds, not the clock's nanoseconds: years up to 9999 fit.
  out = sys_seconds(days) + hours(h) + minutes(m) + seconds(sec - offset);
  return true;
}

base::Result<ACLSnapshot> DecodeACLSnapshot(std::string_view body) {
  auto v = base::JsonParseFirst(body);
  if (!v) return v.error();
  ACLSnapshot snap;
  if (v->is_null()) return snap;
  if (!v->is_object()) return base::Error::New("json: cannot unmarshal into ACLSnapshot");
  static constexpr std::string_view kTop[] = {"version", "host_id", "issued_at", "devices"};
  // The callback can only return false, so the reason travels in bad, which is checked after the
  // walk; the walk's own result is not needed.
  base::Error bad;
  auto fail = [&](std::string_view field) {
    bad = base::Errorf("json: bad value for field {}", field);
    return false;
  };
  ForEachField(v->as_object(), kTop, [&](std::string_view name, const json::value& val) {
    if (name == "version") return ReadUint64(val, snap.Version) || fail(name);
    if (name == "host_id") return ReadString(val, snap.HostID) || fail(name);
    if (name == "issued_at") {
      if (val.is_null()) return true;
      if (!val.is_string() || !ParseRFC3339(val.as_string(), snap.IssuedAt)) return fail(name);
      return true;
    }
    // devices
    if (val.is_null()) {
      snap.Devices.clear();
      return true;
    }
    if (!val.is_array()) return fail(name);
    // A repeated "devices" key replaces the earlier list instead of adding to it.
    snap.Devices.clear();
    for (const auto& item : val.as_array()) {
      ACLDevice d;
      // A null element still adds a device, with all three fields empty.
      if (!item.is_null()) {
        if (!item.is_object()) return fail(name);
        static constexpr std::string_view kDev[] = {"device_id", "account_id", "virtual_ip"};
        bool ok = ForEachField(item.as_object(), kDev, [&](std::string_view f, const json::value& fv) {
          return ReadString(fv, f == "device_id" ? d.DeviceID : f == "account_id" ? d.AccountID : d.VirtualIP);
        });
        if (!ok) return fail(name);
      }
      snap.Devices.push_back(std::move(d));
    }
    return true;
  });
  if (bad) return bad;
  return snap;
}

std::string ACLSnapshot::ContentKey() const {
  std::string data = HostID;
  for (const auto& d : Devices) {
    // The separator keeps field boundaries in the digest: without it "ab" + "c" and "a" + "bc"
    // would hash alike. Devices are hashed in list order, so reordering them changes the key.
    data.push_back('\0');
    data += d.DeviceID;
    data.push_back('\0');
    data += d.AccountID;
    data.push_back('\0');
    data += d.VirtualIP;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace velmor::termproto
