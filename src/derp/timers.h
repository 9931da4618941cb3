// The time source of a client's tasks: "now" and interruptible waits, so tests can run the 15 s
// and 30 s liveness windows on a clock they move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace velmor::derp {

class Timers {
 public:
  virtual ~Timers() = default;
  virtual const base::Clock& Clock() const = 0;
  // Waits on `cv` (its mutex held by `lk`) until `pred` holds or `d` has passed on Clock().
  // Returns pred().
  virtual bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds d,
                       const std::function<bool()>& pred) = 0;

  // Ordinary timers on the system clock.
  static std::shared_ptr<Timers> System();
};

// Timers on a FakeClock. Waiters re-check the fake time every few real milliseconds, so Advance
// needs no handshake with them; SleepersFor tells a test which waits are in progress.
class FakeTimers final : public Timers {
 public:
  const base::Clock& Clock() const override { return clock_; }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& pred) override {
    auto deadline = clock_.SteadyNow() + d;
    Count(d, +1);
    while (!pred() && clock_.SteadyNow() < deadline) cv.wait_for(lk, std::chrono::milliseconds(2));
    Count(d, -1);
    return pred();
  }
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }
  // How many waits of length `d` are in progress.
  int SleepersFor(std::chrono::nanoseconds d) const {
    std::lock_guard l(mu_);
    auto it = sleepers_.find(d);
    return it == sleepers_.end() ? 0 : it->second;
  }

 private:
  void Count(std::chrono::nanoseconds d, int delta) {
    std::lock_guard l(mu_);
    sleepers_[d] += delta;
  }
  base::FakeClock clock_;
  mutable std::mutex mu_;
  std::map<std::chrono::nanoseconds, int> sleepers_;
};

}  // namespace velmor::derp
