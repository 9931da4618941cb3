// Go-style decoding of JSON objects into records: case-insensitive keys (exact match first),
// unknown members ignored, null leaves a member empty, a member of the wrong type is an error.
#pragma once

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "termnet/protocol.h"

namespace velmor::termnet::jsonread {

namespace json = boost::json;

inline const char* KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
  }
  return "value";
}

// Reads the members of one JSON object into a record, the way Go's decoder does.
class Reader {
 public:
  Reader(const json::object& o, const char* record) : o_(o), record_(record) {}

  void Str(std::string_view key, std::string& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = std::string(v->get_string());
  }
  void Int(std::string_view key, int64_t& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else {
      Mismatch(key, *v, "int64");
    }
  }
  void Bool(std::string_view key, bool& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_bool()) return Mismatch(key, *v, "bool");
    out = v->get_bool();
  }
  // A date-time member. Its failure ends decoding at once and wins over a type mismatch met
  // earlier, as an unmarshaler's error does for Go's decoder.
  void Time(std::string_view key, DateTime& out) {
    const json::value* v = Find(key);
    if (v == nullptr || hard_) return;
    if (!v->is_string()) {
      hard_ = base::Error::Typed(Abort{}, "Time.UnmarshalJSON: input is not a JSON string");
      return;
    }
    auto t = ParseRFC3339(v->get_string());
    if (!t) {
      hard_ = base::Error::Typed(Abort{}, t.error().Message());
      return;
    }
    out = *t;
  }
  template <class T>
  void Obj(std::string_view key, T& out) {
    const json::value* v = Find(key);
    if (v == nullptr || hard_) return;
    Note(FromJson(*v, out));
  }
  template <class T>
  void List(std::string_view key, std::vector<T>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, *v, "slice");
    out.clear();
    for (const auto& e : v->get_array()) {
      T item;
      if (!e.is_null() && !hard_) Note(FromJson(e, item));
      out.push_back(std::move(item));
    }
  }
  base::Error Done() const { return hard_ ? hard_ : err_; }

 private:
  // Marks an error that ends decoding at once.
  struct Abort {};
  void Note(const base::Error& err) {
    if (!err) return;
    if (err.As<Abort>() != nullptr) {
      hard_ = err;
    } else if (!err_) {
      err_ = err;
    }
  }
  const json::value* Find(std::string_view key) const {
    const json::value* v = base::JsonFindFold(o_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Mismatch(std::string_view key, const json::value& v, const char* type) {
    if (err_) return;
    err_ = base::Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindOf(v),
                                        record_, key, type));
  }

  const json::object& o_;
  const char* record_;
  base::Error err_;   // the first type mismatch; decoding goes on
  base::Error hard_;  // an error that ended decoding
};

template <class F>
base::Error ReadObject(const json::value& v, const char* record, F&& fill) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type protocol.{}", KindOf(v), record));
  }
  Reader r(v.get_object(), record);
  fill(r);
  return r.Done();
}

}  // namespace velmor::termnet::jsonread
