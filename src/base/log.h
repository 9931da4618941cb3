// The process logger: every line goes to standard error as "YYYY/MM/DD HH:MM:SS " (local time)
// + message + "\n", in one write, so lines from concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// Writes one log line (the message without date and newline).
void LogLine(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// The date and time prefix for a given time, e.g. "2026/12/15 11:43:19 ".
std::string LogPrefix(std::time_t t);

// Captures log lines (without prefix) for the lifetime of the object, instead of writing them to
// standard error. Used by tests; captures nest (the innermost wins).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some captured line contains `needle`.
  bool Contains(std::string_view needle) const;
  void Clear();

 private:
  friend void LogLine(std::string_view);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogCapture* previous_;
};

}  // namespace velmor::base
