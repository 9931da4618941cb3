#include "netstack/netstack.h"

#include <boost/asio/append.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "netstack/lwip_core.h"
#include "netstack/net_util.h"

namespace velmor::netstack {
namespace asio = boost::asio;

namespace {

std::string HostPort(const asio::ip::address& a, std::uint16_t port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port)
                   : fmt::format("{}:{}", a.to_string(), port);
}

// Packets between the stack and the tunnel reader. The stack side never waits: lwIP calls it with
// its core lock held, and blocking there would stall every connection and the injecting threads.
// When the reader falls 1024 packets behind, Push refuses further packets: TCP keeps its segments
// (lwIP sends its whole window in one go, which the queue cannot always hold) and sends them when
// the reader has taken half of the queue and Pop kicks the stack; other packets are dropped, as a
// full transmit queue drops them. Packet buffers are reused, so a busy device allocates nothing.
class Outbound {
 public:
  // Runs on the reader's thread, without the queue's lock, when refused packets may go again.
  void SetKick(std::function<void()> kick) {
    std::lock_guard lock(mu_);
    kick_ = std::move(kick);
  }

  bool Push(std::span<const std::span<const std::uint8_t>> pieces) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (done_) return true;  // gone: nothing will ever take it
      if (queue_.size() >= kOutboundQueuePackets) {
        refused_ = true;
        return false;
      }
      std::vector<std::uint8_t> packet;
      if (!spare_.empty()) {
        packet = std::move(spare_.back());
        spare_.pop_back();
      }
      packet.clear();
      for (auto piece : pieces) packet.insert(packet.end(), piece.begin(), piece.end());
      queue_.push_back(std::move(packet));
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Waits for a packet and copies it into `dst` (cut to its size); nullopt once closed.
  std::optional<std::size_t> Pop(std::span<std::uint8_t> dst) {
    std::function<void()> kick;
    std::size_t n;
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      --waiting_;
      if (done_) return std::nullopt;
      auto& packet = queue_.front();
      n = std::min(dst.size(), packet.size());
      std::memcpy(dst.data(), packet.data(), n);
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(packet));
      queue_.pop_front();
      if (refused_ && queue_.size() <= kOutboundQueuePackets / 2) {
        refused_ = false;
        kick = kick_;
      }
    }
    if (kick) kick();
    return n;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      queue_.clear();
      spare_.clear();
      kick_ = nullptr;
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t kSpareBuffers = 256;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::function<void()> kick_;
  int waiting_ = 0;
  bool done_ = false;
  bool refused_ = false;
};

class Events {
 public:
  static constexpr std::size_t kCapacity = 10;

  void Post(wireguard::TunEvent e) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= kCapacity) return;
      queue_.push_back(e);
    }
    cv_.notify_one();
  }
  std::optional<wireguard::TunEvent> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto e = queue_.front();
    queue_.pop_front();
    return e;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wireguard::TunEvent> queue_;
  bool closed_ = false;
};

class Device final : public wireguard::TunDevice {
 public:
  Device(std::shared_ptr<lwip::Stack> stack, std::shared_ptr<Outbound> outbound, int mtu)
      : stack_(std::move(stack)), outbound_(std::move(outbound)), mtu_(mtu) {}
  ~Device() override { Close(); }

  base::Result<int> Read(std::span<const std::span<std::uint8_t>> bufs,
                         std::span<std::size_t> sizes, std::size_t offset) override {
    if (bufs.empty() || sizes.empty()) return 0;
    std::span<std::uint8_t> dst;
    if (bufs[0].size() > offset) dst = bufs[0].subspan(offset);
    auto n = outbound_->Pop(dst);
    if (!n) return wireguard::ErrTunClosed;
    sizes[0] = *n;
    return 1;
  }

  base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs,
                          std::size_t offset) override {
    if (closed_.load()) return wireguard::ErrTunClosed;
    // Injected in groups, each under one hold of the stack's lock.
    std::array<std::span<const std::uint8_t>, 64> group;
    std::size_t n = 0;
    base::Error failure;
    for (const auto& b : bufs) {
      if (b.size() <= offset) continue;  // empty: skipped
      auto pkt = b.subspan(offset);
      int version = pkt[0] >> 4;
      if (version != 4 && version != 6) {
        failure = ErrAddressFamilyNotSupported;
        break;  // the packets before this one stay injected
      }
      group[n++] = pkt;
      if (n == group.size()) {
        stack_->Inject(group);
        n = 0;
      }
    }
    stack_->Inject({group.data(), n});
    if (failure) return failure;
    return static_cast<int>(bufs.size());
  }

  int BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return mtu_; }
  base::Result<std::string> Name() const override { return std::string("go"); }
  int File() const override { return -1; }
  std::optional<wireguard::TunEvent> NextEvent() override { return events_.Next(); }

  base::Error Close() override {
    std::call_once(once_, [&] {
      closed_.store(true);
      outbound_->Close();  // first: releases a waiting Read
      stack_->Close();
      events_.Close();
    });
    return {};
  }

  void PostEvent(wireguard::TunEvent e) { events_.Post(e); }

 private:
  std::shared_ptr<lwip::Stack> stack_;
  std::shared_ptr<Outbound> outbound_;
  Events events_;
  int mtu_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
};

}  // namespace

