/*
 * Declares typed command-line flags and parses an argument list into them. Each declaring method
 * puts the value on the heap, registers a Flag through Add and stores a setter that turns text
 * into that value, so Parse only has to look up names and call setters. Flags must be declared
 * before Parse runs, and the FlagSet owns the values behind the returned pointers. Parse does not
 * restore defaults: values and seen_ carry over from one call to the next, while rest_ is rebuilt.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/gofmt.h"

namespace velmor::base {

// Other spellings, such as "yes" or "tRuE", are rejected and leave out untouched.
bool ParseGoBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Sums number-and-unit pairs: "1h30m" gives 3600e9 + 30 * 60e9 = 5.4e12 ns. One sign at the front
// covers the whole sum.
bool ParseGoDuration(std::string_view s, std::chrono::nanoseconds& out) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    if (i == 0) return false;
    std::string num(s.substr(0, i));
    // A lone dot has no digits, and std::stold would throw on it.
    if (num == ".") return false;
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    // Microseconds may be spelled "us" or with either of two look-alike letters, the micro sign
    // U+00B5 and the Greek mu U+03BC.
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return false;
    total += std::stold(num) * scale;
  }
  if (total > 9.223372036854775807e18L) return false;
  (void)orig;
  out = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(static_cast<double>(neg ? -total : total))));
  return true;
}

FlagSet::Flag& FlagSet::Add(std::string name, std::string usage) {
  // Checked first because flags_[name] would hand back the earlier flag to be overwritten.
  if (flags_.count(name)) throw std::logic_error("flag redefined: " + name);
  // The callers fill in the rest through this reference, which std::map keeps valid as more flags
  // are added.
  Flag& f = flags_[name];
  f.name = std::move(name);
  f.usage = std::move(usage);
  return f;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // The vector holds pointers, so the string stays put when the vector grows and the setter can
  // keep its address.
  auto& p = strings_.emplace_back(std::make_unique<std::string>(def));
  std::string* v = p.get();
  Flag& f = Add(std::move(name), std::move(usage));
  f.def_text = def;
  f.type_name = "string";
  f.is_string = true;
  f.set = [v](std::string_view s, std::string&) {
    *v = std::string(s);
    return true;
  };
  // Usage leaves out the default when this returns true.
  f.is_zero_default = [def] { return def.empty(); };
  return v;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto& p = bools_.emplace_back(std::make_unique<bool>(def));
  bool* v = p.get();
  Flag& f = Add(std::move(name), std::move(usage));
  f.def_text = def ? "true" : "false";
  // Lets Parse accept the flag without a value.
  f.is_bool = true;
  f.set = [v](std::string_view s, std::string& why) {
    // Parsed into a local so that a bad value leaves the flag as it was.
    bool b;
    if (!ParseGoBool(s, b)) {
      why = "parse error";
      return false;
    }
    *v = b;
    return true;
  };
  f.is_zero_default = [def] { return !def; };
  return v;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto& p = ints_.emplace_back(std::make_unique<int64_t>(def));
  int64_t* v = p.get();
  Flag& f = Add(std::move(name), std::move(usage));
  f.def_text = std::to_string(def);
  f.type_name = "int";
  f.set = [v](std::string_view s, std::string& why) {
    int64_t x = 0;
    int base = 10;
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // "0x1F" is read as 31 and "010" as 8; a lone "0" stays decimal because both prefix tests need
    // more characters.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
      base = 8;
      digits.remove_prefix(1);
    }
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x, base);
    // from_chars stops at the first character it cannot use, so ptr short of the end means
    // trailing text, as in "12abc".
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      why = ec == std::errc::result_out_of_range ? "value out of range" : "parse error";
      return false;
    }
    *v = neg ? -x : x;
    return true;
  };
  f.is_zero_default = [def] { return def == 0; };
  return v;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  auto& p = durations_.emplace_back(std::make_unique<std::chrono::nanoseconds>(def));
  auto* v = p.get();
  Flag& f = Add(std::move(name), std::move(usage));
  f.def_text = FormatDuration(def);
  f.type_name = "duration";
  f.set = [v](std::string_view s, std::string& why) {
    std::chrono::nanoseconds d;
    if (!ParseGoDuration(s, d)) {
      why = "parse error";
      return false;
    }
    *v = d;
    return true;
  };
  f.is_zero_default = [def] { return def.count() == 0; };
  return v;
}

// Stops at the first bad argument; flags set before it keep their new values and rest_ stays
// empty.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  auto fail = [&](std::string msg) { return ParseResult{Outcome::kError, std::move(msg)}; };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and counts as the first positional argument.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so "-x=a=b" gives x the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not declared, so a program can define its own "h" or "help".
      if (name == "help" || name == "h") return ParseResult{Outcome::kHelp, {}};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    std::string why;
    if (f.is_bool) {
      if (has_value) {
        if (!f.set(value, why)) return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, why));
      } else {
        // A bare boolean does not take the next argument: after "-b false" the flag is true and
        // "false" ends the flags.
        f.set("true", why);
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "-x -y" gives x the value "-y".
        value = args[++i];
      }
      if (!f.set(value, why)) return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why));
    }
    seen_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.type_name.empty()) line += " " + f.type_name;
    // Four characters are "  -" and one letter, so only a short flag without a type word keeps its
    // help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f.usage;
    // The step of 6 passes over the newline, four spaces and tab just written; a smaller one could
    // find the same newline again and never finish.
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    if (!f.is_zero_default()) {
      line += f.is_string ? fmt::format(" (default {})", Quote(f.def_text)) : fmt::format(" (default {})", f.def_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace velmor::base
