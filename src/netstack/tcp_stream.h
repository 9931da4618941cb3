// TCP over the user-space stack as Asio streams.
//
// `TcpStream` models AsyncReadStream and AsyncWriteStream, so Beast's websocket::stream and
// Asio's composed operations (async_read, async_write, ...) run over it unchanged. Operations never
// block the calling thread: each one completes through its handler's executor. Flow control is
// the TCP window in both directions, with bounded buffers as a kernel socket has: received bytes
// wait until they are read (the window closes as the receive buffer fills), and a write completes
// once its bytes fit into the send buffer; lwIP drains that buffer as acknowledgements arrive.
// Per-operation cancellation (cancellation slots) is supported; cancel() aborts pending operations.
//
// The templates below only type-erase the handler; the work happens in tcp_stream.cpp.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "netstack/lwip_core.h"  // plain C++: lwIP's own headers stay in their translation units

namespace velmor::netstack {

class TcpStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WriteHandler = ReadHandler;
  // Writes gather at most this many buffers per call (write_some may take fewer bytes anyway).
  static constexpr std::size_t kMaxWriteBuffers = 16;

  // A closed stream.
  explicit TcpStream(executor_type ex);
  TcpStream(executor_type ex, std::shared_ptr<lwip::TcpConn> conn);
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();  // closes

  executor_type get_executor() const noexcept { return ex_; }
  bool is_open() const noexcept;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          StartRead(buf, ReadHandler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::array<boost::asio::const_buffer, kMaxWriteBuffers> bufs;
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < bufs.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) bufs[n++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::array<boost::asio::const_buffer, kMaxWriteBuffers> b,
               std::size_t count) { StartWrite(b, count, WriteHandler(std::move(handler))); },
        token, bufs, n);
  }

  // Like a socket's: shutdown_send sends FIN after the queued data, shutdown_receive discards.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  // Graceful close: the bytes already written still go out, then FIN (RST instead when unread
  // data is left); pending operations end with operation_aborted. Idempotent.
  void close();
  // Abortive close: sends RST at once.
  void reset();
  // Ends pending operations with operation_aborted; the connection stays open.
  void cancel();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  boost::asio::ip::tcp::endpoint remote_endpoint() const;
  // The stack's TCP parameters for this connection (MSS, windows), for diagnostics.
  std::string describe() const;
  lwip::TcpInfo info() const;

  struct State;

 private:
  void StartRead(boost::asio::mutable_buffer buf, ReadHandler handler);
  void StartWrite(const std::array<boost::asio::const_buffer, kMaxWriteBuffers>& bufs,
                  std::size_t count, WriteHandler handler);

  executor_type ex_;
  std::shared_ptr<State> state_;
};

// Closing for Beast's timeouts (beast::close_socket).
void beast_close_socket(TcpStream& s);

// WebSocket teardown as for a TCP socket: shut down sending, read until the peer's end, close.
void teardown(boost::beast::role_type role, TcpStream& s, boost::system::error_code& ec);
void StartTeardown(TcpStream& s,
                   boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TcpStream& s, TeardownHandler&& handler) {
  StartTeardown(s, boost::asio::any_completion_handler<void(boost::system::error_code)>(
                       std::forward<TeardownHandler>(handler)));
}

class TcpListener {
 public:
  using executor_type = boost::asio::any_io_executor;
  using AcceptHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, TcpStream)>;

  TcpListener(executor_type ex, std::shared_ptr<lwip::TcpAcceptor> acceptor);
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  executor_type get_executor() const noexcept { return ex_; }

  // Completes with the next established connection (its stream uses this listener's executor).
  template <class Token>
  auto async_accept(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, TcpStream)>(
        [this](auto handler) { StartAccept(AcceptHandler(std::move(handler))); }, token);
  }

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Stops listening; a pending accept ends with operation_aborted. Idempotent.
  void close();

  struct State;

 private:
  void StartAccept(AcceptHandler handler);
  executor_type ex_;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::netstack
