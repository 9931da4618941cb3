// The relay's user-space network stack: a TUN device for the WireGuard engine on one side, TCP
// dial and listen for the rest of the relay on the other.
//
// The stack is lwIP, which exists once per process: one CreateNetTUN device may be open at a time
// (a second one fails until the first is closed). Tests that need two stacks at once use two
// processes.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "netstack/tcp_stream.h"
#include "wireguard/tun.h"

namespace velmor::netstack {

namespace lwip {
class Stack;
}

// Write's answer to a packet that is neither IPv4 nor IPv6 (the platform's EAFNOSUPPORT text).
inline const base::Error ErrAddressFamilyNotSupported =
    base::Error::New("address family not supported by protocol");

// Packets the stack may queue for Read before it drops further ones.
inline constexpr std::size_t kOutboundQueuePackets = 1024;

class Net {
 public:
  using DialHandler = boost::asio::any_completion_handler<void(base::Error, TcpStream)>;

  Net(std::shared_ptr<lwip::Stack> stack, int mtu);

  // Opens a TCP connection to addr:port through the stack; `ctx` (and the token's cancellation
  // slot) bounds the set-up. Completes with (error, stream); the stream runs on `ex`.
  template <class Token>
  auto DialContextTCPAddrPort(boost::asio::any_io_executor ex, const base::Context& ctx,
                              const boost::asio::ip::address& addr, std::uint16_t port,
                              Token&& token) {
    return boost::asio::async_initiate<Token, void(base::Error, TcpStream)>(
        [this](auto handler, boost::asio::any_io_executor e, base::Context c,
               boost::asio::ip::address a, std::uint16_t p) {
          StartDial(std::move(e), std::move(c), a, p, DialHandler(std::move(handler)));
        },
        token, std::move(ex), ctx, addr, port);
  }

  // Listens through the stack on addr:port (an unspecified address listens on all of the
  // stack's addresses; port 0 lets the stack choose). Accepted streams run on `ex`.
  base::Result<TcpListener> ListenTCPAddrPort(boost::asio::any_io_executor ex,
                                              const boost::asio::ip::address& addr,
                                              std::uint16_t port);

  int MTU() const { return mtu_; }

 private:
  void StartDial(boost::asio::any_io_executor ex, base::Context ctx,
                 const boost::asio::ip::address& addr, std::uint16_t port, DialHandler handler);

  std::shared_ptr<lwip::Stack> stack_;
  int mtu_;
};

struct NetTUN {
  std::unique_ptr<wireguard::TunDevice> device;
  std::shared_ptr<Net> net;
};

// Builds the stack with one interface holding `addresses` (each with a host prefix) and a default
// route for each family present, and returns its TUN device (its up event already queued) and Net.
base::Result<NetTUN> CreateNetTUN(std::span<const boost::asio::ip::address> addresses, int mtu);

}  // namespace velmor::netstack
