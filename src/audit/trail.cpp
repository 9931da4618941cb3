/*
 * Writes audit events as JSON lines to a descriptor owned by a Trail, and supplies the timestamps
 * and connection ids they carry. FromSetting interprets the flag and leaves the rest to Open.
 * Write and Reopen share mu_, so a rotation cannot swap the descriptor in the middle of a write.
 * ReopenOnSignal connects SIGHUP to Reopen.
 */
#include "audit/trail.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"

namespace velmor::audit {

namespace {

constexpr std::string_view kStderr = "stderr";

int OpenAppend(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, O_CLOEXEC keeps the descriptor out of
  // executed programs, and O_NOFOLLOW makes the open fail if the last path component is a symlink.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

base::Error OpenError(const std::string& path, int err) {
  return base::Error::New(fmt::format("open {}: {}", path, base::ErrnoText(err)));
}

}  // namespace

base::Result<std::shared_ptr<Trail>> Trail::Open(const std::string& dest) {
  if (dest == kStderr) return std::shared_ptr<Trail>(new Trail(dest, STDERR_FILENO));
  if (dest.empty() || dest.front() != '/') {
    return base::Error::New(fmt::format("want stderr, off or an absolute file path, got {}", base::Quote(dest)));
  }
  int fd = OpenAppend(dest);
  if (fd < 0) return OpenError(dest, errno);
  return std::shared_ptr<Trail>(new Trail(dest, fd));
}

base::Result<std::shared_ptr<Trail>> Trail::FromSetting(const std::string& value, std::string_view flag) {
  // A null trail counts as success here, so callers must test the pointer as well as the result.
  if (value.empty() || value == "off") return std::shared_ptr<Trail>();
  auto t = Open(value);
  if (!t.ok()) return base::Errorf("{}: {}", flag, t.error());
  return t;
}

Trail::~Trail() {
  if (fd_ != STDERR_FILENO) ::close(fd_);
}

void Trail::Write(std::chrono::system_clock::time_point time, const boost::json::object& event) {
  boost::json::object line;
  line.reserve(event.size() + 1);
  line["time"] = FormatTime(time);
  // Copied after "time" so that it stays the first key.
  for (const auto& kv : event) line[kv.key()] = kv.value();
  std::string text = base::JsonEncodeLine(line);
  std::lock_guard l(mu_);
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const bool failed = n != static_cast<ssize_t>(text.size());
  // Logs only on the change from working to failing: three failures in a row give one message, and
  // a success in between allows another.
  if (failed && !failing_) {
    base::Logf("velmor: audit log {}: write failed: {}", dest_, n < 0 ? base::ErrnoText(errno) : "short write");
  }
  failing_ = failed;
}

base::Error Trail::Reopen() {
  if (dest_ == kStderr) return {};
  // The new file is opened before the old one is closed, so a failure leaves fd_ usable.
  int fd = OpenAppend(dest_);
  if (fd < 0) return OpenError(dest_, errno);
  std::lock_guard l(mu_);
  ::close(fd_);
  fd_ = fd;
  failing_ = false;
  return {};
}

namespace {

// The handler owns the signal set it waits on, which keeps the set alive while a wait is pending.
// Each wait delivers one signal, so it must be armed again, even after a failed reopen; an error
// such as cancellation ends the chain.
struct onHangup {
  std::shared_ptr<boost::asio::signal_set> signals;
  std::shared_ptr<Trail> trail;
  void operator()(boost::system::error_code ec, int) const {
    if (ec) return;
    if (auto err = trail->Reopen()) base::Logf("velmor: audit log: reopen: {}", err);
    signals->async_wait(*this);
  }
};

}  // namespace

void ReopenOnSignal(boost::asio::any_io_executor ex, std::shared_ptr<Trail> trail) {
  if (!trail || trail->destination() == kStderr) return;
  auto signals = std::make_shared<boost::asio::signal_set>(ex, SIGHUP);
  signals->async_wait(onHangup{signals, std::move(trail)});
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division truncates towards zero, so times before 1970 need a step down: -1 ms gives second -1
  // and millisecond 999, that is 23:59:59.999.
  if (ms < 0 && ms % 1000 != 0) secs--;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ((ms % 1000) + 1000) % 1000);
}

std::string NewSessionID() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) {
    // Used when the kernel gives no random bytes: the process id in the upper half plus a counter,
    // mixed with the steady clock.
    static std::atomic<uint64_t> fallback{static_cast<uint64_t>(::getpid()) << 32};
    v = fallback.fetch_add(1) ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("{:016x}", v);
}

}  // namespace velmor::audit
