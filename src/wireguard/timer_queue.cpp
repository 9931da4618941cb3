/*
 * Runs timer callbacks one at a time on a single thread, driven by a heap of deadlines. Arming
 * pushes an entry only when no earlier one is queued, and Del leaves its entry behind, so Run
 * sorts out stale and early entries as they surface.
 */
#include "wireguard/timer_queue.h"

namespace velmor::wireguard {

TimerQueue::TimerQueue() : thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A callback may call Stop, and the thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerQueue::Run() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.wait(l);
      continue;
    }
    const auto deadline = heap_.top().deadline;
    if (Clock::now() < deadline) {
      cv_.wait_until(l, deadline);
      continue;
    }
    Entry e = heap_.top();
    heap_.pop();
    auto state = e.state.lock();
    // Re-arming from 10 s to 5 s leaves two entries; the one at 10 s is dropped here when it
    // surfaces.
    if (!state || !state->queued || state->queued_at != e.deadline) continue;  // superseded entry
    state->queued = false;
    if (!state->pending) continue;
    if (state->deadline > deadline) {  // re-armed later since this entry was queued
      state->queued = true;
      state->queued_at = state->deadline;
      heap_.push(Entry{state->deadline, state});
      continue;
    }
    state->pending = false;
    auto fn = state->fn;
    // Unlocked, so the callback can use Mod or Del, which take the same lock.
    l.unlock();
    fn();
    l.lock();
  }
}

TimerQueue::Timer::Timer(TimerQueue& queue, std::function<void()> fn)
    : queue_(queue), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

TimerQueue::Timer::~Timer() { Del(); }

void TimerQueue::Timer::Mod(std::chrono::nanoseconds d) {
  {
    std::lock_guard l(queue_.mu_);
    if (queue_.stopping_) return;
    const auto deadline = Clock::now() + d;
    state_->pending = true;
    state_->deadline = deadline;
    // When a timer queued for 5 s moves to 8 s, the old entry stays; Run meets it at 5 s and
    // queues it again for 8 s.
    if (state_->queued && state_->queued_at <= deadline) return;
    state_->queued = true;
    state_->queued_at = deadline;
    queue_.heap_.push(Entry{deadline, state_});
  }
  queue_.cv_.notify_all();
}

void TimerQueue::Timer::Del() {
  std::lock_guard l(queue_.mu_);
  state_->pending = false;
}

bool TimerQueue::Timer::Pending() const {
  std::lock_guard l(queue_.mu_);
  return state_->pending;
}

}  // namespace velmor::wireguard
