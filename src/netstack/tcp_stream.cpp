/*
 * Turns lwIP connections and acceptors, which answer at once or with EAGAIN, into Asio operations
 * that complete later. A start method parks the handler in the shared State under its mutex and
 * then makes a first attempt. On EAGAIN the operation stays parked, and the waker passed with that
 * attempt posts another one to the executor. Success, failure and abort all move the parked
 * operation out under the mutex before completing it, so a handler runs once even when they race.
 * A stream holds at most one read and one write at a time, a listener one accept.
 */
#include "netstack/tcp_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "netstack/lwip_core.h"
#include "netstack/net_util.h"

namespace velmor::netstack {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Tracked work keeps an io_context's run() from returning while an operation only waits for lwIP,
// when nothing is queued on the executor. Since this is prefer and not require, an executor
// without that property is used as it is.
asio::any_io_executor Tracked(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

// End of stream is tested first, so it wins over any err value; err itself is an errno number,
// which is why the system category fits.
error_code ToErrorCode(const lwip::IoResult& r) {
  if (r.eof) return asio::error::eof;
  if (r.err != 0) return error_code(r.err, boost::system::system_category());
  return {};
}

// A pending operation: the handler, work on the stream's executor while it waits, and the
// cancellation slot it came with.
template <class Handler>
struct PendingOp {
  Handler handler;
  asio::any_io_executor work;
  asio::cancellation_slot slot;
};

template <class Handler>
PendingOp<Handler> MakeOp(const asio::any_io_executor& ex, Handler h) {
  // The slot has to be read before the handler is moved into the result on the next line, because
  // it is looked up through the handler.
  auto slot = asio::get_associated_cancellation_slot(h);
  return PendingOp<Handler>{std::move(h), Tracked(ex), slot};
}

// Runs the handler through the stream's executor (never inline), as Asio's own sockets do.
template <class Handler, class... Args>
void Complete(const asio::any_io_executor& ex, PendingOp<Handler> op, bool clear_slot,
              Args&&... args) {
  // The slot's callback aborts whatever operation is pending, not a particular one, so a callback
  // left behind could cancel a later read or write. Callers pass false when the slot was never
  // assigned, or when they run inside that very callback, which clearing would destroy.
  if (clear_slot && op.slot.is_connected()) op.slot.clear();
  asio::post(ex, asio::append(std::move(op.handler), std::forward<Args>(args)...));
}

}  // namespace

// Kept apart from the stream object so that moving a TcpStream leaves pending operations, wakers
// and cancellation callbacks pointing at the same place. Posted retries own it; wakers and slots
// hold it weakly.
struct TcpStream::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor e, std::shared_ptr<lwip::TcpConn> c)
      : ex(std::move(e)), conn(std::move(c)) {}

  asio::any_io_executor ex;
  std::mutex mu;  // taken before lwIP's core lock, never after
  // Null once the stream is closed or reset.
  std::shared_ptr<lwip::TcpConn> conn;
  // Engaged exactly while a read waits. Whoever takes it out under mu must complete it.
  std::optional<PendingOp<ReadHandler>> read;
  // Refers to the caller's memory, which must stay valid until the read completes.
  asio::mutable_buffer read_buf;
  std::optional<PendingOp<WriteHandler>> write;
  // Only the first write_count entries belong to the pending write.
  std::array<asio::const_buffer, kMaxWriteBuffers> write_bufs;
  std::size_t write_count = 0;

  // lwIP calls wakers under its core lock: they only post the retry.
  lwip::Waker WakerFor(void (*retry)(const std::shared_ptr<State>&)) {
    // The connection may keep the waker while this State owns the connection, so a strong pointer
    // here would form a cycle. Calling retry directly would also take mu with the core lock held,
    // the reverse of the permitted order.
    return [w = weak_from_this(), retry] {
      if (auto s = w.lock()) asio::post(s->ex, [s, retry] { retry(s); });
    };
  }

  static void TryRead(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    // A posted retry can arrive after the read was completed or aborted. If a newer read is parked
    // by then, this is just an early attempt for it.
    if (!s->read) return;
    // This result stands when the connection is already gone.
    lwip::IoResult r{0, EBADF};
    if (s->conn) {
      auto* p = static_cast<std::uint8_t*>(s->read_buf.data());
      r = s->conn->TryRead({p, s->read_buf.size()}, s->WakerFor(&TryRead));
      // The read stays parked, and the waker just passed in brings control back here.
      if (r.err == EAGAIN) return;
    }
    auto op = std::move(*s->read);
    s->read.reset();
    // The slot is already free for another read, and completing needs nothing that mu protects.
    lock.unlock();
    Complete(s->ex, std::move(op), true, ToErrorCode(r), r.n);
  }

  static void TryWrite(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    if (!s->write) return;
    lwip::IoResult r{0, EBADF};
    if (s->conn) {
      std::array<std::span<const std::uint8_t>, kMaxWriteBuffers> spans;
      for (std::size_t i = 0; i < s->write_count; ++i) {
        spans[i] = {static_cast<const std::uint8_t*>(s->write_bufs[i].data()),
                    s->write_bufs[i].size()};
      }
      // One accepted attempt ends the operation even if it took only part of the data: with 10,000
      // bytes offered and r.n at 4,000, the handler gets 4,000 and the caller must send the rest.
      r = s->conn->TryWrite({spans.data(), s->write_count}, s->WakerFor(&TryWrite));
      if (r.err == EAGAIN) return;
    }
    auto op = std::move(*s->write);
    s->write.reset();
    lock.unlock();
    Complete(s->ex, std::move(op), true, ToErrorCode(r), r.n);
  }

  // Ends pending operations with `ec` (from cancel, close or a cancellation slot).
  void Abort(bool reads, bool writes, error_code ec, bool clear_slots) {
    std::optional<PendingOp<ReadHandler>> r;
    std::optional<PendingOp<WriteHandler>> w;
    std::shared_ptr<lwip::TcpConn> c;
    {
      std::lock_guard lock(mu);
      // Swapping under mu decides the race with TryRead: the side that finds the operation
      // completes it, the other sees an empty optional.
      if (reads) r.swap(read);
      if (writes) w.swap(write);
      c = conn;
    }
    // A waker is cleared only if its operation was taken here. After close() or reset() the
    // connection pointer is already null, so just the handlers are left to complete.
    if (c && r) c->ClearReadWaker();
    if (c && w) c->ClearWriteWaker();
    if (r) Complete(ex, std::move(*r), clear_slots, ec, std::size_t{0});
    if (w) Complete(ex, std::move(*w), clear_slots, ec, std::size_t{0});
  }

  // Returns a copy, so callers can use the connection without holding mu and it stays alive if
  // close() runs meanwhile.
  std::shared_ptr<lwip::TcpConn> Conn() {
    std::lock_guard lock(mu);
    return conn;
  }
};

