#include "relay/conn.h"

#include <boost/asio/append.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstring>

namespace velmor::relay {

namespace asio = boost::asio;

namespace {

class SocketConn final : public Conn {
 public:
  SocketConn(asio::generic::stream_protocol::socket s, std::string prefix)
      : socket_(std::move(s)), prefix_(std::move(prefix)) {
    // Frames go out as soon as they are written (a no-op on unix sockets).
    boost::system::error_code ignored;
    if (socket_.is_open() && socket_.local_endpoint(ignored).protocol().family() != AF_UNIX) {
      socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
  }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (!prefix_.empty() && buf.size() > 0) {
      std::size_t n = std::min(buf.size(), prefix_.size() - prefix_used_);
      std::memcpy(buf.data(), prefix_.data() + prefix_used_, n);
      prefix_used_ += n;
      if (prefix_used_ == prefix_.size()) {
        prefix_.clear();
        prefix_.shrink_to_fit();
        prefix_used_ = 0;
      }
      asio::post(socket_.get_executor(), asio::append(std::move(h), boost::system::error_code(), n));
      return;
    }
    socket_.async_read_some(buf, std::move(h));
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
  asio::generic::stream_protocol::socket socket_;
  std::string prefix_;
  std::size_t prefix_used_ = 0;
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
