// Reading JSON objects into records the way the coordination server's bodies are decoded: keys
// match their field without regard to ASCII case, the last matching key wins, unknown keys and
// nulls are skipped, and a value of the wrong type is an error.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::termproto {

bool KeyFold(std::string_view a, std::string_view b);

// Each returns false on a type mismatch; a null leaves `out` as it was.
bool ReadString(const boost::json::value& v, std::string& out);
bool ReadUint64(const boost::json::value& v, uint64_t& out);

// Calls `field(name, value)` for every member whose key folds to one of `names`, in document
// order, passing the canonical name; stops with false when `field` does.
template <class F, std::size_t N>
bool ForEachField(const boost::json::object& o, const std::string_view (&names)[N], F&& field) {
  for (const auto& kv : o) {
    for (auto name : names) {
      if (KeyFold(kv.key(), name)) {
        if (!field(name, kv.value())) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace velmor::termproto