TcpStream::TcpStream(executor_type ex) : TcpStream(std::move(ex), nullptr) {}

TcpStream::TcpStream(executor_type ex, std::shared_ptr<lwip::TcpConn> conn)
    : ex_(std::move(ex)), state_(std::make_shared<State>(ex_, std::move(conn))) {}

// The executor is copied, not moved, because a moved-from stream still needs it to post
// bad_descriptor for later operations.
TcpStream::TcpStream(TcpStream&& o) noexcept : ex_(o.ex_), state_(std::move(o.state_)) {}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  // Without this test a self-move would close the stream's own connection.
  if (this != &o) {
    close();
    ex_ = o.ex_;
    state_ = std::move(o.state_);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

// Reflects only this side's close() or reset(); the peer ending its side does not make it false.
bool TcpStream::is_open() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->conn != nullptr;
}

void TcpStream::StartRead(asio::mutable_buffer buf, ReadHandler handler) {
  auto op = MakeOp(ex_, std::move(handler));
  if (!state_) {
    Complete(ex_, std::move(op), false, error_code(asio::error::bad_descriptor), std::size_t{0});
    return;
  }
  // An empty read succeeds immediately, without looking at the connection or at a read already
  // pending.
  if (buf.size() == 0) {
    Complete(ex_, std::move(op), false, error_code(), std::size_t{0});
    return;
  }
  auto slot = op.slot;
  {
    std::lock_guard lock(state_->mu);
    // The second read fails alone; the one already parked keeps its buffer and handler.
    if (state_->read) {
      Complete(ex_, std::move(op), false, error_code(asio::error::already_started), std::size_t{0});
      return;
    }
    state_->read = std::move(op);
    state_->read_buf = buf;
  }
  // The slot is assigned after the read is parked, so a cancellation finds it, and before the
  // first attempt, which may complete at once and clear the slot. Assigned later, the callback
  // would outlast its operation.
  if (slot.is_connected()) {
    slot.assign([w = std::weak_ptr<State>(state_)](asio::cancellation_type) {
      if (auto s = w.lock()) s->Abort(true, false, asio::error::operation_aborted, false);
    });
  }
  State::TryRead(state_);
}

