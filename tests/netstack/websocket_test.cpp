// Beast's WebSocket stream runs unchanged over TcpStream (the relay's device leg does this).
// Both ends live on the stack's own address, so the test needs no TUN peer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "io_fixture.h"
#include "netstack/netstack.h"

namespace velmor::netstack {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;

// Each side reports through its returned string, because ASSERT_* expands to a plain return, which
// a coroutine may not contain.
TEST(WebSocketOverTcpStream, MessagesBothWaysAndCloseHandshake) {
  testing::IoThreads io(1);  // Beast's stream wants one thread (or a strand)
  auto tun = CreateNetTUN(std::vector{asio::ip::make_address("10.5.0.2")}, 1280);
  ASSERT_TRUE(tun.ok()) << tun.error().Message();
  // Listens before either coroutine starts, so the client's dial cannot arrive ahead of the
  // listener.
  auto listener = tun->net->ListenTCPAddrPort(io.executor(), asio::ip::make_address("10.5.0.2"), 7690);
  ASSERT_TRUE(listener.ok());

  std::string big(1 << 20, '\0');
  // The pattern repeats every 251 bytes (index 2 gives 262 % 251 = 11), so losing or swapping
  // blocks of a power-of-two size changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);

  auto server = [&]() -> asio::awaitable<std::string> {
    websocket::stream<TcpStream> ws(co_await listener->async_accept(use_awaitable));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::sec_websocket_protocol, "kalto-devterm.v1");
    }));
    co_await ws.async_accept(use_awaitable);
    boost::beast::flat_buffer buf;
    for (;;) {  // echo until the client closes
      // as_tuple turns the client's close into an error code to branch on instead of an exception.
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(use_awaitable));
      if (ec == websocket::error::closed) co_return std::string(ws.reason().reason.c_str());
      if (ec) co_return "server: " + ec.message();
      // Replies with the same message type, text or binary, as the one just read.
      ws.binary(ws.got_binary());
      co_await ws.async_write(buf.data(), use_awaitable);
      // async_read appends to the buffer, so without this the second echo would still begin with
      // "hello".
      buf.consume(buf.size());
    }
  };
  auto client = [&]() -> asio::awaitable<std::string> {
    auto [err, s] = co_await tun->net->DialContextTCPAddrPort(
        io.executor(), base::Context::Background(), asio::ip::make_address("10.5.0.2"), 7690,
        use_awaitable);
    if (err) co_return err.Message();
    websocket::stream<TcpStream> ws(std::move(s));
    websocket::response_type res;
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(boost::beast::http::field::sec_websocket_protocol, "kalto-devterm.v1");
    }));
    co_await ws.async_handshake(res, "10.5.0.2:7690", "/", use_awaitable);
    if (res[boost::beast::http::field::sec_websocket_protocol] != "kalto-devterm.v1") {
      co_return "no subprotocol";
    }
    // The empty message must come back as a message of its own, and the 1 MiB one spans many
    // packets at an MTU of 1280.
    for (const std::string& msg : {std::string("hello"), std::string(), big}) {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(msg), use_awaitable);
      boost::beast::flat_buffer buf;
      co_await ws.async_read(buf, use_awaitable);
      if (boost::beast::buffers_to_string(buf.data()) != msg) co_return "echo differs";
    }
    // Completes only after the server's answering close frame, which Beast sends from inside the
    // server's pending async_read.
    co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                            use_awaitable);
    co_return "ok";
  };

  auto server_done = asio::co_spawn(io.executor(), server(), asio::use_future);
  EXPECT_EQ(io.Run(client), "ok");
  // The reason given to async_close has crossed the stream and come back as the server coroutine's
  // result.
  EXPECT_EQ(server_done.get(), "bye");
  tun->device->Close();
}

}  // namespace
}  // namespace velmor::netstack
