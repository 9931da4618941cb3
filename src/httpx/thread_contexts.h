// I/O contexts run by one thread each, for connections that stay on the thread that accepted
// them (ServerOptions::connection_executors): no strand and no hand-over between threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace velmor::httpx {

// Runs `io` until it stops. An exception that escapes a handler (one connection's failure) is
// logged and the loop goes on: the handler's operation is gone, and the coroutine it belonged to
// is unwound on the context, which ends that connection and nothing else.
void RunContext(boost::asio::io_context& io);

class ThreadContexts {
 public:
  explicit ThreadContexts(unsigned count);
  // Stops and joins, then destroys the contexts with whatever is still pending on them.
  ~ThreadContexts();
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  std::vector<boost::asio::any_io_executor> Executors() const;
  // Stops every context and waits for its thread; the contexts stay, so that sockets that belong
  // to them can still be destroyed before they are.
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace velmor::httpx
