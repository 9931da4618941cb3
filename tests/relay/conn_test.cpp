// The socket leg under the relay's WebSocket streams: whatever mix of small and large reads the
// WebSocket makes, every byte comes out once and in order, the bytes read past an HTTP request
// first, and the end of the stream after the last byte; each read completes on the executor its
// handler names (a session's strand, when the server runs connections on strands).
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/conn.h"

namespace velmor::relay {
namespace {

namespace asio = boost::asio;

// Over a unix pair (reads as Asio's) and a TCP pair (reads that note a drained socket).
class SocketConnTest : public ::testing::TestWithParam<bool> {};

TEST_P(SocketConnTest, ReadsEveryByteInOrderWhateverTheReadSizes) {
  asio::io_context io;
  asio::generic::stream_protocol::socket a(io), b(io);
  if (GetParam()) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket ta(io), tb(io);
    tb.connect(acceptor.local_endpoint());
    acceptor.accept(ta);
    a = asio::generic::stream_protocol::socket(std::move(ta));
    b = asio::generic::stream_protocol::socket(std::move(tb));
  } else {
    asio::local::stream_protocol::socket ua(io), ub(io);
    asio::local::connect_pair(ua, ub);
    a = asio::generic::stream_protocol::socket(std::move(ua));
    b = asio::generic::stream_protocol::socket(std::move(ub));
  }
  std::mt19937 rng(7);
  std::string sent(3 << 20, '\0');
  for (auto& c : sent) c = static_cast<char>(rng());
  const std::string prefix = "bytes read past the request";

  // The writer sends in bursts of varying size from a thread of its own, so that reads find the
  // socket sometimes empty, sometimes holding more than a read-ahead buffer.
  std::thread writer([&] {
    std::mt19937 r(11);
    std::size_t at = 0;
    while (at < sent.size()) {
      const std::size_t n = std::min<std::size_t>(sent.size() - at, 1 + r() % (200 << 10));
      asio::write(b, asio::buffer(sent.data() + at, n));
      at += n;
      if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    b.shutdown(asio::socket_base::shutdown_send);
  });

  auto conn = NewSocketConn(std::move(a), prefix);
  auto session = asio::make_strand(io);
  int offStrand = 0;
  std::string got;
  std::vector<char> buf(300 << 10);
  boost::system::error_code end;
  std::function<void()> next = [&] {
    // Header-sized, payload-sized and large reads, as a WebSocket makes them.
    static const std::size_t kSizes[] = {2, 1536, 1536, 9000, 16 << 10, 100 << 10, 300 << 10};
    const std::size_t want = kSizes[rng() % std::size(kSizes)];
    conn->AsyncReadSome(asio::buffer(buf.data(), want), asio::bind_executor(session, [&, want](boost::system::error_code ec, std::size_t n) {
      offStrand += !session.running_in_this_thread();
      EXPECT_LE(n, want);
      got.append(buf.data(), n);
      if (ec) {
        end = ec;
        return;
      }
      next();
    }));
  };
  next();
  io.run();
  writer.join();
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(offStrand, 0);
  ASSERT_EQ(got.size(), prefix.size() + sent.size());
  EXPECT_TRUE(got == prefix + sent);  // not EXPECT_EQ: a failure would print megabytes
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketConnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

}  // namespace
}  // namespace velmor::relay
