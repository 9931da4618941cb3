#include "outbox.h"

#include <algorithm>
#include <array>
#include <vector>

namespace velmor::derp::testbed {
namespace {

constexpr std::size_t kMaxBatch = 256;  // frames per gather write (two buffers each)

std::array<std::uint8_t, kHeaderLen> Header(const Frame& f) {
  return {kMagic[0], kMagic[1], kMagic[2], kMagic[3], f.type, static_cast<std::uint8_t>(f.payload.size() >> 8),
          static_cast<std::uint8_t>(f.payload.size() & 0xFF)};
}

// Appends what is left of a frame (its header in `header`) after `sent` bytes.
void AppendRest(std::vector<std::span<const std::uint8_t>>& bufs, const std::array<std::uint8_t, kHeaderLen>& header,
                const Frame& f, std::size_t sent) {
  if (sent < kHeaderLen) {
    bufs.emplace_back(header.data() + sent, kHeaderLen - sent);
    bufs.emplace_back(f.payload);
  } else {
    bufs.emplace_back(f.payload.data() + (sent - kHeaderLen), f.payload.size() - (sent - kHeaderLen));
  }
}

std::size_t WireSize(const Frame& f) { return kHeaderLen + f.payload.size(); }

}  // namespace

Outbox::Outbox(std::shared_ptr<Conn> conn, std::size_t capacity, SentFn on_sent)
    : conn_(std::move(conn)), capacity_(capacity), on_sent_(std::move(on_sent)), inline_ok_(!conn_->UsesTLS()) {}

Outbox::Result Outbox::Deliver(std::uint8_t type, Bytes payload) {
  Pending p{Frame{type, std::move(payload)}, 0};
  {
    std::lock_guard l(mu_);
    if (closed_ || failed_) return Result::Closed;
    // CLOSE always goes through the writer, which stops after it.
    if (writing_ || !queue_.empty() || !inline_ok_ || type == CLOSE) {
      if (queue_.size() >= capacity_) return Result::Full;
      queue_.push_back(std::move(p));
      if (!writing_) cv_.notify_one();
      return Result::Queued;
    }
    writing_ = true;
  }
  bool ok = WriteInline(p);
  std::lock_guard l(mu_);
  writing_ = false;
  bool done = ok && p.sent == WireSize(p.frame);
  if (!ok) {
    failed_ = true;
  } else if (!done) {
    // The socket is full: the rest goes first, ahead of anything queued meanwhile.
    queue_.push_front(std::move(p));
  }
  if (failed_ || closed_ || !queue_.empty()) cv_.notify_one();  // the writer waits for writing_ to clear
  return done ? Result::Sent : Result::Queued;
}

Outbox::Pending Outbox::Copy(std::span<const std::uint8_t> wire, std::size_t sent) {
  return Pending{Frame{wire[4], Bytes(wire.begin() + kHeaderLen, wire.end())}, sent};
}

Outbox::Counts Outbox::DeliverFrames(std::span<const std::span<const std::uint8_t>> frames) {
  Counts c;
  std::size_t done = 0;  // frames written in full
  {
    std::lock_guard l(mu_);
    if (closed_ || failed_) {
      c.closed = frames.size();
      return c;
    }
    if (!writing_ && queue_.empty() && inline_ok_) {
      writing_ = true;
    } else {
      for (auto f : frames) {
        if (queue_.size() >= capacity_) {
          ++c.full;
        } else {
          queue_.push_back(Copy(f, 0));
          ++c.queued;
        }
      }
      if (c.queued > 0 && !writing_) cv_.notify_one();
      return c;
    }
  }
  auto n = conn_->TryWrite(frames);
  if (n) {
    for (std::size_t left = *n; done < frames.size() && frames[done].size() <= left; ++done) {
      left -= frames[done].size();
      on_sent_(frames[done][4], frames[done].size() - kHeaderLen);
    }
  }
  std::lock_guard l(mu_);
  writing_ = false;
  c.sent = done;
  if (!n) {
    failed_ = true;
    c.closed = frames.size() - done;
  } else if (done < frames.size()) {
    // The socket is full: the rest goes first, ahead of anything queued meanwhile; the frame
    // already begun always (it does not count against the capacity), the others while there is room.
    std::size_t part = *n;
    for (std::size_t i = 0; i < done; ++i) part -= frames[i].size();
    auto at = queue_.insert(queue_.begin(), Copy(frames[done], part));
    ++c.queued;
    for (std::size_t i = done + 1; i < frames.size(); ++i) {
      if (queue_.size() - 1 >= capacity_) {
        ++c.full;
      } else {
        at = queue_.insert(std::next(at), Copy(frames[i], 0));
        ++c.queued;
      }
    }
  }
  if (failed_ || closed_ || !queue_.empty()) cv_.notify_one();  // the writer waits for writing_ to clear
  return c;
}

bool Outbox::WriteInline(Pending& p) {
  auto header = Header(p.frame);
  std::array<std::span<const std::uint8_t>, 2> bufs{std::span<const std::uint8_t>(header), p.frame.payload};
  auto n = conn_->TryWrite(bufs);
  if (!n) return false;
  p.sent = *n;
  if (p.sent == WireSize(p.frame)) on_sent_(p.frame.type, p.frame.payload.size());
  return true;
}

std::size_t Outbox::Depth() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

void Outbox::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Outbox::RunWriter() {
  std::vector<Pending> batch;
  std::vector<std::array<std::uint8_t, kHeaderLen>> headers;
  std::vector<std::span<const std::uint8_t>> bufs;
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return failed_ || (!writing_ && (!queue_.empty() || closed_)); });
    if (failed_ || queue_.empty()) break;
    // Take a batch, up to and including a CLOSE: nothing after it is ever written.
    batch.clear();
    bool saw_close = false;
    while (!queue_.empty() && batch.size() < kMaxBatch && !saw_close) {
      saw_close = queue_.front().frame.type == CLOSE;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ = true;
    l.unlock();
    headers.resize(batch.size());
    bufs.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      headers[i] = Header(batch[i].frame);
      AppendRest(bufs, headers[i], batch[i].frame, batch[i].sent);
    }
    bool ok = !conn_->WriteAll(bufs);
    if (ok) {
      for (const auto& p : batch) on_sent_(p.frame.type, p.frame.payload.size());
    }
    l.lock();
    writing_ = false;
    if (!ok || saw_close) {
      failed_ = true;
      break;
    }
  }
  l.unlock();
  conn_->Close();
}

}  // namespace velmor::derp::testbed
