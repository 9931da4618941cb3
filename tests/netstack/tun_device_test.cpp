// The TUN device's contract with the WireGuard engine, and TCP inside the stack (local delivery).
// lwIP exists once per process: each test opens and closes its own device.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "netstack/netstack.h"
#include "io_fixture.h"
#include "packets.h"

namespace velmor::netstack {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using testing::EchoReplyId4;
using testing::EchoRequest4;
using testing::IoThreads;

// Exercises the user-space network stack from both of its sides. On the device side, raw IP
// packets are written in and the stack's output is read back; on the Net side, TCP is dialled and
// accepted through Asio. MustCreate opens the pair and throws on failure, which keeps set-up
// errors apart from the behaviour under test. Both halves share one stack, so closing the device
// also ends pending dials and live connections. A test must release its device before another can
// be created.
NetTUN MustCreate(std::vector<asio::ip::address> addrs, int mtu = 1280) {
  auto r = CreateNetTUN(addrs, mtu);
  if (!r.ok()) throw std::runtime_error(r.error().Message());
  return std::move(r.value());
}

// Blocks until the stack sends a packet, so call it only when one is due. The device writes the
// packet at `offset`, and sizes[0] holds its length without that gap, which is why the copy runs
// from offset to offset + sizes[0]. The 2000 bytes of room exceed the MTUs used here.
std::vector<std::uint8_t> ReadPacket(wireguard::TunDevice& dev, std::size_t offset = 0) {
  std::vector<std::uint8_t> buf(offset + 2000);
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1] = {0};
  auto n = dev.Read(bufs, sizes, offset);
  if (!n.ok() || *n != 1) throw std::runtime_error("read failed");
  return {buf.begin() + static_cast<long>(offset), buf.begin() + static_cast<long>(offset + sizes[0])};
}

TEST(TunDevice, FixedAnswersAndUpEventFirst) {
  auto tun = MustCreate({make_address("10.1.0.2")}, 1400);
  auto& dev = *tun.device;
  EXPECT_EQ(dev.Name().value(), "go");
  EXPECT_EQ(dev.BatchSize(), 1);
  EXPECT_EQ(dev.MTU().value(), 1400);
  EXPECT_EQ(tun.net->MTU(), 1400);
  EXPECT_EQ(dev.File(), -1);
  // The up event is already queued when the device is created, so this call does not need any
  // traffic first.
  EXPECT_EQ(dev.NextEvent(), wireguard::TunEvent::kUp);
  EXPECT_TRUE(dev.Close().ok());
  // A second Close must succeed as well, so that owners need not track whether the device is
  // already closed.
  EXPECT_TRUE(dev.Close().ok());
  EXPECT_EQ(dev.NextEvent(), std::nullopt);  // closed and drained
}

// Each case must fail with the exact message, and must also give back the stack it may have
// claimed before failing.
TEST(TunDevice, SetUpFailuresLeaveNothingOpen) {
  struct Case {
    std::vector<asio::ip::address> addrs;
    std::string message;
  };
  // Default-constructed addresses are the unspecified ones, and they are reported as invalid. The
  // later cases put a good address first, so the failure comes after part of the set-up could have
  // been done.
  const Case cases[] = {
      {{asio::ip::address()}, "netstack: 本机地址 invalid IP 无效"},
      {{make_address("10.1.0.2"), asio::ip::address_v6()}, "netstack: 本机地址 invalid IP 无效"},
      {{make_address("10.1.0.2"), make_address("10.1.0.3")},
       "netstack: AddProtocolAddress(10.1.0.3): only one IPv4 address per interface"},
      {{make_address("fd00::2"), make_address("fd00::2")},
       "netstack: AddProtocolAddress(fd00::2): duplicate address"},
  };
  for (const auto& c : cases) {
    auto r = CreateNetTUN(c.addrs, 1280);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    // The failed attempt released the process's only stack: a new one can be made at once.
    auto again = CreateNetTUN(std::vector{make_address("10.1.0.2")}, 1280);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // The stack has to be free again before the next case, which would otherwise fail for the
    // wrong reason.
    again->device->Close();
  }
}

TEST(TunDevice, OneStackPerProcess) {
  // `first` has to stay in scope during the second attempt, because it is what occupies the stack.
  auto first = MustCreate({make_address("10.1.0.2")});
  auto second = CreateNetTUN(std::vector{make_address("10.2.0.2")}, 1280);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "netstack: CreateNIC: a network stack is already open in this process");
}

