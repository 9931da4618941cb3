// One thread running the protocol's timers for a whole device. A Timer is a re-armable one-shot:
// Mod(d) (re)schedules it d from now, Del() cancels it. Callbacks run on the queue's thread,
// never under its lock, and must not block for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace velmor::wireguard {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  TimerQueue();
  ~TimerQueue();  // stops the thread; pending timers never fire
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void Stop();

  class Timer {
   public:
    Timer(TimerQueue& queue, std::function<void()> fn);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void Mod(std::chrono::nanoseconds d);
    void Del();
    bool Pending() const;

   private:
    friend class TimerQueue;
    struct State {
      std::function<void()> fn;
      bool pending = false;
      std::chrono::steady_clock::time_point deadline;
      // The earliest heap entry that represents this timer, if any. Re-arming later than it
      // only moves `deadline`; the entry re-queues itself when it comes due.
      bool queued = false;
      std::chrono::steady_clock::time_point queued_at;
    };
    TimerQueue& queue_;
    std::shared_ptr<State> state_;
  };

 private:
  struct Entry {
    Clock::time_point deadline;
    std::weak_ptr<Timer::State> state;
    bool operator>(const Entry& o) const { return deadline > o.deadline; }
  };
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmor::wireguard