void TcpStream::StartWrite(const std::array<asio::const_buffer, kMaxWriteBuffers>& bufs,
                           std::size_t count, WriteHandler handler) {
  auto op = MakeOp(ex_, std::move(handler));
  if (!state_) {
    Complete(ex_, std::move(op), false, error_code(asio::error::bad_descriptor), std::size_t{0});
    return;
  }
  if (count == 0) {
    Complete(ex_, std::move(op), false, error_code(), std::size_t{0});
    return;
  }
  auto slot = op.slot;
  {
    std::lock_guard lock(state_->mu);
    if (state_->write) {
      Complete(ex_, std::move(op), false, error_code(asio::error::already_started), std::size_t{0});
      return;
    }
    state_->write = std::move(op);
    // The buffer descriptors are copied, so the caller's sequence may go away, but the bytes they
    // point to must remain until completion.
    state_->write_bufs = bufs;
    state_->write_count = count;
  }
  if (slot.is_connected()) {
    slot.assign([w = std::weak_ptr<State>(state_)](asio::cancellation_type) {
      if (auto s = w.lock()) s->Abort(false, true, asio::error::operation_aborted, false);
    });
  }
  State::TryWrite(state_);
}

void TcpStream::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  ec = {};
  auto conn = state_ ? state_->Conn() : nullptr;
  if (!conn) {
    ec = asio::error::bad_descriptor;
    return;
  }
  if (what == asio::socket_base::shutdown_receive || what == asio::socket_base::shutdown_both) {
    conn->ShutdownReceive();
  }
  if (what == asio::socket_base::shutdown_send || what == asio::socket_base::shutdown_both) {
    // Only the sending half can report an error; shutting down the receiving half leaves ec clear.
    if (int e = conn->ShutdownSend(); e != 0) ec = error_code(e, boost::system::system_category());
  }
}

void TcpStream::close() {
  if (!state_) return;
  std::shared_ptr<lwip::TcpConn> conn;
  {
    std::lock_guard lock(state_->mu);
    // Taking the pointer out under mu lets one caller alone reach Close(), makes repeated calls
    // harmless and shows later attempts a closed stream.
    conn.swap(state_->conn);
  }
  if (conn) conn->Close();
  state_->Abort(true, true, asio::error::operation_aborted, true);
}

void TcpStream::reset() {
  if (!state_) return;
  std::shared_ptr<lwip::TcpConn> conn;
  {
    std::lock_guard lock(state_->mu);
    conn.swap(state_->conn);
  }
  if (conn) conn->Reset();
  state_->Abort(true, true, asio::error::operation_aborted, true);
}

void TcpStream::cancel() {
  if (state_) state_->Abort(true, true, asio::error::operation_aborted, true);
}

// Gives a default endpoint, not an error, when the stream is closed or the connection cannot
// supply the address.
asio::ip::tcp::endpoint TcpStream::local_endpoint() const {
  auto conn = state_ ? state_->Conn() : nullptr;
  lwip::IpAddr a;
  std::uint16_t port = 0;
  if (!conn || !conn->Local(&a, &port)) return {};
  return {FromIpAddr(a), port};
}

asio::ip::tcp::endpoint TcpStream::remote_endpoint() const {
  auto conn = state_ ? state_->Conn() : nullptr;
  lwip::IpAddr a;
  std::uint16_t port = 0;
  if (!conn || !conn->Remote(&a, &port)) return {};
  return {FromIpAddr(a), port};
}

std::string TcpStream::describe() const {
  auto conn = state_ ? state_->Conn() : nullptr;
  return conn ? conn->Describe() : "closed";
}

lwip::TcpInfo TcpStream::info() const {
  auto conn = state_ ? state_->Conn() : nullptr;
  return conn ? conn->Info() : lwip::TcpInfo{};
}

void beast_close_socket(TcpStream& s) { s.close(); }

void teardown(boost::beast::role_type, TcpStream& s, error_code& ec) {
  s.shutdown(asio::socket_base::shutdown_send, ec);
  s.close();
  ec = {};
}

namespace {

// Reads and discards until the peer ends its side, then closes.
struct TeardownOp : std::enable_shared_from_this<TeardownOp> {
  // Held by reference, so the stream must stay alive and in place until the handler has been
  // posted.
  TcpStream& stream;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor work;
  std::array<char, 2048> sink{};

  TeardownOp(TcpStream& s, asio::any_completion_handler<void(error_code)> h)
      : stream(s), handler(std::move(h)), work(Tracked(s.get_executor())) {}

