/*
 * Appends device terminal output to asciicast files and trims old files when the directory
 * outgrows its cap. Attach finds the live Recording for a name or opens its file; Output then
 * filters frames by stream position, emit holds back split characters, and writeEvent appends a
 * line and reports its length to Account. Recordings own the recorder while the recorder holds
 * them weakly, so a file is closed when its last user lets go. Locks are taken in one order: a
 * recording's mu_, then the recorder's.
 */
#include "audit/recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "devtermproto/frame.h"

namespace velmor::audit {

namespace dp = devtermproto;

namespace {

constexpr std::string_view kSuffix = ".cast";
// The longest name is 64 + 1 + 64, then 17 for "~" and the hash and 5 for the suffix: 151 bytes,
// under the usual limit of 255.
constexpr std::size_t kNamePart = 64;
// Room kept for the line that says the cap was reached.
constexpr std::string_view kCapMarker = "recording size cap reached";
// The marker line takes 38 bytes besides its time, which leaves 26 for the number.
constexpr std::size_t kMarkerReserve = 64;

double Seconds(Recording::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// FNV-1a: stable across builds and runs, enough to keep sanitised names apart.
uint64_t Fnv1a(std::string_view a, std::string_view b) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(a);
  // The zero byte separates the parts, so "ab" with "c" and "a" with "bc" feed different input to
  // the hash.
  mix(std::string_view("\0", 1));
  mix(b);
  return h;
}

// `changed` is set but never cleared here, so one flag can collect the result of both name parts.
std::string Sanitise(std::string_view s, bool& changed) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < kNamePart; i++) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || (c == '.' && i > 0);
    out.push_back(ok ? c : '_');
    changed = changed || !ok;
  }
  // An empty part counts as changed too, so its name also gets the hash.
  changed = changed || s.size() > kNamePart || s.empty();
  return out;
}

// A write may take just part of the data, so the rest is retried. On false, some bytes may already
// be in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The header's "timestamp" of an existing recording; false when the first line is not a header.
bool ReadStart(int fd, double& start) {
  char buf[4096];
  // Reads from offset 0 without moving the file position. A header line that does not end within
  // these 4096 bytes is refused.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  std::string_view head(buf, static_cast<std::size_t>(n));
  auto nl = head.find('\n');
  if (nl == std::string_view::npos) return false;
  auto v = base::JsonParseExact(head.substr(0, nl));
  if (!v.ok() || !v->is_object()) return false;
  const auto* ts = v->get_object().if_contains("timestamp");
  const auto* version = v->get_object().if_contains("version");
  if (ts == nullptr || !ts->is_number() || version == nullptr || !version->is_int64() || version->get_int64() != 2) {
    return false;
  }
  start = ts->to_number<double>();
  return true;
}

}  // namespace

std::string RecordingName(std::string_view device, std::string_view sid) {
  bool changed = false;
  std::string name = Sanitise(device, changed) + "+" + Sanitise(sid, changed);
  // Devices "a/b" and "a_b" both sanitise to "a_b", but only the first gets a hash, so they keep
  // separate files. Neither "+" nor "~" can come out of Sanitise.
  if (changed) name += fmt::format("~{:016x}", Fnv1a(device, sid));
  return name + std::string(kSuffix);
}

