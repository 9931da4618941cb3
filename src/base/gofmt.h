// Text formats that the outside world sees exactly as the Go standard library writes them.
#pragma once

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::base {

// Go's strconv.Quote / "%q": double quotes, Go escapes, printable UTF-8 kept, invalid bytes \xNN.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "1.5µs", "500ms", "1m5s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's url.QueryEscape ("a b" -> "a+b") and url.PathEscape ("a b" -> "a%20b").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Go's url.QueryUnescape; false on a malformed escape.
bool QueryUnescape(std::string_view s, std::string& out);

// Appends what UrlValues::Encode gives for these pairs ("k=v&k2=v2", escaped, sorted by key with
// the values of one key in their order); `pairs` is sorted in place.
void AppendQueryEncoding(std::string& out, std::span<std::pair<std::string_view, std::string_view>> pairs);

// Ordered multi-valued query parameters (Go's url.Values). Encode sorts by key, keeping the
// order of values within one key.
class UrlValues {
 public:
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  void Set(const std::string& key, std::string value);
  void Del(const std::string& key);
  std::string Get(const std::string& key) const;
  std::vector<std::string> All(const std::string& key) const;
  bool Has(const std::string& key) const;
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  // Go's url.ParseQuery: pairs split on '&' (a ';' makes the pair invalid and skipped); the
  // returned flag is false when some pair could not be decoded.
  static UrlValues Parse(std::string_view query, bool* ok = nullptr);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// "Tue, 15 Dec 2026 19:43:19 GMT" (HTTP date, always UTC).
std::string HTTPTime(std::time_t t);
// RFC 3339 in local time with the zone offset ("2027-03-01T08:00:00+08:00", "Z" for UTC).
std::string RFC3339(std::time_t t);
// Lowercase hex of bytes (Go's "%x").
std::string Hex(std::string_view bytes);

}  // namespace velmor::base
