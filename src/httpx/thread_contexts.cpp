/*
 * Gives each io_context one thread that loops in RunContext, and hands out the contexts'
 * executors. The destructor goes through Stop, so every thread is joined before the contexts are
 * destroyed.
 */
#include "httpx/thread_contexts.h"

#include <boost/asio/executor_work_guard.hpp>

#include <exception>

#include "base/gofmt.h"
#include "base/log.h"

namespace velmor::httpx {

void RunContext(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      base::Logf("velmor: a task failed and was ended: {}", base::Quote(e.what()));
    } catch (...) {
      base::Logf("velmor: a task failed and was ended");
    }
  }
}

ThreadContexts::ThreadContexts(unsigned count) {
  for (unsigned i = 0; i < count; i++) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  for (auto& c : contexts_) {
    threads_.emplace_back([io = c.get()] {
      // Without the guard, run() would return at once on a context that has no work yet, and its
      // thread would end.
      auto guard = boost::asio::make_work_guard(*io);
      RunContext(*io);
    });
  }
}

ThreadContexts::~ThreadContexts() { Stop(); }

std::vector<boost::asio::any_io_executor> ThreadContexts::Executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

void ThreadContexts::Stop() {
  // All contexts are told to stop before the first join, so the threads wind down together.
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velmor::httpx
