#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithTimeout(root, 1h);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  root.Cancel();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineFiresWithoutPolling) {
  Context c = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = c.OnDone([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  // A child never outlives its parent's deadline.
  Context child = Context::WithTimeout(c, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, ResetRegistrationDoesNotFire) {
  Context c = Context::WithCancel(Context::Background());
  bool fired = false;
  auto reg = c.OnDone([&] { fired = true; });
  reg.Reset();
  c.Cancel();
  EXPECT_FALSE(fired);
  EXPECT_FALSE(Context::Background().Done());
}

// Whoever resets a registration may free what its callback uses right after: Reset waits for the
// callback when it is running on the thread that ended the context.
TEST(Context, ResetWaitsForItsCallbackRunningElsewhere) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = c.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { c.Cancel(); });
  while (!entered) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// Inside a callback Reset cannot wait (it would wait for itself): a registration reset there
// before its turn does not run, and one resetting itself ends normally.
TEST(Context, ResetFromInsideACallback) {
  Context c = Context::WithCancel(Context::Background());
  Context::Registration second, self;
  bool secondRan = false, selfRan = false;
  auto first = c.OnDone([&] { second.Reset(); });
  second = c.OnDone([&] { secondRan = true; });
  self = c.OnDone([&] {
    self.Reset();
    selfRan = true;
  });
  c.Cancel();
  EXPECT_FALSE(secondRan);
  EXPECT_TRUE(selfRan);
}

}  // namespace
}  // namespace velmor::base