  void Next() {
    // Each pending read owns this object through self, which is its only owner once StartTeardown
    // returns. Draining first matters because closing with unread data would send RST.
    stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](error_code ec,
                                                                            std::size_t) {
      if (!ec) return self->Next();
      self->stream.close();
      // The peer's end is the expected outcome and counts as success; other errors, including an
      // abort, reach the handler unchanged.
      if (ec == asio::error::eof) ec = {};
      asio::post(self->stream.get_executor(), asio::append(std::move(self->handler), ec));
    });
  }
};

}  // namespace

void StartTeardown(TcpStream& s, asio::any_completion_handler<void(error_code)> handler) {
  error_code ec;
  s.shutdown(asio::socket_base::shutdown_send, ec);
  // If sending cannot be shut down, the peer may never end its side, so this closes without
  // waiting for it.
  if (ec) {
    s.close();
    asio::post(s.get_executor(), asio::append(std::move(handler), ec));
    return;
  }
  std::make_shared<TeardownOp>(s, std::move(handler))->Next();
}

// ---- TcpListener ----

struct TcpListener::State : std::enable_shared_from_this<State> {
  asio::any_io_executor ex;
  std::mutex mu;
  std::shared_ptr<lwip::TcpAcceptor> acceptor;
  std::optional<PendingOp<AcceptHandler>> accept;

  // Follows the same pattern as the stream's TryRead: an absent acceptor yields EBADF, and EAGAIN
  // leaves the accept parked until the waker posts another attempt.
  static void TryAccept(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    if (!s->accept) return;
    std::shared_ptr<lwip::TcpConn> conn;
    int err = EBADF;
    if (s->acceptor) {
      conn = s->acceptor->TryAccept(
          [w = s->weak_from_this()] {
            if (auto st = w.lock()) asio::post(st->ex, [st] { TryAccept(st); });
          },
          &err);
      if (err == EAGAIN) return;
    }
    auto op = std::move(*s->accept);
    s->accept.reset();
    lock.unlock();
    error_code ec = err != 0 ? error_code(err, boost::system::system_category()) : error_code();
    Complete(s->ex, std::move(op), true, ec, TcpStream(s->ex, std::move(conn)));
  }

  void Abort(bool clear_slot) {
    std::optional<PendingOp<AcceptHandler>> op;
    std::shared_ptr<lwip::TcpAcceptor> a;
    {
      std::lock_guard lock(mu);
      op.swap(accept);
      a = acceptor;
    }
    // With no accept pending, there is no handler to complete and no waker to clear.
    if (!op) return;
    if (a) a->ClearWaker();
    // The handler's signature requires a stream even on failure, so it gets a closed one.
    Complete(ex, std::move(*op), clear_slot, error_code(asio::error::operation_aborted),
             TcpStream(ex));
  }
};

TcpListener::TcpListener(executor_type ex, std::shared_ptr<lwip::TcpAcceptor> acceptor)
    : ex_(std::move(ex)), state_(std::make_shared<State>()) {
  state_->ex = ex_;
  state_->acceptor = std::move(acceptor);
}

TcpListener::TcpListener(TcpListener&& o) noexcept : ex_(o.ex_), state_(std::move(o.state_)) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    ex_ = o.ex_;
    state_ = std::move(o.state_);
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::StartAccept(AcceptHandler handler) {
  auto op = MakeOp(ex_, std::move(handler));
  if (!state_) {
    Complete(ex_, std::move(op), false, error_code(asio::error::bad_descriptor), TcpStream(ex_));
    return;
  }
  auto slot = op.slot;
  {
    std::lock_guard lock(state_->mu);
    if (state_->accept) {
      Complete(ex_, std::move(op), false, error_code(asio::error::already_started), TcpStream(ex_));
      return;
    }
    state_->accept = std::move(op);
  }
  // As for reads, this sits between parking the accept and the first attempt, so a cancellation
  // finds the accept and an immediate completion can clear the slot.
  if (slot.is_connected()) {
    slot.assign([w = std::weak_ptr<State>(state_)](asio::cancellation_type) {
      if (auto s = w.lock()) s->Abort(false);
    });
  }
  State::TryAccept(state_);
}

asio::ip::tcp::endpoint TcpListener::local_endpoint() const {
  if (!state_) return {};
  // Held across both acceptor calls, so close() cannot take the acceptor away between them.
  std::lock_guard lock(state_->mu);
  if (!state_->acceptor) return {};
  return {FromIpAddr(state_->acceptor->address()), state_->acceptor->port()};
}

void TcpListener::close() {
  if (!state_) return;
  std::shared_ptr<lwip::TcpAcceptor> a;
  {
    std::lock_guard lock(state_->mu);
    a.swap(state_->acceptor);
  }
  if (a) a->Close();
  state_->Abort(true);
}

}  // namespace velmor::netstack