// Packets ahead of the bad one are still delivered although Write returns an error instead of a
// count. The echo identifiers 1 to 4 show which packets got through.
TEST(TunDevice, WriteBatchStopsAtUnknownVersion) {
  auto tun = MustCreate({make_address("10.1.0.2")});
  auto& dev = *tun.device;
  const std::array<std::uint8_t, 4> peer{10, 1, 0, 9}, self{10, 1, 0, 2};
  constexpr std::size_t kOffset = 16;  // the engine's header room in front of each packet
  auto framed = [&](std::vector<std::uint8_t> p) {
    // The filler's high nibble is 0xE, not an IP version the stack accepts, so reading the header
    // from the wrong offset would make the good packets fail too.
    p.insert(p.begin(), kOffset, 0xEE);
    return p;
  };
  auto first = framed(EchoRequest4(peer, self, 1));
  // Just header room with no packet behind it. It must be passed over without stopping the batch,
  // since the error checked below belongs to the packet after it.
  std::vector<std::uint8_t> empty(kOffset, 0xEE);
  auto bad = framed(EchoRequest4(peer, self, 2));
  bad[kOffset] = 0x55;  // version nibble 5
  auto after_bad = framed(EchoRequest4(peer, self, 3));
  std::span<const std::uint8_t> batch[] = {first, empty, bad, after_bad};

  auto n = dev.Write(batch, kOffset);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrAddressFamilyNotSupported));
  EXPECT_EQ(n.error().Message(), "address family not supported by protocol");

  auto later = framed(EchoRequest4(peer, self, 4));
  std::span<const std::uint8_t> one[] = {later};
  ASSERT_EQ(dev.Write(one, kOffset).value(), 1);
  // The reply to the first packet, then the one to `later`: nothing after the bad packet.
  EXPECT_EQ(EchoReplyId4(ReadPacket(dev, 8)), 1);
  // Had the packet after the bad one been handled, its identifier 3 would come out here before 4.
  EXPECT_EQ(EchoReplyId4(ReadPacket(dev, 8)), 4);
}

TEST(TunDevice, CloseReleasesReadAndFailsLaterCalls) {
  auto tun = MustCreate({make_address("10.1.0.2")});
  auto& dev = *tun.device;
  // Read runs on its own thread because it blocks while the stack has nothing to send.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(2000);
    std::span<std::uint8_t> bufs[1] = {buf};
    std::size_t sizes[1] = {0};
    return dev.Read(bufs, sizes, 0);
  });
  // The timeout shows that Read is still waiting, so the error it returns later comes from Close
  // and not from an empty queue.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(dev.Close().ok());
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(wireguard::ErrTunClosed));

  // A well-formed packet for the stack's own address leaves the closed device as the reason for
  // the failure.
  auto pkt = EchoRequest4({10, 1, 0, 9}, {10, 1, 0, 2}, 1);
  std::span<const std::uint8_t> one[] = {pkt};
  auto w = dev.Write(one, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(wireguard::ErrTunClosed));
}

TEST(TunDevice, DefaultRoutesFollowAddressFamilies) {
  IoThreads io;
  auto dial = [&](Net& net, const char* addr) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    // The promise is shared with the handler because dial returns while the connection attempt may
    // still be running.
    auto done = std::make_shared<std::promise<base::Error>>();
    net.DialContextTCPAddrPort(io.executor(), ctx, make_address(addr), 80,
                               [done](base::Error e, TcpStream) { done->set_value(e); });
    return done->get_future();
  };
  {
    auto tun = MustCreate({make_address("10.1.0.2")});
    // No IPv6 route: fails at once. IPv4 goes out of the device as a SYN.
    auto v6 = dial(*tun.net, "fd00::9").get();
    EXPECT_EQ(v6.Message(), "connect tcp [fd00::9]:80: network is unreachable");
    auto v4 = dial(*tun.net, "10.1.0.9");
    auto syn = ReadPacket(*tun.device);
    EXPECT_EQ(syn[0] >> 4, 4);
    EXPECT_EQ(syn[9], 6);  // TCP
    // Nobody answers the SYN, so closing the device is what ends the dial. Waiting on the future
    // first would hold the test until the five-second deadline.
    tun.device->Close();
    EXPECT_FALSE(v4.get().ok());
  }
  {
    // The previous device was closed in its own scope, which frees the stack for this one. The
    // added IPv6 address is what makes the same destination reachable.
    auto tun = MustCreate({make_address("10.1.0.2"), make_address("fd00::2")});
    auto v6 = dial(*tun.net, "fd00::9");
    auto syn = ReadPacket(*tun.device);
    EXPECT_EQ(syn[0] >> 4, 6);
    EXPECT_EQ(syn[6], 6);  // next header TCP
    tun.device->Close();
    EXPECT_FALSE(v6.get().ok());
  }
}