std::size_t CompleteUTF8Prefix(std::string_view b) {
  const std::size_t n = b.size();
  // Steps back to the last lead byte and compares the bytes present with the length it announces.
  // E2 82 has two of three, so both are held back; E2 82 AC is whole and stays.
  for (std::size_t back = 1; back <= 4 && back <= n; back++) {
    const auto c = static_cast<unsigned char>(b[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return back < need ? n - back : n;
  }
  return n;
}

bool ParseByteSize(std::string_view t, uint64_t& out) {
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') digits++;
  // At most 15 digits keeps stoull within range.
  if (digits == 0 || digits > 15) return false;
  uint64_t v = std::stoull(std::string(t.substr(0, digits)));
  std::string_view unit = t.substr(digits);
  if (unit.ends_with("iB")) unit.remove_suffix(2);
  int shift = 0;
  if (unit == "K") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else if (unit == "T") shift = 40;
  else if (!unit.empty()) return false;
  out = v << shift;
  // Shifting back exposes lost high bits: 16777216T is 2^24 << 40, which wraps to 0 and fails,
  // while 16M gives 16777216. `out` is written even on failure.
  return (out >> shift) == v;
}

base::Result<std::shared_ptr<Recorder>> Recorder::Open(RecorderConfig cfg) {
  if (cfg.dir.empty() || cfg.dir.front() != '/') {
    return base::Error::New(fmt::format("recording directory must be an absolute path, got {}", cfg.dir));
  }
  // Creates the last path component only. An existing entry passes here and is checked to be a
  // directory below.
  if (::mkdir(cfg.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::New(fmt::format("mkdir {}: {}", cfg.dir, base::ErrnoText(errno)));
  }
  struct stat st {};
  if (::stat(cfg.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New(fmt::format("{} is not a directory", cfg.dir));
  }
  // The object must be held by a shared_ptr because create calls shared_from_this.
  auto r = std::shared_ptr<Recorder>(new Recorder(std::move(cfg)));
  {
    std::lock_guard l(r->mu_);
    r->removeOldest();  // counts what is there, and trims it to the cap
  }
  return r;
}

uint64_t Recorder::TotalBytes() {
  std::lock_guard l(mu_);
  return total_;
}

std::shared_ptr<Recording> Recorder::Attach(std::string_view device, std::string_view sid, std::string_view title,
                                            uint16_t cols, uint16_t rows, Clock::time_point now) {
  const std::string name = RecordingName(device, sid);
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard l(mu_);
    std::erase_if(open_, [](const auto& kv) { return kv.second.expired(); });
    if (auto it = open_.find(name); it != open_.end()) rec = it->second.lock();
    // Creating under the same lock as the lookup stops two connections from opening one file
    // twice.
    if (!rec) return create(name, title, cols, rows, now);
  }
  rec->NewConnection();  // (not under mu_: a recording takes mu_ while it holds its own lock)
  return rec;
}

std::shared_ptr<Recording> Recorder::create(const std::string& name, std::string_view title, uint16_t cols,
                                            uint16_t rows, Clock::time_point now) {
  const std::string path = cfg_.dir + "/" + name;
  // Read access is for ReadStart; O_NOFOLLOW refuses a symbolic link in place of the file.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    base::Logf("velmor relay: recording {}: {}", path, base::ErrnoText(errno));
    return nullptr;
  }
  struct stat st {};
  ::fstat(fd, &st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The header stores whole seconds, so events count from the same rounded start: opened at
  // 1000.7, an immediate event is at 0.7.
  double start = std::floor(Seconds(now));
  if (size == 0) {
    boost::json::object header{{"version", 2}, {"width", cols}, {"height", rows},
                               {"timestamp", static_cast<int64_t>(start)}, {"title", title}};
    std::string line = base::JsonEncodeLine(header);
    if (!WriteAll(fd, line)) {
      base::Logf("velmor relay: recording {}: {}", path, base::ErrnoText(errno));
      ::close(fd);
      return nullptr;
    }
    size = line.size();
    // Added directly because mu_ is already held; Account would lock it again.
    total_ += size;
  } else if (!ReadStart(fd, start)) {
    base::Logf("velmor relay: recording {}: not an asciicast v2 file; not appending to it", path);
    ::close(fd);
    return nullptr;
  }
  auto rec = std::make_shared<Recording>(shared_from_this(), name, fd, size, start);
  // A new file's header already states the size, so an equal first Resize is skipped. A continued
  // file keeps 0 here, and its first nonzero size is written.
  if (st.st_size == 0) rec->lastSize_ = (uint32_t{cols} << 16) | rows;
  // Registered before trimming, so that removeOldest sees the new file as in use.
  open_[name] = rec;
  if (total_ > cfg_.totalCap) removeOldest();
  return rec;
}

void Recorder::Account(uint64_t written) {
  std::lock_guard l(mu_);
  total_ += written;
  if (total_ > cfg_.totalCap) removeOldest();
}

// Recounts from the directory instead of trusting the running total, so files removed by other
// means are noticed.
void Recorder::removeOldest() {
  struct File {
    std::string name;
    uint64_t size;
    struct timespec mtime;
  };
  std::vector<File> files;
  uint64_t total = 0;
  if (DIR* d = ::opendir(cfg_.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.ends_with(kSuffix)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      total += static_cast<uint64_t>(st.st_size);
      auto it = open_.find(n);
      // Its bytes are in the total but it is no candidate, so the total can stay over the cap when
      // open files fill it.
      if (it != open_.end() && !it->second.expired()) continue;  // being written
      files.push_back(File{std::string(n), static_cast<uint64_t>(st.st_size), st.st_mtim});
    }
    ::closedir(d);
  }
  total_ = total;
  if (total_ <= cfg_.totalCap) return;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  // Down to nine tenths of the cap, so that a directory at its cap is not scanned on every write.
  const uint64_t target = cfg_.totalCap - cfg_.totalCap / 10;
  for (const auto& f : files) {
    // With a cap of 1000 the target is 900: from 1050, removing two files of 100 gives 850 and
    // stops.
    if (total_ <= target) break;
    if (::unlink((cfg_.dir + "/" + f.name).c_str()) == 0) {
      total_ -= f.size;
      base::Logf("velmor relay: recording {} removed: recordings over {} bytes", f.name, cfg_.totalCap);
    }
  }
}

Recording::Recording(std::shared_ptr<Recorder> owner, std::string name, int fd, uint64_t size, double start)
    : owner_(std::move(owner)), name_(std::move(name)), fd_(fd), size_(size), start_(start) {}

Recording::~Recording() { ::close(fd_); }

bool Recording::truncated() {
  std::lock_guard l(mu_);
  return truncated_;
}

void Recording::NewConnection() {
  std::lock_guard l(mu_);
  awaitingSnapshot_ = true;
}

void Recording::Output(std::string_view frame, Clock::time_point now) {
  // One type byte and eight position bytes come before the data.
  if (frame.size() < 9) return;
  const auto type = static_cast<dp::FrameType>(frame[0]);
  if (type != dp::kFrameSnapshot && type != dp::kFrameOutput) return;
  const uint64_t pos = *dp::ReadPosition(frame.substr(1));
  std::string_view data = frame.substr(9);
  std::lock_guard l(mu_);
  if (type == dp::kFrameSnapshot) {
    awaitingSnapshot_ = false;
    // The position is not advanced by the snapshot's length: redraw bytes are not part of the
    // output stream, and the next output is expected at `pos`.
    expected_ = pos;
    carry_.clear();
    // The literal is split because "c" is a hex digit and would otherwise join the escape.
    std::string redraw = "\x1b" "c";  // the page resets the terminal before a snapshot
    redraw.append(data);
    emit(redraw, now);
    return;
  }
  if (awaitingSnapshot_) return;
  if (pos > expected_) {  // a gap: the page asks for a snapshot and waits for it
    awaitingSnapshot_ = true;
    return;
  }
  const uint64_t end = pos + data.size();
  if (end <= expected_) return;
  // Drops what was already recorded, such as the same output from a second connection. Expecting
  // 100, a frame at 90 with 30 bytes loses its first 10 and moves the expectation to 120.
  data.remove_prefix(static_cast<std::size_t>(expected_ - pos));
  expected_ = end;
  emit(data, now);
}

void Recording::Resize(uint16_t cols, uint16_t rows, Clock::time_point now) {
  std::lock_guard l(mu_);
  const uint32_t size = (uint32_t{cols} << 16) | rows;
  if (size == lastSize_) return;
  lastSize_ = size;
  writeEvent(now, "r", base::JsonQuote(fmt::format("{}x{}", cols, rows)));
}

void Recording::emit(std::string_view bytes, Clock::time_point now) {
  carry_.append(bytes);
  const std::size_t whole = CompleteUTF8Prefix(carry_);
  // Only the start of a character has arrived, so it waits for the next output.
  if (whole == 0) return;
  // Invalid sequences become U+FFFD in the JSON text, as a terminal shows them.
  writeEvent(now, "o", base::JsonQuote(std::string_view(carry_).substr(0, whole)));
  carry_.erase(0, whole);
}

void Recording::writeEvent(Clock::time_point now, std::string_view type, std::string_view jsonText) {
  if (truncated_) return;
  // A clock set back before the start gives 0, not a negative time.
  const double t = std::max(0.0, Seconds(now) - start_);
  std::string line = fmt::format("[{:.6f}, \"{}\", {}]\n", t, type, jsonText);
  const uint64_t cap = owner_->config().sessionCap;
  // Stops while the marker still fits: with a cap of 1000 and 900 written, a 40-byte line needs
  // 1004 with the reserve and is replaced.
  if (size_ + line.size() + kMarkerReserve > cap) {
    truncated_ = true;
    line = fmt::format("[{:.6f}, \"m\", \"{}\"]\n", t, kCapMarker);
    // A continued file may already be too near its cap even for the marker.
    if (size_ + line.size() > cap) return;
  }
  if (!WriteAll(fd_, line)) {
    // A failed write may leave part of a line, so nothing more is appended after it.
    truncated_ = true;
    base::Logf("velmor relay: recording {}: write failed: {}", name_, base::ErrnoText(errno));
    return;
  }
  size_ += line.size();
  // Takes the recorder's lock while this recording's is held, so recorder code must not lock a
  // recording under its own mu_.
  owner_->Account(line.size());
}

}  // namespace velmor::audit
