// Cancellation with an optional deadline, passed to every operation that may block (Go's
// context.Context). A Context is a cheap handle; copies share state. Cancelling a parent cancels
// its children; a child's deadline is never later than its parent's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmor::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Never done.
  static Context Background();
  // A child that ends when Cancel() is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (with ErrDeadlineExceeded).
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context (and its children) with ErrCanceled; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). Destroying
  // or resetting the returned registration before then unregisters it. `fn` runs on the thread that
  // ends the context (the canceller, or the deadline thread), so keep it short: post work elsewhere.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmor::base
