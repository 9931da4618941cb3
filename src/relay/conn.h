// A byte-stream connection behind a virtual interface, so that one WebSocket implementation serves
// the browser leg (a taken-over HTTP socket), the device leg (whatever the node's dialer returns:
// loopback TCP in tests, TCP over the overlay in production) and the device agent's transport.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <memory>
#include <string>
#include <type_traits>

namespace velmor::relay {

// Up to eight buffers written with one gather write (a WebSocket frame header and its payload).
struct ConstBufferList {
  std::array<boost::asio::const_buffer, 8> items{};
  std::size_t size = 0;
  const boost::asio::const_buffer* begin() const { return items.data(); }
  const boost::asio::const_buffer* end() const { return items.data() + size; }
};

class Conn {
 public:
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  virtual ~Conn() = default;
  virtual void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) = 0;
  // At most one write is outstanding; the bytes the list points to live until completion.
  virtual void AsyncWriteSome(const ConstBufferList& bufs, IoHandler h) = 0;
  // Ends the connection at once; pending operations fail.
  virtual void Close() = 0;
};

// A socket (TCP or unix) as a Conn; `prefix` holds bytes already read from it (e.g. past an
// HTTP request) and is returned first.
std::unique_ptr<Conn> NewSocketConn(boost::asio::generic::stream_protocol::socket socket, std::string prefix = {});

// Adapts a Conn to Asio's AsyncReadStream/AsyncWriteStream on a chosen executor (the session's
// strand), for use as the next layer of a WebSocket stream.
class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ConnStream(executor_type ex, std::unique_ptr<Conn> conn) : ex_(std::move(ex)), conn_(std::move(conn)) {}
  executor_type get_executor() const noexcept { return ex_; }
  Conn& conn() { return *conn_; }
  void Close() { conn_->Close(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { conn_->AsyncReadSome(b, Erase(std::move(handler))); },
        token, First<boost::asio::mutable_buffer>(bufs));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    ConstBufferList list;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs) && list.size < list.items.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) list.items[list.size++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferList& l) { conn_->AsyncWriteSome(l, Erase(std::move(handler))); }, token,
        list);
  }

 private:
  // The type-erased handler is allocated per operation: from the thread's recycled blocks, not
  // the heap, unless the handler brings an allocator of its own.
  template <class Handler>
  static Conn::IoHandler Erase(Handler&& h) {
    using Alloc = boost::asio::associated_allocator_t<std::decay_t<Handler>>;
    if constexpr (std::is_same_v<Alloc, std::allocator<void>>) {
      return boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(), std::forward<Handler>(h));
    } else {
      return Conn::IoHandler(std::forward<Handler>(h));
    }
  }

  // The first non-empty buffer of a sequence: a "some" operation may transfer less than asked.
  template <class Buf, class Seq>
  static Buf First(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      Buf b(*it);
      if (b.size() != 0) return b;
    }
    return Buf();
  }

  executor_type ex_;
  std::unique_ptr<Conn> conn_;
};

// Closing hooks that the WebSocket implementation finds by argument-dependent lookup.
void beast_close_socket(ConnStream& s);
void teardown(boost::beast::role_type, ConnStream& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, ConnStream& s, Handler&& handler) {
  s.Close();
  boost::asio::post(s.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code()); });
}

}  // namespace velmor::relay
