// An io_context running on background threads, and a way to run a coroutine on it and wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace velmor::netstack::testing {

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `fn` (an awaitable factory) on the pool and waits for its result.
  template <class F>
  auto Run(F fn) {
    using T = typename decltype(fn())::value_type;
    std::promise<T> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(io_, fn(), [&done](std::exception_ptr e, auto... v) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(v)...);
      }
    });
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmor::netstack::testing
