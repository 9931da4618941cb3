#include "httpx/drained_read.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace velmor::httpx {
namespace {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using namespace std::chrono_literals;

// One end read with AsyncReadSomeDrained on the test's io_context; the other written to
// synchronously. Both a TCP pair (reads note a drained socket) and a unix pair (reads as
// Asio's), as the proxy reads both.
class DrainedReadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket a(io_), b(io_);
      a.connect(acceptor.local_endpoint());
      acceptor.accept(b);
      a.set_option(asio::ip::tcp::no_delay(true));
      reader_.emplace(io_, asio::generic::stream_protocol(AF_INET, SOCK_STREAM), b.release());
      writer_.emplace(io_, asio::generic::stream_protocol(AF_INET, SOCK_STREAM), a.release());
      EnableDrainedReads(reader_->native_handle());
    } else {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      reader_.emplace(io_, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
      writer_.emplace(io_, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[1]);
    }
  }

  struct Result {
    boost::system::error_code ec;
    std::string data;
  };

  // Starts a read of up to `size` bytes; the result lands in `out` when it completes.
  void StartRead(std::size_t size, std::optional<Result>& out) {
    buf_.assign(size, '\0');
    out.reset();
    AsyncReadSomeDrained(*reader_, asio::buffer(buf_), [this, &out](boost::system::error_code ec, std::size_t n) {
      out = Result{ec, buf_.substr(0, n)};
    });
  }

  // Runs the loop until the read has completed or a second has passed.
  void RunUntil(const std::optional<Result>& out) {
    for (auto deadline = std::chrono::steady_clock::now() + 1s; !out && std::chrono::steady_clock::now() < deadline;) {
      io_.run_one_for(10ms);
    }
  }

  // A read of up to `size` bytes, run to its end (nullopt if it did not end within a second).
  std::optional<Result> Read(std::size_t size) {
    std::optional<Result> r;
    StartRead(size, r);
    RunUntil(r);
    return r;
  }

  void Send(std::string_view s) { asio::write(*writer_, asio::buffer(s)); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<Socket> reader_, writer_;
  std::string buf_;
};

// The reads a request/answer connection makes: after a read has drained the socket, bytes that
// come later are read whether they arrive while a read waits or before the next read starts
// (with the loop having already seen them arrive), a read that fills its buffer leaves the rest
// for the next one, and an end of stream that came with the last bytes (so that the loop saw it
// before they were read) still ends the read after them.
TEST_P(DrainedReadTest, EveryByteIsReadWhenItArrivesAroundTheReads) {
  Send("hello");
  auto r = Read(16);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ec);
  EXPECT_EQ(r->data, "hello");

  // Arrives while no read is waiting, and the loop takes note of it before the next read starts.
  Send("world");
  for (int i = 0; i < 5; i++) io_.poll();
  r = Read(16);
  ASSERT_TRUE(r) << "bytes that arrived between two reads were not read";
  EXPECT_EQ(r->data, "world");

  // Arrives while a read waits.
  StartRead(16, r);
  for (int i = 0; i < 5; i++) io_.poll();
  EXPECT_FALSE(r) << "a read completed with nothing sent";
  Send("x");
  RunUntil(r);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "x");

  // A read that fills its buffer: what is left comes with the next read, without new bytes.
  Send("0123456789");
  r = Read(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "0123");
  r = Read(16);
  ASSERT_TRUE(r) << "bytes left behind by a full read were not read";
  EXPECT_EQ(r->data, "456789");

  Send("last");
  writer_->shutdown(asio::socket_base::shutdown_send);
  for (int i = 0; i < 5; i++) io_.poll();
  r = Read(16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "last");
  r = Read(16);
  ASSERT_TRUE(r) << "an end of stream that came with the last bytes was not seen";
  EXPECT_EQ(r->ec, asio::error::eof);
}

// Cancelled through the handler's slot (as racing awaitables do) or by the socket, a waiting
// read ends with operation_aborted and the socket reads on as before.
TEST_P(DrainedReadTest, CancelledReadEndsAndTheSocketReadsOn) {
  for (bool bySlot : {true, false}) {
    SCOPED_TRACE(bySlot ? "cancelled through its slot" : "cancelled by the socket");
    asio::cancellation_signal signal;
    std::optional<Result> r;
    buf_.assign(16, '\0');
    AsyncReadSomeDrained(*reader_, asio::buffer(buf_),
                         asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec, std::size_t n) {
                           r = Result{ec, buf_.substr(0, n)};
                         }));
    io_.poll();
    ASSERT_FALSE(r);
    if (bySlot) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      reader_->cancel();
    }
    RunUntil(r);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ec, asio::error::operation_aborted);

    Send("again");
    r = Read(16);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ec);
    EXPECT_EQ(r->data, "again");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, DrainedReadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

}  // namespace
}  // namespace velmor::httpx
