#include "base/context.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace velmor::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  struct Callback {
    std::function<void()> fn;
    bool dropped = false;  // reset before it ran, or done running
    bool running = false;
  };

  std::mutex mu;
  std::condition_variable ran;  // a callback finished running
  Error err;
  std::optional<TimePoint> deadline;
  // Guarded by mu. While Finish runs them they stay in place: a registration reset meanwhile
  // marks its callback dropped instead of erasing it.
  std::list<Callback> callbacks;
  bool finishing = false;
  std::thread::id finisher;
  std::shared_ptr<State> parent;
  Registration parent_link;

  void Finish(const Error& why) {
    std::unique_lock l(mu);
    if (err) return;
    err = why;
    finishing = true;
    finisher = std::this_thread::get_id();
    for (auto& cb : callbacks) {
      if (cb.dropped) continue;
      cb.running = true;
      auto fn = std::move(cb.fn);
      l.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      l.lock();
      cb.running = false;
      cb.dropped = true;
      ran.notify_all();
    }
    std::list<Callback> done;
    done.swap(callbacks);
    finishing = false;
    ran.notify_all();
    l.unlock();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::list<State::Callback>::iterator it;
  bool active = false;
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// Once Reset returns the callback will not run, and is not running on another thread: the
// callback may use what its owner frees next. From inside the callback (or another callback of
// the same context) it cannot wait, and does not.
void Context::Registration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::function<void()> unused;  // destroyed after the lock is released
    std::unique_lock l(s->mu);
    if (impl_->active) {
      if (!s->err) {
        unused = std::move(impl_->it->fn);
        s->callbacks.erase(impl_->it);
      } else if (s->finishing) {
        auto it = impl_->it;
        it->dropped = true;
        if (s->finisher != std::this_thread::get_id()) {
          s->ran.wait(l, [&] { return !s->finishing || !it->running; });
        }
      }
    }
    impl_->active = false;
  }
  impl_.reset();
}

namespace {

// One thread ends contexts whose deadline has passed; it sleeps while there is none.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    static DeadlineThread* t = new DeadlineThread();  // never destroyed: lives as long as the process
    return *t;
  }
  void Add(Context::TimePoint when, std::weak_ptr<Context::State> s) {
    std::lock_guard l(mu_);
    pending_.emplace(when, std::move(s));
    cv_.notify_one();
  }

 private:
  DeadlineThread() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(l, first->first);
        continue;
      }
      auto s = first->second.lock();
      pending_.erase(first);
      if (!s) continue;
      l.unlock();
      s->Finish(ErrDeadlineExceeded);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::TimePoint, std::weak_ptr<Context::State>> pending_;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    s->parent = parent.state_;
    s->deadline = parent.Deadline();
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> weak_parent = parent.state_;
    s->parent_link = parent.OnDone([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      Error why;
      {
        std::lock_guard l(p->mu);
        why = p->err;
      }
      c->Finish(why ? why : ErrCanceled);
    });
  }
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  Context c = WithCancel(parent);
  auto& s = *c.state_;
  {
    std::lock_guard l(s.mu);
    if (!s.deadline || deadline < *s.deadline) s.deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    s.Finish(ErrDeadlineExceeded);
  } else {
    DeadlineThread::Get().Add(deadline, c.state_);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

void Context::Cancel() const {
  if (state_) state_->Finish(ErrCanceled);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return {};
  {
    std::lock_guard l(state_->mu);
    if (state_->err) return state_->err;
    if (!state_->deadline || std::chrono::steady_clock::now() < *state_->deadline) return {};
  }
  // The deadline passed but the deadline thread has not run yet: end it here.
  state_->Finish(ErrDeadlineExceeded);
  std::lock_guard l(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard l(state_->mu);
  return state_->deadline;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // Background never ends.
  {
    std::lock_guard l(state_->mu);
    if (!state_->err) {
      r.impl_ = std::make_shared<Registration::Impl>();
      r.impl_->state = state_;
      r.impl_->it = state_->callbacks.insert(state_->callbacks.end(), State::Callback{std::move(fn)});
      r.impl_->active = true;
      return r;
    }
  }
  fn();
  return r;
}

}  // namespace velmor::base
