/*
 * Routes each log message to the innermost live LogCapture, or else to standard error with the
 * date prefix. Captures form a stack through g_capture and previous_: the constructor pushes, the
 * destructor pops, so they must end in reverse order of creation. g_capture_mu guards the top
 * pointer and is taken before a capture's own mu_.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

namespace velmor::base {
namespace {
std::mutex g_capture_mu;
LogCapture* g_capture = nullptr;
}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  {
    // Held while the line is stored: the LogCapture destructor needs this mutex too, so the
    // capture cannot go away in between.
    std::lock_guard lock(g_capture_mu);
    if (g_capture != nullptr) {
      std::lock_guard inner(g_capture->mu_);
      g_capture->lines_.emplace_back(message);
      return;
    }
  }
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

LogCapture::LogCapture() {
  std::lock_guard lock(g_capture_mu);
  previous_ = g_capture;
  g_capture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture = previous_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace velmor::base
