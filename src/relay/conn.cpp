#include "relay/conn.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstring>

#include "httpx/drained_read.h"

namespace velmor::relay {

namespace asio = boost::asio;

namespace {

// A WebSocket reads each frame header into a small buffer of its own (1.5 KiB) and only then
// the payload, so frames of a few KiB cost two socket reads, and often a wait, each. While bytes
// keep coming (the last read filled what it was given), a small read therefore takes whatever
// the socket holds, up to kReadAhead bytes, and later reads are served from that. Reads of
// kDirectRead bytes or more go straight to the caller's buffer when nothing is read ahead, so
// large payloads are not copied twice; the read-ahead size holds a 16 KiB frame with its header
// and copies little of a larger one twice (64 KiB measured no better and sometimes worse). A
// read-ahead buffer is held only while it holds bytes (an idle connection keeps none) and goes
// back to a spare slot of its thread when drained.
constexpr std::size_t kReadAhead = 20 * 1024;
constexpr std::size_t kDirectRead = 16 * 1024;

std::unique_ptr<char[]>& SpareReadAhead() {
  thread_local std::unique_ptr<char[]> spare;
  return spare;
}

struct ReadAhead {
  std::unique_ptr<char[]> bytes;
  bool pooled = false;  // kReadAhead bytes, from the thread's spare slot
  std::size_t begin = 0, end = 0;
  bool more_waiting = false;  // the last socket read filled what it was given

  bool empty() const { return begin == end; }
  // Copies what fits into `buf`; lets go of the buffer once it is drained.
  std::size_t Take(asio::mutable_buffer buf) {
    const std::size_t n = std::min(buf.size(), end - begin);
    if (n > 0) std::memcpy(buf.data(), bytes.get() + begin, n);
    begin += n;
    if (begin == end) {
      if (pooled && !SpareReadAhead()) SpareReadAhead() = std::move(bytes);
      bytes.reset();
      begin = end = 0;
    }
    return n;
  }
};

class SocketConn final : public Conn {
 public:
  SocketConn(asio::generic::stream_protocol::socket s, std::string prefix)
      : socket_(std::move(s)), ahead_(std::make_shared<ReadAhead>()) {
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.non_blocking(true, ignored);  // for reads that must not wait
    // Frames go out as soon as they are written, and reads know when they have drained the
    // socket (both no-ops on unix sockets).
    if (socket_.is_open() && socket_.local_endpoint(ignored).protocol().family() != AF_UNIX) {
      socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      httpx::EnableDrainedReads(socket_.native_handle());
    }
    if (!prefix.empty()) {
      ahead_->bytes = std::make_unique_for_overwrite<char[]>(prefix.size());
      std::memcpy(ahead_->bytes.get(), prefix.data(), prefix.size());
      ahead_->end = prefix.size();
    }
  }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (!ahead_->empty() && buf.size() > 0) {
      const std::size_t n = ahead_->Take(buf);
      asio::post(socket_.get_executor(), asio::append(std::move(h), boost::system::error_code(), n));
      return;
    }
    if (ahead_->more_waiting && buf.size() > 0 && buf.size() < kDirectRead && ReadAheadNow(buf, h)) return;
    // The wrapper notes whether the read filled its buffer; it completes where the caller's
    // handler would have, and the caller's cancellation still reaches the read.
    auto ex = asio::get_associated_executor(h, socket_.get_executor());
    auto slot = asio::get_associated_cancellation_slot(h);
    httpx::AsyncReadSomeDrained(
        socket_, buf,
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(ex, [ahead = ahead_, want = buf.size(), h = std::move(h)](
                                              boost::system::error_code ec, std::size_t n) mutable {
              ahead->more_waiting = !ec && n == want;
              std::move(h)(ec, n);
            })));
  }

  void AsyncWriteSome(const ConstBufferList& bufs, IoHandler h) override {
    writing_ = bufs;
    socket_.async_write_some(writing_, std::move(h));
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Reads what the socket holds right now into a read-ahead buffer and answers `buf` from it.
  // False, with `h` untouched, when the socket holds nothing yet: the caller waits as usual.
  bool ReadAheadNow(asio::mutable_buffer buf, IoHandler& h) {
    std::unique_ptr<char[]> bytes = std::move(SpareReadAhead());
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(kReadAhead);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(bytes.get(), kReadAhead), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      SpareReadAhead() = std::move(bytes);
      ahead_->more_waiting = false;
      return false;
    }
    ahead_->bytes = std::move(bytes);
    ahead_->pooled = true;
    ahead_->begin = 0;
    ahead_->end = ec ? 0 : n;
    ahead_->more_waiting = !ec && n == kReadAhead;
    const std::size_t taken = ahead_->Take(buf);
    asio::post(socket_.get_executor(), asio::append(std::move(h), ec, taken));
    return true;
  }

  asio::generic::stream_protocol::socket socket_;
  std::shared_ptr<ReadAhead> ahead_;
  ConstBufferList writing_;
};

}  // namespace

std::unique_ptr<Conn> NewSocketConn(asio::generic::stream_protocol::socket socket, std::string prefix) {
  return std::make_unique<SocketConn>(std::move(socket), std::move(prefix));
}

void beast_close_socket(ConnStream& s) { s.Close(); }

void teardown(boost::beast::role_type, ConnStream& s, boost::system::error_code& ec) {
  s.Close();
  ec = {};
}

}  // namespace velmor::relay
