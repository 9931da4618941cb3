// Opt-in recording of what devices sent to the browser, in asciicast v2 (a header line, then
// [seconds, "o", text] events, plus "r" resize events): one file per device session, named after
// the device and the session id the device gave, so that a resumed session appends to the same
// file. Output is taken as the page takes it (a snapshot resets the screen and redraws it, output
// already shown or arriving before the snapshot is skipped), so the recording replays to the
// screen the viewer saw. Each file stops at a size cap; past a total cap the oldest recordings
// that no session is writing are removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::audit {

struct RecorderConfig {
  std::string dir;          // created with mode 0700 when missing
  uint64_t sessionCap = 0;  // bytes per recording file, header included
  uint64_t totalCap = 0;    // bytes of all recordings in `dir`
};

class Recording;

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  using Clock = std::chrono::system_clock;
  static base::Result<std::shared_ptr<Recorder>> Open(RecorderConfig cfg);

  // The recording of the device session `sid` on `device`, shared by every connection that
  // shows it: a new file with its header, or the existing one continued. Null when the file
  // cannot be used (logged).
  std::shared_ptr<Recording> Attach(std::string_view device, std::string_view sid, std::string_view title,
                                    uint16_t cols, uint16_t rows, Clock::time_point now);
  const RecorderConfig& config() const { return cfg_; }
  // Bytes of recordings in the directory as last counted.
  uint64_t TotalBytes();

 private:
  explicit Recorder(RecorderConfig cfg) : cfg_(std::move(cfg)) {}
  friend class Recording;
  // Counts bytes written; past the total cap, removes the oldest recordings not being written.
  void Account(uint64_t written);
  // Both hold mu_.
  std::shared_ptr<Recording> create(const std::string& name, std::string_view title, uint16_t cols, uint16_t rows,
                                    Clock::time_point now);
  void removeOldest();

  RecorderConfig cfg_;
  std::mutex mu_;
  uint64_t total_ = 0;
  std::map<std::string, std::weak_ptr<Recording>, std::less<>> open_;  // by file name
};

class Recording {
 public:
  using Clock = std::chrono::system_clock;
  ~Recording();
  // The file's name inside the recorder's directory.
  const std::string& name() const { return name_; }
  // A device frame the browser got: 'S' and 'O' are recorded, anything else is ignored.
  void Output(std::string_view frame, Clock::time_point now);
  // The browser's terminal size changed.
  void Resize(uint16_t cols, uint16_t rows, Clock::time_point now);
  // Another connection shows this session: its output counts from its snapshot on.
  void NewConnection();
  // The size cap was reached: nothing more is written.
  bool truncated();

  Recording(std::shared_ptr<Recorder> owner, std::string name, int fd, uint64_t size, double start);

 private:
  friend class Recorder;
  void emit(std::string_view bytes, Clock::time_point now);
  void writeEvent(Clock::time_point now, std::string_view type, std::string_view jsonText);

  std::shared_ptr<Recorder> owner_;
  const std::string name_;
  std::mutex mu_;
  int fd_;
  uint64_t size_;
  double start_;  // the header's timestamp
  bool truncated_ = false;
  bool awaitingSnapshot_ = true;
  uint64_t expected_ = 0;
  std::string carry_;  // the start of a UTF-8 sequence the next output completes
  uint32_t lastSize_ = 0;
};

// The file name for a device session: "<device>+<session id>.cast", each part with every byte
// outside [A-Za-z0-9._-] (and a leading ".") replaced by "_" and cut to 64 bytes, and "~" and a
// hash of the originals before ".cast" when that changed either.
std::string RecordingName(std::string_view device, std::string_view sid);
// Length of the longest prefix of `bytes` that ends on a UTF-8 sequence boundary; what follows
// is at most three bytes of an incomplete sequence. Invalid bytes count as complete.
std::size_t CompleteUTF8Prefix(std::string_view bytes);
// "16M", "1G", "512K", "4096": a byte count with an optional binary suffix (K, M, G, T, with or
// without "iB").
bool ParseByteSize(std::string_view text, uint64_t& out);

}  // namespace velmor::audit