TEST(TunDevice, DialWithoutAnswerEndsAtTheCallersDeadline) {
  IoThreads io;
  auto tun = MustCreate({make_address("10.1.0.2")});
  // Nobody reads the device: the SYNs go nowhere, as with no WireGuard peer for the address.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  // The clock starts after the context, so the measured time can fall slightly short of 300 ms.
  // The check below therefore accepts 290.
  auto start = std::chrono::steady_clock::now();
  std::promise<base::Error> done;
  tun.net->DialContextTCPAddrPort(io.executor(), ctx, make_address("10.1.0.77"), 7690,
                                  [&](base::Error e, TcpStream) { done.set_value(e); });
  auto fut = done.get_future();
  // The ten-second wait turns a dial that ignores its deadline into a test failure rather than a
  // hang.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto err = fut.get();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The message carries the address in front, yet Is must still recognise the underlying deadline
  // error.
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(), "connect tcp 10.1.0.77:7690: context deadline exceeded");
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));

  // Cancelling the context ends a dial just the same.
  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::promise<base::Error> done2;
  tun.net->DialContextTCPAddrPort(io.executor(), cancel, make_address("10.1.0.78"), 7690,
                                  [&](base::Error e, TcpStream) { done2.set_value(e); });
  cancel.Cancel();
  EXPECT_TRUE(done2.get_future().get().Is(base::ErrCanceled));
  tun.device->Close();
}

// TCP between a listener and a dialler on the stack's own address never leaves the stack.
TEST(LocalTcp, EchoHalfCloseAndAbortOnDeviceClose) {
  // Declared before the device and the listener so that it is destroyed after them, while they may
  // still use its executor.
  IoThreads io;
  auto tun = MustCreate({make_address("10.1.0.2")});
  // Port 0 lets the stack pick a free port, which is then read from the listener for the dial.
  auto listener = tun.net->ListenTCPAddrPort(io.executor(), make_address("10.1.0.2"), 0);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  auto port = listener->local_endpoint().port();
  ASSERT_NE(port, 0);

  auto result = io.Run([&]() -> asio::awaitable<std::string> {
    using asio::as_tuple;
    using asio::use_awaitable;
    using namespace asio::experimental::awaitable_operators;
    auto [derr, client] = co_await tun.net->DialContextTCPAddrPort(
        io.executor(), base::Context::Background(), make_address("10.1.0.2"), port, use_awaitable);
    if (derr) co_return "dial: " + derr.Message();
    // The dial has already completed by now, so the listener must have held the connection until
    // this accept.
    auto server = co_await listener->async_accept(use_awaitable);
    if (client.remote_endpoint() != server.local_endpoint()) co_return "endpoints differ";

    std::string big(2'000'000, 'x');
    // The repeating alphabet exposes lost or reordered data that a constant fill would hide behind
    // an equal length.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Several times what both ends buffer: the writer can only finish while the reader reads.
    auto writer = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(client, asio::buffer(big), use_awaitable);
      boost::system::error_code ec;
      // Ending the send direction gives the server its end of file. Without it the reader, which
      // has no length to stop at, would wait forever.
      client.shutdown(asio::socket_base::shutdown_send, ec);
    };
    std::string got;
    auto reader = [&]() -> asio::awaitable<boost::system::error_code> {
      // as_tuple returns the error as a value. That matters because reading to the end of the
      // stream finishes with eof, which would otherwise be thrown.
      auto [e, n] = co_await asio::async_read(server, asio::dynamic_buffer(got), as_tuple(use_awaitable));
      co_return e;
    };
    // Both coroutines run at the same time and both must finish. The writer yields nothing, so the
    // combined result is the reader's error code.
    auto rec = co_await (writer() && reader());
    if (rec != asio::error::eof) co_return "server read: " + rec.message();
    if (got != big) co_return "data differs";
    // Half-closed: the other direction still works.
    co_await asio::async_write(server, asio::buffer("reply", 5), use_awaitable);
    // Closing ends the reply stream, which lets the client's read finish. Getting eof there,
    // rather than a reset, shows that the close was orderly.
    server.close();
    std::string reply;
    auto [cec, m] = co_await asio::async_read(client, asio::dynamic_buffer(reply), as_tuple(use_awaitable));
    if (cec != asio::error::eof || reply != "reply") co_return "client read: " + cec.message();
    co_return "ok";
  });
  EXPECT_EQ(result, "ok");
  tun.device->Close();
}

