// A plain C++ face of the lwIP stack. Only lwip_stack.cpp and lwip_tcp.cpp include lwIP's own
// headers: glibc's <netinet/tcp.h> (pulled in by Asio) redefines lwIP's TCP_MSS, so no translation
// unit may see both.
//
// lwIP runs on its own tcpip thread and allows one stack per process (a second tcpip_init aborts).
// This layer starts that thread once and lets one `Stack` (one network interface) exist at a time;
// a test that needs two stacks at once needs two processes. Every call below takes lwIP's core lock
// itself, holds it only for the lwIP call, and never waits for the network: operations that cannot
// finish at once return EAGAIN and remember a `Waker`, which lwIP calls (under the core lock, so it
// must only post work elsewhere) when it is worth trying again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmor::netstack::lwip {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // 4 bytes used for IPv4

  std::string String() const;
};

// Called under the core lock whenever lwIP sends a packet out of the interface, with the packet's
// bytes in one or more pieces (valid only during the call). Must not block. Returns false when the
// interface's queue is full: TCP then keeps the segment and sends it after Kick.
using OutputFn = std::function<bool(std::span<const std::span<const std::uint8_t>> packet)>;
// One-shot readiness notification, called under the core lock. Must not block or call back in.
using Waker = std::function<void()>;

class TcpConn;
class TcpAcceptor;

// The live TCP parameters of a connection, as lwIP holds them.
struct TcpInfo {
  int mss = 0;
  std::uint32_t srtt_ms = 0;  // smoothed round-trip time
  std::uint32_t rto_ms = 0;   // the retransmission timeout now in force
  std::uint32_t rtt_deviation_ms = 0;  // the timeout's margin over srtt (RFC 6298's 4 x RTTVAR)
  int rcv_scale = 0, snd_scale = 0;  // window scale shifts, ours and the peer's (0 when unused)
  bool sack = false;                 // the peer accepted selective acknowledgements
  std::size_t rcv_wnd = 0, snd_wnd = 0, snd_buf = 0;
  std::size_t cwnd = 0, ssthresh = 0;  // congestion window and slow-start threshold
};

// Ticks of lwIP's slow TCP timer so far, and its period: retransmission timeouts count in these.
std::uint32_t TcpTimerTicks();
int TcpTimerIntervalMs();

// The stack's single network interface with its addresses and routes.
class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Creates the interface (point to point, no link-layer address) with the given MTU. Fails when
  // another Stack is open in this process. The error is a bare reason ("..."), without prefix.
  static std::shared_ptr<Stack> Create(int mtu, OutputFn output, std::string* error);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Adds a local address with a host prefix (/32 or /128). Empty string on success.
  std::string AddAddress(const IpAddr& addr);
  // Routes all destinations of one family out of the interface.
  void AddDefaultRoute(bool v6);
  bool HasRoute(bool v6) const;

  // Hands incoming IP packets to the stack (each must start with version 4 or 6).
  void Inject(std::span<const std::span<const std::uint8_t>> packets);
  // The interface's queue has room again after OutputFn refused a packet: connections that met
  // the full queue send now (as a network card's transmit-done interrupt would make them).
  void Kick();

  // Removes the interface and aborts every connection and listener; later calls fail. Idempotent.
  void Close();
  bool closed() const;

  int mtu() const { return mtu_; }

  struct Impl;

 private:
  friend class TcpConn;
  friend class TcpAcceptor;
  explicit Stack(int mtu);
  int mtu_;
  std::unique_ptr<Impl> impl_;
};

// Result of a non-blocking operation: bytes moved, or an errno value (EAGAIN: waker armed).
struct IoResult {
  std::size_t n = 0;
  int err = 0;
  bool eof = false;  // orderly end of the peer's stream (reads only)
};

// One TCP connection. Owned by shared_ptr; lwIP holds only a raw pointer that is cleared under
// the core lock before the object can go away.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Starts a connection; `done(err)` runs once under the core lock (0 when established).
  static std::shared_ptr<TcpConn> Connect(const std::shared_ptr<Stack>& stack, const IpAddr& addr,
                                          std::uint16_t port, std::function<void(int)> done,
                                          int* err);

  IoResult TryRead(std::span<std::uint8_t> dst, Waker waker);
  IoResult TryWrite(std::span<const std::span<const std::uint8_t>> src, Waker waker);
  // Drops a pending waker (the operation was cancelled).
  void ClearReadWaker();
  void ClearWriteWaker();

  // Sends FIN after the queued data; reads go on.
  int ShutdownSend();
  // Stops reading: later reads return EOF.
  void ShutdownReceive();
  // Graceful close, like close(2): FIN, or RST when unread data is left. Idempotent.
  void Close();
  // Sends RST and drops queued data (close with zero linger). Idempotent.
  void Reset();
  // Fails the connection with `err` (ECANCELED, ETIMEDOUT, ...) by resetting it; wakes all waiters.
  void Abort(int err);

  bool Local(IpAddr* addr, std::uint16_t* port) const;
  bool Remote(IpAddr* addr, std::uint16_t* port) const;
  // The live TCP parameters that bound throughput (MSS, windows, send buffer), for benchmarks.
  std::string Describe() const;
  TcpInfo Info() const;

  struct Impl;
  explicit TcpConn(std::shared_ptr<Stack> stack);
  Impl& impl() { return *impl_; }

 private:
  friend class TcpAcceptor;
  friend class Stack;
  std::shared_ptr<Stack> stack_;
  std::unique_ptr<Impl> impl_;
};

class TcpAcceptor {
 public:
  // Listens on addr (any address when unspecified) and port (0: the stack chooses). `backlog`
  // established connections wait for Accept; further ones are reset.
  static std::shared_ptr<TcpAcceptor> Listen(const std::shared_ptr<Stack>& stack,
                                             const IpAddr& addr, std::uint16_t port, int backlog,
                                             int* err);
  ~TcpAcceptor();
  TcpAcceptor(const TcpAcceptor&) = delete;
  TcpAcceptor& operator=(const TcpAcceptor&) = delete;

  // An established connection, or nullptr with *err (EAGAIN: waker armed).
  std::shared_ptr<TcpConn> TryAccept(Waker waker, int* err);
  void ClearWaker();
  std::uint16_t port() const;
  IpAddr address() const;
  void Close();

  struct Impl;
  explicit TcpAcceptor(std::shared_ptr<Stack> stack);
  Impl& impl() { return *impl_; }

 private:
  friend class Stack;
  std::shared_ptr<Stack> stack_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::netstack::lwip
