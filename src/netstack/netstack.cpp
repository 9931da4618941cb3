#include "netstack/netstack.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "netstack/lwip_core.h"
#include "netstack/net_util.h"

namespace velmor::netstack {
namespace asio = boost::asio;

namespace {

// The operating system's text for an errno value, lower-cased like Go's syscall errors.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string HostPort(const asio::ip::address& a, std::uint16_t port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port)
                   : fmt::format("{}:{}", a.to_string(), port);
}

// Packets between the stack and the tunnel reader. The stack side never waits: lwIP calls it with
// its core lock held, and blocking there would stall every connection and the injecting threads.
// When the reader falls 1024 packets behind, further packets are dropped, as a full transmit queue
// drops them, and TCP retransmits.
class Outbound {
 public:
  void Push(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      if (done_ || queue_.size() >= kOutboundQueuePackets) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(packet));
    }
    cv_.notify_one();
  }

  // Waits for a packet; nullopt once closed.
  std::optional<std::vector<std::uint8_t>> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
    if (done_) return std::nullopt;
    auto p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      queue_.clear();
    }
    cv_.notify_all();
  }

  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool done_ = false;
  std::uint64_t dropped_ = 0;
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
    auto packet = outbound_->Pop();
    if (!packet) return wireguard::ErrTunClosed;
    if (bufs.empty() || sizes.empty()) return 0;
    auto room = bufs[0].size() > offset ? bufs[0].size() - offset : 0;
    std::size_t n = std::min(room, packet->size());
    std::memcpy(bufs[0].data() + offset, packet->data(), n);
    sizes[0] = n;
    return 1;
  }

  base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs,
                          std::size_t offset) override {
    if (closed_.load()) return wireguard::ErrTunClosed;
    std::vector<std::span<const std::uint8_t>> packets;
    packets.reserve(bufs.size());
    base::Error failure;
    for (const auto& b : bufs) {
      if (b.size() <= offset) continue;  // empty: skipped
      auto pkt = b.subspan(offset);
      int version = pkt[0] >> 4;
      if (version != 4 && version != 6) {
        failure = ErrAddressFamilyNotSupported;
        break;  // the packets before this one stay injected
      }
      packets.push_back(pkt);
    }
    stack_->Inject(packets);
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
      mtu, [outbound](std::vector<std::uint8_t> p) { outbound->Push(std::move(p)); }, &why);
  if (!stack) return base::Errorf("netstack: CreateNIC: {}", why);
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
    {
      std::lock_guard lock(op->mu);
      if (!op->handler) return;
      h.swap(op->handler);
      conn.swap(op->conn);
    }
    op->ctx_done.Reset();
    if (!from_slot && op->slot.is_connected()) op->slot.clear();
    if (!cause && err != 0) cause = base::Error::New(ErrnoText(err));
    if (cause) {
      if (conn) conn->Abort(ECANCELED);
      conn.reset();
      auto e = base::Errorf("connect tcp {}: {}", op->target, cause);
      asio::post(op->ex, asio::append(std::move(*h), e, TcpStream(op->ex)));
      return;
    }
    asio::post(op->ex, asio::append(std::move(*h), base::Error(), TcpStream(op->ex, conn)));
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
  int err = 0;
  // `done` runs under lwIP's core lock: hand the outcome to the executor. It holds the operation
  // alive until the connection attempt ends one way or the other.
  {
    // Finish may run on another thread as soon as Connect has sent the SYN: it must find `conn`.
    std::lock_guard lock(op->mu);
    op->conn = lwip::TcpConn::Connect(
        stack_, ToIpAddr(addr), port,
        [op](int e) { asio::post(op->ex, [op, e] { DialOp::Finish(op, e, {}, false); }); }, &err);
  }
  if (err != 0) {
    DialOp::Finish(op, err, {}, false);
    return;
  }
  op->ctx_done = ctx.OnDone([weak, ctx] {
    if (auto o = weak.lock()) DialOp::Finish(o, 0, ctx.Err(), false);
  });
  if (op->slot.is_connected()) {
    op->slot.assign([weak](asio::cancellation_type) {
      if (auto o = weak.lock()) {
        DialOp::Finish(o, 0, base::Error::New("operation was canceled"), true);
      }
    });
  }
}

base::Result<TcpListener> Net::ListenTCPAddrPort(asio::any_io_executor ex,
                                                 const asio::ip::address& addr,
                                                 std::uint16_t port) {
  int err = 0;
  auto acceptor = lwip::TcpAcceptor::Listen(stack_, ToIpAddr(addr), port, 128, &err);
  if (!acceptor) {
    return base::Errorf("listen tcp {}: {}", HostPort(addr, port), ErrnoText(err));
  }
  return TcpListener(std::move(ex), std::move(acceptor));
}

}  // namespace velmor::netstack
