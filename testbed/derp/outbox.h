// The frames on their way to one relay client. Frames for an idle client are written at once
// from the delivering thread, as far as the socket takes them without waiting (a batch of frames
// in one gather write, straight from the caller's buffer); everything else is copied into a
// bounded queue that the client's writer thread drains in one gather write per batch. Frames
// from one delivering thread leave in the order they were delivered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "derp/conn.h"
#include "derp/frame.h"

namespace velmor::derp::testbed {

class Outbox {
 public:
  // `on_sent(type, payload length)` runs for every frame once it is completely written (on the
  // writing thread).
  using SentFn = std::function<void(std::uint8_t, std::size_t)>;
  Outbox(std::shared_ptr<Conn> conn, std::size_t capacity, SentFn on_sent);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  enum class Result { Sent, Queued, Full, Closed };
  Result Deliver(std::uint8_t type, Bytes payload);
  // Whole encoded frames, in order; what cannot be written at once is copied into the queue.
  struct Counts {
    std::size_t sent = 0, queued = 0, full = 0, closed = 0;
  };
  Counts DeliverFrames(std::span<const std::span<const std::uint8_t>> frames);
  // Frames waiting for the writer.
  std::size_t Depth() const;
  std::size_t Capacity() const { return capacity_; }
  // Refuses further frames; the writer writes what is queued, then stops.
  void Close();
  // The writer: drains the queue until it is closed and empty, a write fails or a CLOSE frame
  // went out, then closes the connection.
  void RunWriter();

 private:
  struct Pending {
    Frame frame;
    std::size_t sent = 0;  // bytes of header and payload already written
  };
  bool WriteInline(Pending& p);
  static Pending Copy(std::span<const std::uint8_t> wire, std::size_t sent);

  const std::shared_ptr<Conn> conn_;
  const std::size_t capacity_;
  const SentFn on_sent_;
  const bool inline_ok_;  // plain TCP only: TLS records cannot be written in part
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool writing_ = false;  // some thread is writing to the connection
  bool closed_ = false;
  bool failed_ = false;   // a write failed or CLOSE went out: nothing more is written
};

}  // namespace velmor::derp::testbed