// A writer whose peer does not read fills the buffers on both ends and then waits: nothing grows
// without bound. Reading again lets everything through.
TEST(LocalTcp, WriterStallsWhileNobodyReads) {
  IoThreads io;
  auto tun = MustCreate({make_address("10.1.0.2")});
  auto listener = tun.net->ListenTCPAddrPort(io.executor(), make_address("10.1.0.2"), 7001);
  ASSERT_TRUE(listener.ok());
  struct Outcome {
    std::size_t written = 0, read = 0;
    bool stalled = false;
  };
  auto out = io.Run([&]() -> asio::awaitable<Outcome> {
    using asio::as_tuple;
    using asio::use_awaitable;
    using namespace asio::experimental::awaitable_operators;
    auto [derr, client] = co_await tun.net->DialContextTCPAddrPort(
        io.executor(), base::Context::Background(), make_address("10.1.0.2"), 7001, use_awaitable);
    if (derr) throw std::runtime_error(derr.Message());
    auto server = co_await listener->async_accept(use_awaitable);
    Outcome o;
    std::vector<char> chunk(64 * 1024, 'x');
    // The 64 MiB cap ends the loop if the writer is never held back; `stalled` then stays false
    // and the test fails.
    while (o.written < 64 * 1024 * 1024) {
      asio::steady_timer t(io.executor(), std::chrono::milliseconds(300));
      // Whichever operation finishes first wins and the other is cancelled. Index 1 means that one
      // write waited the full 300 ms without taking any data.
      auto r = co_await (client.async_write_some(asio::buffer(chunk), as_tuple(use_awaitable)) ||
                         t.async_wait(as_tuple(use_awaitable)));
      if (r.index() == 1) {
        o.stalled = true;
        break;
      }
      auto [ec, n] = std::get<0>(r);
      if (ec) throw std::runtime_error(ec.message());
      // A write may accept less than the 64 KiB chunk, so the count it reports is added. A write
      // cancelled by the timer is not counted, so it must not have queued anything.
      o.written += n;
    }
    // The client closes before the server reads at all. The buffered bytes must still arrive,
    // followed by the end of stream that stops the loop below.
    client.close();
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      // Any error ends the loop, including a reset. Data lost that way shows up when the read and
      // written totals are compared.
      if (ec) break;
      o.read += n;
    }
    co_return o;
  });
  EXPECT_TRUE(out.stalled);
  EXPECT_GT(out.written, 64u * 1024);     // at least a window's worth went in
  // but the buffers stay bounded: a 10 MiB window and send buffer, and 256 KiB beside each
  EXPECT_LT(out.written, 24u * 1024 * 1024);
  // Equal totals show that neither the stall nor the early close dropped or repeated bytes.
  EXPECT_EQ(out.read, out.written);
  tun.device->Close();
}

TEST(LocalTcp, CancelAndDeviceCloseEndPendingOperations) {
  IoThreads io;
  auto tun = MustCreate({make_address("10.1.0.2")});
  // Listening on the unspecified IPv4 address must also accept connections made to 10.1.0.2.
  auto listener = tun.net->ListenTCPAddrPort(io.executor(), asio::ip::address_v4(), 7000);
  ASSERT_TRUE(listener.ok());
  auto result = io.Run([&]() -> asio::awaitable<std::string> {
    using asio::as_tuple;
    using asio::use_awaitable;
    auto [derr, client] = co_await tun.net->DialContextTCPAddrPort(
        io.executor(), base::Context::Background(), make_address("10.1.0.2"), 7000, use_awaitable);
    if (derr) co_return derr.Message();
    auto server = co_await listener->async_accept(use_awaitable);
    char byte;
    asio::steady_timer t(io.executor(), std::chrono::milliseconds(50));
    // Neither side sends data, so the read below stays pending until this timer cancels it. The 50
    // ms delay gives the read time to start.
    t.async_wait([&](auto) { client.cancel(); });
    auto [ec1, n1] = co_await client.async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
    if (ec1 != asio::error::operation_aborted) co_return "cancel: " + ec1.message();
    // The device going away aborts live connections.
    t.expires_after(std::chrono::milliseconds(50));
    // The timer can be reused because its first wait has already fired. Close runs from the
    // handler while the coroutine is suspended in the server's read.
    t.async_wait([&](auto) { tun.device->Close(); });
    auto [ec2, n2] = co_await server.async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
    // A vanished device must be distinguishable from a local cancel, which gives
    // operation_aborted, and from a peer's normal close, which gives eof.
    if (ec2 != asio::error::connection_aborted) co_return "device close: " + ec2.message();
    co_return "ok";
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace velmor::netstack