base::Result<NetTUN> CreateNetTUN(std::span<const asio::ip::address> addresses, int mtu) {
  auto outbound = std::make_shared<Outbound>();
  std::string why;
  auto stack = lwip::Stack::Create(
      mtu, [outbound](std::span<const std::span<const std::uint8_t>> p) { return outbound->Push(p); },
      &why);
  if (!stack) return base::Errorf("netstack: CreateNIC: {}", why);
  outbound->SetKick([weak = std::weak_ptr<lwip::Stack>(stack)] {
    if (auto s = weak.lock()) s->Kick();
  });
  auto device = std::make_unique<Device>(stack, outbound, mtu);

  bool has_v4 = false, has_v6 = false;
  for (const auto& a : addresses) {
    if (a.is_unspecified()) {
      device->Close();
      return base::Errorf("netstack: 本机地址 {} 无效", "invalid IP");
    }
    (a.is_v4() ? has_v4 : has_v6) = true;
    if (auto e = stack->AddAddress(ToIpAddr(a)); !e.empty()) {
      device->Close();
      return base::Errorf("netstack: AddProtocolAddress({}): {}", a.to_string(), e);
    }
  }
  if (has_v4) stack->AddDefaultRoute(false);
  if (has_v6) stack->AddDefaultRoute(true);
  device->PostEvent(wireguard::TunEvent::kUp);
  return NetTUN{std::move(device), std::make_shared<Net>(stack, mtu)};
}

Net::Net(std::shared_ptr<lwip::Stack> stack, int mtu) : stack_(std::move(stack)), mtu_(mtu) {}

namespace {

struct DialOp {
  std::mutex mu;
  std::optional<Net::DialHandler> handler;
  asio::any_io_executor ex;
  asio::any_io_executor work;
  asio::cancellation_slot slot;
  std::shared_ptr<lwip::TcpConn> conn;
  base::Context::Registration ctx_done;
  std::string target;

  // The first outcome wins: established (err 0), failed (errno), or ended by `cause`.
  static void Finish(const std::shared_ptr<DialOp>& op, int err, base::Error cause,
                     bool from_slot) {
    std::optional<Net::DialHandler> h;
    std::shared_ptr<lwip::TcpConn> conn;
    base::Context::Registration ctx_done;
    // The work guard goes with the handler: Finish may run on another thread (a context's
    // deadline), which must not touch the I/O context after the handler is posted, since the
    // handler may run and its owner destroy the context before that thread gets on.
    asio::any_io_executor work;
    {
      std::lock_guard lock(op->mu);
      if (!op->handler) return;
      h.swap(op->handler);
      conn.swap(op->conn);
      ctx_done = std::move(op->ctx_done);
      work = std::move(op->work);
    }
    ctx_done.Reset();
    if (!from_slot && op->slot.is_connected()) op->slot.clear();
    if (!cause && err != 0) cause = base::Error::New(base::ErrnoText(err));
    if (cause) {
      if (conn) conn->Abort(ECANCELED);
      conn.reset();
      auto e = base::Errorf("connect tcp {}: {}", op->target, cause);
      asio::post(op->ex, asio::consign(asio::append(std::move(*h), e, TcpStream(op->ex)), std::move(work)));
      return;
    }
    asio::post(op->ex, asio::consign(asio::append(std::move(*h), base::Error(), TcpStream(op->ex, conn)), std::move(work)));
  }
};

}  // namespace

void Net::StartDial(asio::any_io_executor ex, base::Context ctx, const asio::ip::address& addr,
                    std::uint16_t port, DialHandler handler) {
  auto op = std::make_shared<DialOp>();
  op->slot = asio::get_associated_cancellation_slot(handler);
  op->handler.emplace(std::move(handler));
  op->ex = ex;
  op->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  op->target = HostPort(addr, port);
  if (auto e = ctx.Err()) {
    DialOp::Finish(op, 0, e, false);
    return;
  }
  std::weak_ptr<DialOp> weak = op;
  // Every way the dial can end is armed before the attempt starts, so that none of them can race
  // with its own set-up; Finish copes with an attempt that never started.
  if (op->slot.is_connected()) {
    op->slot.assign([weak](asio::cancellation_type) {
      if (auto o = weak.lock()) {
        DialOp::Finish(o, 0, base::Error::New("operation was canceled"), true);
      }
    });
  }
  auto ctx_done = ctx.OnDone([weak, ctx] {
    if (auto o = weak.lock()) DialOp::Finish(o, 0, ctx.Err(), false);
  });
  int err = 0;
  {
    // Finish may run on another thread as soon as Connect has sent the SYN: it must find `conn`.
    std::lock_guard lock(op->mu);
    if (!op->handler) return;  // already ended (cancelled); `ctx_done` unregisters
    op->ctx_done = std::move(ctx_done);
    // `done` runs under lwIP's core lock: hand the outcome to the executor. It holds the
    // operation alive until the connection attempt ends one way or the other.
    op->conn = lwip::TcpConn::Connect(
        stack_, ToIpAddr(addr), port,
        [op](int e) { asio::post(op->ex, [op, e] { DialOp::Finish(op, e, {}, false); }); }, &err);
  }
  if (err != 0) DialOp::Finish(op, err, {}, false);
}

base::Result<TcpListener> Net::ListenTCPAddrPort(asio::any_io_executor ex,
                                                 const asio::ip::address& addr,
                                                 std::uint16_t port) {
  int err = 0;
  auto acceptor = lwip::TcpAcceptor::Listen(stack_, ToIpAddr(addr), port, 128, &err);
  if (!acceptor) {
    return base::Errorf("listen tcp {}: {}", HostPort(addr, port), base::ErrnoText(err));
  }
  return TcpListener(std::move(ex), std::move(acceptor));
}

}  // namespace velmor::netstack
