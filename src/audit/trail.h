// The session audit trail: one JSON object per line for each terminal session event (opened,
// taken over, ended), beside the process log and never instead of it. It goes to standard error
// (where the service manager's journal takes it) or to a file opened for append, created with
// mode 0600 and reopened on SIGHUP for log rotation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::audit {

class Trail {
 public:
  // `dest`: "stderr", or an absolute file path (opened for append, created 0600).
  static base::Result<std::shared_ptr<Trail>> Open(const std::string& dest);
  // From a flag value: "off" or empty gives no trail (null), anything else as Open. `flag` names
  // the flag and variable in the error.
  static base::Result<std::shared_ptr<Trail>> FromSetting(const std::string& value, std::string_view flag);
  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Writes `event` as one line with one write(2); `time` (RFC 3339, UTC, milliseconds) goes first.
  void Write(std::chrono::system_clock::time_point time, const boost::json::object& event);
  // Opens the file's path again (after a rotation moved it away); the old descriptor is kept on
  // failure. Nothing to do for standard error.
  base::Error Reopen();
  const std::string& destination() const { return dest_; }

 private:
  Trail(std::string dest, int fd) : dest_(std::move(dest)), fd_(fd) {}
  std::string dest_;
  std::mutex mu_;
  int fd_;
  bool failing_ = false;  // the last write failed (logged once until one succeeds)
};

// Reopens `trail` on every SIGHUP until the executor's context stops. A null trail or one on
// standard error leaves SIGHUP alone.
void ReopenOnSignal(boost::asio::any_io_executor ex, std::shared_ptr<Trail> trail);

// "2026-12-16T21:03:04.123Z".
std::string FormatTime(std::chrono::system_clock::time_point t);
// A random 16-hex-digit id that names one connection in every line about it.
std::string NewSessionID();

}  // namespace velmor::audit
