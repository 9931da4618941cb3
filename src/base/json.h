// JSON helpers over Boost.JSON with the byte-level behaviour of Go's encoding/json where it is
// observable: HTML-safe string escaping and object keys in insertion order.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::base {

// The first JSON value in `text` (what a streaming decoder's first Decode returns); whatever
// follows it is ignored. Errors for empty input, malformed JSON or a truncated value.
Result<boost::json::value> JsonParseFirst(std::string_view text);
// Exactly one JSON value, optionally surrounded by white space (Go's json.Unmarshal).
Result<boost::json::value> JsonParseExact(std::string_view text);

// Encodes like Go's json.Marshal: "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on,
// invalid UTF-8 replaced by U+FFFD, control characters as \n \r \t or \u00XX, integers exact,
// doubles in the shortest form that reads back the same. No trailing newline.
std::string JsonEncode(const boost::json::value& v);
// Go's json.Encoder.Encode: the same followed by a newline.
inline std::string JsonEncodeLine(const boost::json::value& v) { return JsonEncode(v) + "\n"; }
// One JSON string literal, quotes included.
std::string JsonQuote(std::string_view s);

// Typed lookups that tolerate a missing key or a wrong type (returning the fallback).
std::string JsonString(const boost::json::object& o, std::string_view key, std::string fallback = {});
// Go-style case-insensitive key lookup (exact match preferred).
const boost::json::value* JsonFindFold(const boost::json::object& o, std::string_view key);

}  // namespace velmor::base
