// A socket read that tells the event loop when it has drained the socket.
//
// Asio's reactor tries each read on a socket at once and waits for readiness only when that
// fails, unless an earlier read on the socket said it had taken everything there was; its own
// reads say so only at the end of the stream. On a connection that carries requests and answers
// in turn, the next request or answer is almost never there yet, so nearly every read costs a
// system call that fails before the wait (about a microsecond each on a virtual machine, two per
// proxied request). On a TCP socket with EnableDrainedReads, the kernel tells each read how much
// is left behind it, a pending end of stream counting as something left; a read that leaves
// nothing says the socket is drained, and the next read waits for readiness without trying
// first, as event loops built on edge-triggered epoll do. Bytes or an end of stream that arrive
// after it raise readiness again, so no read waits for what is already there. Other sockets (a
// unix socket reports no pending end of stream) read exactly as socket.async_read_some does.
//
// Written against the reactor of Boost 1.81's Asio (the one this project builds with); the
// static_assert below stops the build where that reactor is not the one in use.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmor::httpx {

namespace drained_detail {

namespace d = boost::asio::detail;

static_assert(std::is_same_v<d::reactor, d::epoll_reactor>, "written for the epoll reactor");

template <class Handler, class IoExecutor>
class RecvOp : public d::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

  RecvOp(d::socket_type socket, boost::asio::mutable_buffer buf, Handler& handler, const IoExecutor& io_ex)
      : d::reactor_op(boost::system::error_code(), &RecvOp::Perform, &RecvOp::Complete),
        socket_(socket),
        buf_(buf),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status Perform(d::reactor_op* base) {
    auto* o = static_cast<RecvOp*>(base);
    iovec iov{o->buf_.data(), o->buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
    if (n <= 0) {  // the end of the stream or an error, as Asio's reads report them
      o->ec_ = n == 0 ? boost::asio::error::eof : boost::system::error_code(errno, boost::system::system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->ec_ = {};
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        if (left == 0) return done_and_exhausted;
      }
    }
    return done;
  }

  // As Asio's own socket operations complete: the handler moves out before the operation's
  // memory goes back, then runs through its executor.
  static void Complete(void* owner, d::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<RecvOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    d::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    d::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      d::fenced_block b(d::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  d::socket_type socket_;
  boost::asio::mutable_buffer buf_;
  Handler handler_;
  d::handler_work<Handler, IoExecutor> work_;
};

// Cancels the one operation it was made for, for a handler's cancellation slot.
class Cancellation {
 public:
  Cancellation(d::reactor* r, d::reactor::per_descriptor_data* data, d::socket_type s)
      : reactor_(r), data_(data), socket_(s) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(socket_, *data_, d::reactor::read_op, this);
    }
  }

 private:
  d::reactor* reactor_;
  d::reactor::per_descriptor_data* data_;
  d::socket_type socket_;
};

// The socket's reactor state, which basic_socket keeps to itself.
template <class Protocol, class Executor>
struct Parts : boost::asio::basic_socket<Protocol, Executor> {
  static auto& Of(boost::asio::basic_socket<Protocol, Executor>& s) { return s.*(&Parts::impl_); }
};

}  // namespace drained_detail

// Lets AsyncReadSomeDrained tell when it drained a TCP socket: the kernel then reports what
// each read leaves behind. Callers know the socket is TCP (they set TCP_NODELAY beside it).
inline void EnableDrainedReads(int tcp_socket) {
  const int on = 1;
  (void)::setsockopt(tcp_socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// Reads some bytes into `buf` as socket.async_read_some does (same completion, same errors,
// cancellable the same way), noting a drained socket as described above.
template <class Protocol, class Executor, class Token>
auto AsyncReadSomeDrained(boost::asio::basic_stream_socket<Protocol, Executor>& socket, boost::asio::mutable_buffer buf,
                          Token&& token) {
  namespace d = drained_detail::d;
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, buf](auto handler) {
        if (buf.size() == 0) {
          socket.async_read_some(buf, std::move(handler));
          return;
        }
        using Handler = std::decay_t<decltype(handler)>;
        using Op = drained_detail::RecvOp<Handler, Executor>;
        auto& io = drained_detail::Parts<Protocol, Executor>::Of(socket);
        auto& impl = io.get_implementation();
        auto& reactor = boost::asio::use_service<d::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buf, handler, io.get_executor());
        if (slot.is_connected()) {
          p.p->cancellation_key_ =
              &slot.template emplace<drained_detail::Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        if ((impl.state_ & d::socket_ops::non_blocking) ||
            d::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
          reactor.start_op(d::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        } else {
          reactor.post_immediate_completion(p.p, is_continuation);
        }
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace velmor::httpx
