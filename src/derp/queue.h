// A bounded, closable queue between one producer task and its consumers, any thread. Producers
// never block (a full queue refuses); consumers block in Pop or watch several queues at once
// through Watch callbacks.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace velmor::derp {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `v` unless the queue is full or closed; never blocks.
  bool TryPush(T v) {
    std::lock_guard l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_one();
    Notify();
    return true;
  }

  // Adds items from the front of `items` while there is room, in one step; the rest are
  // refused. Returns how many were added. Never blocks.
  std::size_t TryPushAll(std::span<T> items) {
    std::lock_guard l(mu_);
    if (closed_) return 0;
    std::size_t n = std::min(items.size(), capacity_ - std::min(capacity_, items_.size()));
    for (std::size_t i = 0; i < n; ++i) items_.push_back(std::move(items[i]));
    if (n > 0) {
      cv_.notify_all();
      Notify();
    }
    return n;
  }

  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    return PopLocked();
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // Like Pop, giving up after `timeout` (nullopt).
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // Refuses further items; consumers drain what is left, then see the end.
  void Close() {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
    Notify();
  }

  // Closed and drained: nothing will ever come out again.
  bool Exhausted() const {
    std::lock_guard l(mu_);
    return closed_ && items_.empty();
  }
  std::size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // Calls `fn` after every push and on Close, until the returned handle is destroyed. `fn` runs
  // under the queue's lock: keep it short (wake a waiter) and never call back into this queue.
  class Watcher {
   public:
    Watcher() = default;
    Watcher(Watcher&& o) noexcept : q_(std::move(o.q_)), it_(o.it_) {}
    Watcher& operator=(Watcher&& o) noexcept {
      Reset();
      q_ = std::move(o.q_);
      it_ = o.it_;
      return *this;
    }
    ~Watcher() { Reset(); }
    void Reset() {
      if (auto q = q_.lock()) {
        std::lock_guard l(q->mu_);
        q->watchers_.erase(it_);
      }
      q_.reset();
    }

   private:
    friend class Queue;
    std::weak_ptr<Queue> q_;
    typename std::list<std::function<void()>>::iterator it_;
  };
  static Watcher Watch(const std::shared_ptr<Queue>& q, std::function<void()> fn) {
    Watcher w;
    std::lock_guard l(q->mu_);
    w.it_ = q->watchers_.insert(q->watchers_.end(), std::move(fn));
    w.q_ = q;
    return w;
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void Notify() {
    for (auto& fn : watchers_) fn();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::list<std::function<void()>> watchers_;
};

}  // namespace velmor::derp
