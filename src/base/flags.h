// A command-line parser with the semantics of Go's flag package: one or two leading dashes,
// "-x=v" or "-x v", bare booleans and "-b=false", parsing stops at the first non-flag argument
// (or after "--"), and -h / -help ask for the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // For kError: the parser's message (e.g. "flag provided but not defined: -x").
    std::string message;
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each call declares a flag and returns where its value lives; `def` is the effective default
  // (shown in the usage text).
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses `args` (without the program name).
  ParseResult Parse(const std::vector<std::string>& args);
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag appeared on the command line.
  bool Seen(const std::string& name) const { return seen_.count(name) != 0; }

  // "Usage of <program>:" and every flag with its help text and default, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, usage, def_text;
    std::string type_name;  // "" for booleans
    bool is_bool = false, is_string = false;
    std::function<bool(std::string_view, std::string&)> set;  // false + reason on a bad value
    std::function<bool()> is_zero_default;
  };
  Flag& Add(std::string name, std::string usage);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<std::chrono::nanoseconds>> durations_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> seen_;
};

// Go's strconv.ParseBool.
bool ParseGoBool(std::string_view s, bool& out);
// Go's time.ParseDuration ("300ms", "1.5h", "2h45m"); false on bad input.
bool ParseGoDuration(std::string_view s, std::chrono::nanoseconds& out);

}  // namespace velmor::base
