/*
 * Exercises a real Server over loopback TCP or a unix socket, with a blocking client on the test's
 * thread. Start listens, spawns Serve on io_ and runs io_ on a second thread; Handle then picks
 * its behaviour from the request target. RoundTrip sends raw bytes and returns what came back, so
 * the tests judge the exact wire text and whether the connection was closed. Start must come
 * before any request, and TearDown stops the loop and joins its thread before the members go away.
 */
#include "httpx/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "httpx/metrics_handler.h"

namespace velmor::httpx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A server on loopback driven by its own io_context thread; requests to /slow?ms=N answer after N ms,
// /upgrade takes the connection over and keeps it open.
class ServerFixture : public ::testing::Test {
 protected:
  // Serve is spawned before the thread enters run(), so the loop has work from the start and does
  // not return at once. Port 0 lets the system choose a free port, which Port() reads back.
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(io_.get_executor(), [this](Exchange& ex) { return Handle(ex); }, opts);
    ASSERT_FALSE(server_->ListenTCP("127.0.0.1:0"));
    serve_result_ = asio::co_spawn(io_, server_->Serve(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join must come before the fixture's members are destroyed, since the loop thread uses
  // them. Stopping io_ abandons handlers that are still suspended, such as the 3 s upgraded
  // session, so the join does not wait for them. The checks allow for a test that failed before
  // the server or thread existed.
  void TearDown() override {
    if (server_) server_->Close();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::awaitable<void> Handle(Exchange& ex) {
    std::string target(ex.request().target());
    if (target.rfind("/slow", 0) == 0) {
      // "/slow?ms=" is 9 characters long, so "/slow?ms=300" leaves "300". After the wait this
      // branch falls through to the plain greeting at the end.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(target.substr(9))));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (target.rfind("/stream", 0) == 0) {
      // "ab", an empty piece, "cd"; /stream-len announces the length.
      ResponseHeader head;
      head.result(http::status::ok);
      if (target == "/stream-len") head.set(http::field::content_length, "4");
      // Lives in this coroutine's frame, which stays in place until RespondStream has finished
      // reading from it.
      Pieces body;
      co_await ex.RespondStream(std::move(head), body);
      co_return;
    }
    if (target == "/wait") {
      // Waits (at most 5 s) for the client to go away.
      auto exec = co_await asio::this_coro::executor;
      // Shared with the callback below, because a cancel already posted may run after this
      // coroutine has ended.
      auto timer = std::make_shared<asio::steady_timer>(exec, 5s);
      // The cancel is posted to the executor, so the timer is touched there whichever thread
      // reports that the context is done.
      auto reg = ex.Context().OnDone([timer, exec] { asio::post(exec, [timer] { timer->cancel(); }); });
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // True only if the context ended and the timer was cancelled; running the full 5 s leaves ec
      // clear and gives false. A promise takes one value, so a test may request /wait once.
      client_left_.set_value(ex.Context().Done() && ec == asio::error::operation_aborted);
      co_return;
    }
    if (target == "/upgrade") {
      boost::beast::flat_buffer rest;
      // Kept in the fixture, so the connection stays open independently of this handler's frame.
      upgraded_ = std::make_shared<Socket>(ex.TakeOver(rest));
      std::string line = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n";
      co_await asio::async_write(*upgraded_, asio::buffer(line), asio::use_awaitable);
      // Like a WebSocket session, the upgraded connection lives on inside the handler.
      asio::steady_timer session(co_await asio::this_coro::executor, 3s);
      boost::system::error_code ended;
      co_await session.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      co_return;
    }
    if (target.starts_with("/post?limit=")) {
      // "/post?limit=" is 12 characters long, so "/post?limit=16" reads with a limit of 16. An
      // error other than ErrBodyTooLarge gets no answer from this handler.
      auto err = co_await ex.ReadBody(std::stoul(target.substr(12)));
      if (err == ErrBodyTooLarge) {
        co_await ex.Respond(TextResponse(http::status::payload_too_large, "413 Request Entity Too Large"));
      } else if (!err) {
        // Looked up only after the body has been read, when a trailer merged into the request's
        // fields would show up here.
        auto trailer = ex.request().find("X-Trailer");
        std::string text = "body=" + ex.request().body() + " trailer=";
        text += trailer == ex.request().end() ? std::string("none") : std::string(trailer->value());
        co_await ex.Respond(TextResponse(http::status::ok, text));
      }
      co_return;
    }
    if (target == "/refuse") {
      co_await ex.Respond(TextResponse(http::status::unauthorized, "unauthorized"));
      co_return;
    }
    // (Texts are built outside co_await expressions: GCC 12 mishandles temporaries of a
    // conditional inside them.)
    std::string text = "hello " + target;
    // The host is added only when it differs from the "x" that most tests send, so their expected
    // text stays short and a rewritten Host becomes visible.
    if (const std::string host(ex.request()[http::field::host]); host != "x" && !host.empty()) text += " host=" + host;
    co_await ex.Respond(TextResponse(http::status::ok, text));
  }

  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1))); }

  // A blocking client: sends `raw`, returns everything read until the server closes or `limit`
  // passes; `closed` tells which.
  std::string RoundTrip(const std::string& raw, std::chrono::milliseconds limit = 3000ms, bool* closed = nullptr) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), Port()});
    asio::write(s, asio::buffer(raw));
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It bounds
    // each read, not the whole exchange, so every arriving piece starts the wait afresh.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(s.native_handle(), buf, sizeof buf);
      // End of stream or a reset counts as closed; a read that timed out does not. It is set on
      // each pass, so the last read decides.
      if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Blocks the calling thread until the coroutine on io_ finishes, so it must not be called from
  // the loop's own thread, which would then wait for itself.
  base::Error Shutdown(std::chrono::nanoseconds grace) {
    return asio::co_spawn(io_, server_->Shutdown(grace), asio::use_future).get();
  }

  // Hands out views into parts, so the object must outlive the writes. The flag tells whether more
  // follows: the three calls give true, true and false, and the caller must stop at false.
  struct Pieces final : BodySource {
    std::vector<std::string> parts{"ab", "", "cd"};
    std::size_t next = 0;
    asio::awaitable<base::Result<Piece>> Next() override {
      const std::string& p = parts[next++];
      co_return Piece{asio::buffer(p), next < parts.size()};
    }
  };

  std::promise<bool> client_left_;
  // Declared before the server, the thread and the upgraded socket, so it is destroyed after them;
  // the server and the socket both depend on it.
  asio::io_context io_{2};
  std::unique_ptr<Server> server_;
  std::future<base::Error> serve_result_;
  std::thread thread_;
  std::shared_ptr<Socket> upgraded_;
};

TEST_F(ServerFixture, ServesKeepAliveRequestsInTheHouseStyle) {
  Start();
  // Both requests go out in one write, so the second is already waiting while the first is served.
  // Its "Connection: close" ends RoundTrip at the close instead of at the read limit.
  std::string out = RoundTrip("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("hello /a\n"), std::string::npos);
  EXPECT_NE(out.find("hello /b\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(out.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_NE(out.find("Date: "), std::string::npos);
}

// A body over the handler's limit is refused alike whether its length was announced or found
// while reading.
TEST_F(ServerFixture, BodyOverTheLimitIs413HoweverItIsFramed) {
  Start();
  // Both bodies are 17 bytes, one over the limit; the chunk size 11 is hexadecimal for 17.
  for (const std::string request : {
           "POST /post?limit=16 HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n01234567890123456",
           "POST /post?limit=16 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n01234567890123456\r\n0\r\n\r\n"}) {
    const std::string answer = RoundTrip(request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n413 Request Entity Too Large\n")) << answer;
  }
  // The limit itself is allowed: 16 bytes with limit=16 are read and echoed.
  EXPECT_NE(RoundTrip("POST /post?limit=16 HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\nConnection: close\r\n\r\n0123456789012345")
                .find("body=0123456789012345 trailer=none"),
            std::string::npos);
}

// Nothing in a request ends more than that request: heads too big for the parser's field storage
// get 431, malformed framing 400 (never a body taken as the next request), and the server goes on.
TEST_F(ServerFixture, HostileRequestsEndOnlyTheirOwnConnection) {
  Start();
  const std::string big(65534, 'a'), huge(70000, 'b');
  // Has no blank line at its end, so each case can add its own framing fields before closing the
  // header.
  const std::string post = "POST /post?limit=100 HTTP/1.1\r\nHost: x\r\n";
  // The checks after the loop pick cases[3] and cases[4] by position, so a new case belongs after
  // those.
  struct Case {
    std::string request, answer_begins;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: a=" + huge + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 200 "},  // and then the 431, checked below
      {post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " + big + "\r\n\r\n",
       "HTTP/1.1 200 "},
      // Taken as bodiless, its body would be served as the next request.
      {post + "Transfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\na\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked\r\n\r\n1\na\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", "HTTP/1.1 405 "},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    const std::string answer = RoundTrip(c.request);
    EXPECT_TRUE(answer.starts_with(c.answer_begins)) << c.request.substr(0, 120) << "\n" << answer.substr(0, 200);
    // Handle echoes the target, so a body mistaken for a request would show up as "hello
    // /smuggled".
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
  }
  // The loop saw only how the reply begins, which is the 200 for /first; the refusal of the second
  // request follows on the same connection.
  EXPECT_NE(RoundTrip(cases[3].request).find("HTTP/1.1 431 "), std::string::npos);
  // The trailer field was dropped, not taken as a header field.
  EXPECT_NE(RoundTrip(cases[4].request).find("body=a trailer=none"), std::string::npos);
  EXPECT_NE(RoundTrip("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("hello /after"),
            std::string::npos);
}

// An absolute-form target is routed by its path, with its authority as the Host.
TEST_F(ServerFixture, AbsoluteFormTargetsAreServedByTheirPath) {
  Start();
  // The Host sent is "x", which Handle leaves out of its text. Seeing "host=elsewhere:81"
  // therefore proves that the target's authority took its place.
  const std::string answer = RoundTrip("GET http://elsewhere:81/a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("hello /a?b=1 host=elsewhere:81"), std::string::npos) << answer;
}

// A handler that answers from the head never waits for the body: an unauthorised upload is
// refused before it is sent, and the connection closes after the answer.
TEST_F(ServerFixture, BodiesAreReadOnlyWhenTheHandlerAsks) {
  Start();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), Port()});
  // Announces 8388608 bytes but sends four, so a server that waited for the body before answering
  // could not produce the 401.
  asio::write(s, asio::buffer(std::string("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n"
                                          "Expect: 100-continue\r\n\r\n0123")));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);  // ends: the server closes after the answer
  EXPECT_TRUE(out.starts_with("HTTP/1.1 401 ")) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  // Nothing asked for the body, so the client must not have been told to send it.
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;

  // A handler that reads the body lets a waiting client go on first.
  const std::string answer = RoundTrip(
      "POST /post?limit=10 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nhi");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("body=hi"), std::string::npos) << answer;
}

// A body that stalls, and a keep-alive connection left idle, are closed once their limits pass.
TEST_F(ServerFixture, StalledBodiesAndIdleConnectionsAreClosed) {
  ServerOptions opts;
  opts.read_body_timeout = 200ms;
  opts.idle_timeout = 200ms;
  Start(opts);
  bool closed = false;
  // The client waits up to 20 s, far beyond the 200 ms limits, so closed being true means that the
  // server ended it. Only 9 of the announced 50 bytes are sent, leaving ReadBody waiting for the
  // rest.
  std::string out = RoundTrip("POST /post?limit=100 HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nonly part", 20000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out.find("200 OK"), std::string::npos) << out;
  out = RoundTrip("GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 20000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(out.find("hello /a"), std::string::npos) << out;
}

TEST_F(ServerFixture, StreamedAnswersKeepTheirLengthOrGoChunked) {
  Start();
  // The streamed parts are "ab", "" and "cd", hence the length 4. In chunked form the empty part
  // must produce nothing, because a chunk of size 0 would end the body before "cd".
  struct Case {
    std::string request, has, lacks, body;  // body: everything after the first answer's header
  } cases[] = {
      // Content-Length kept, and the connection serves the next request.
      {"GET /stream-len HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "Content-Length: 4\r\n", "Transfer-Encoding", "abcdHTTP/1.1 200 OK"},
      {"GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Transfer-Encoding: chunked\r\n",
       "Content-Length", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      // An HTTP/1.0 client learns the end of the body from the end of the connection.
      {"GET /stream HTTP/1.0\r\nHost: x\r\n\r\n", "Connection: close\r\n", "Transfer-Encoding", "abcd"},
      {"HEAD /stream-len HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Content-Length: 4\r\n",
       "Transfer-Encoding", ""},
  };
  for (const auto& c : cases) {
    std::string out = RoundTrip(c.request);
    auto end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.request;
    // Keeps the CRLF of the last header line in head, so a field expected with its "\r\n" is found
    // even when it comes last.
    std::string head = out.substr(0, end + 2), rest = out.substr(end + 4);
    EXPECT_NE(head.find(c.has), std::string::npos) << c.request << "\n" << out;
    EXPECT_EQ(head.find(c.lacks), std::string::npos) << c.request << "\n" << out;
    // With a second answer in the reply only a prefix can be compared, since its header holds a
    // changing Date. "abcdHTTP/1.1 200 OK" shows that it starts right after the four body bytes.
    if (c.body.find("HTTP/1.1") != std::string::npos) {
      EXPECT_EQ(rest.substr(0, c.body.size()), c.body) << out;
      EXPECT_NE(rest.find("hello /a\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(rest, c.body) << c.request;
    }
  }
}

TEST_F(ServerFixture, ContextEndsWhenTheClientLeaves) {
  Start();
  auto left = client_left_.get_future();
  {
    // The socket closes at the end of this scope; that is the client leaving.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), Port()});
    asio::write(s, asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::this_thread::sleep_for(100ms);  // the handler is waiting now
  }
  // The 4 s wait is shorter than the handler's own 5 s timer, so a handler that merely timed out
  // cannot satisfy it.
  ASSERT_EQ(left.wait_for(4s), std::future_status::ready);
  EXPECT_TRUE(left.get());
}

TEST_F(ServerFixture, SlowHeaderIsCutWhileOthersAreServed) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  Start(opts);
  // Runs on its own thread because RoundTrip blocks. The header lacks its final blank line, so the
  // server keeps waiting for more until its limit cuts it off.
  auto slow = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    std::string out = RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n", 5000ms);
    return std::make_pair(out, std::chrono::steady_clock::now() - t0);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(RoundTrip("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("hello /fast"), std::string::npos);
  auto [out, took] = slow.get();
  EXPECT_EQ(out.find("200 OK"), std::string::npos);
  // The lower bound leaves some slack under the 300 ms limit. The upper one is below the client's
  // own 5000 ms, so the end must have come from the server.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3000ms);
}

TEST_F(ServerFixture, ShutdownWaitsForActiveRequestButNotForUpgrades) {
  Start();
  // The upgraded connection stays open, so this client returns through its 1500 ms read limit, not
  // through a close.
  auto up = std::async(std::launch::async, [&] { return RoundTrip("GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n", 1500ms); });
  auto active = std::async(std::launch::async, [&] { return RoundTrip("GET /slow?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"); });
  // Lets both requests reach their handlers before the shutdown begins; about 200 ms of the slow
  // one then remain. Waiting for the upgraded session as well would take nearly 3 s and break the
  // 1500 ms bound.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Shutdown(5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1500ms);  // the upgraded session is still running in its handler and not waited for
  EXPECT_NE(active.get().find("hello /slow?ms=300"), std::string::npos);
  EXPECT_TRUE(Is(serve_result_.get(), ErrServerClosed));
  EXPECT_NE(up.get().find("101 Switching Protocols"), std::string::npos);
}

// A request whose header is still arriving when the shutdown begins is served, not dropped.
TEST_F(ServerFixture, ShutdownServesARequestStillOnItsWay) {
  Start();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), Port()});
  // Stops before the blank line, so the header is incomplete when Shutdown starts and is finished
  // only 100 ms into it.
  asio::write(s, asio::buffer(std::string("GET /late HTTP/1.1\r\nHost: x\r\n")));
  std::this_thread::sleep_for(50ms);
  auto shut = std::async(std::launch::async, [&] { return Shutdown(5s); });
  std::this_thread::sleep_for(100ms);
  asio::write(s, asio::buffer(std::string("Connection: close\r\n\r\n")));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  EXPECT_NE(out.find("hello /late"), std::string::npos) << out;
  EXPECT_FALSE(shut.get());
}

TEST_F(ServerFixture, ShutdownReportsDeadlineWhenGraceRunsOut) {
  Start();
  // The request needs 1500 ms against a grace of 200 ms, so it is still active when the grace runs
  // out.
  auto active = std::async(std::launch::async, [&] { return RoundTrip("GET /slow?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n"); });
  std::this_thread::sleep_for(100ms);
  base::Error err = Shutdown(200ms);
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  active.get();
}

TEST(ServerListen, UnixSocketAndBindErrors) {
  asio::io_context io;
  // The process id keeps test runs going on at the same time from sharing a socket path.
  std::string path = "/tmp/velmor-httpx-test-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  Server s(io.get_executor(), [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.Respond(TextResponse(http::status::ok, "unix"));
  });
  ASSERT_FALSE(s.ListenUnix(path));
  EXPECT_EQ(s.Addr(), path);
  auto served = asio::co_spawn(io, s.Serve(), asio::use_future);
  std::thread t([&] { io.run(); });
  asio::io_context cio;
  asio::local::stream_protocol::socket c(cio);
  c.connect(asio::local::stream_protocol::endpoint(path));
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(c, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  asio::read(c, asio::dynamic_buffer(out), ec);
  EXPECT_NE(out.find("unix\n"), std::string::npos);

  Server other(io.get_executor(), [](Exchange&) -> asio::awaitable<void> { co_return; });
  // The first server still holds the path, so the second bind must fail, and the message has to
  // name the path.
  base::Error err = other.ListenUnix(path);
  EXPECT_EQ(err.Message(), "listen unix " + path + ": bind: address already in use");
  // Close lets Serve finish, and its result is awaited before the loop is stopped; stopping first
  // could leave the future without a value and this thread waiting.
  s.Close();
  served.get();
  io.stop();
  t.join();
  ::unlink(path.c_str());
}

TEST_F(ServerFixture, MetricsMuxServesOnlyMetrics) {
  // Does the work of Start by hand, because Start would install Handle. Filling the same members
  // lets RoundTrip and TearDown work unchanged.
  server_ = std::make_unique<Server>(io_.get_executor(), MetricsMux());
  ASSERT_FALSE(server_->ListenTCP("127.0.0.1:0"));
  serve_result_ = asio::co_spawn(io_, server_->Serve(), asio::use_future);
  thread_ = std::thread([this] { io_.run(); });
  EXPECT_NE(RoundTrip("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("text/plain; version=0.0.4"),
            std::string::npos);
  EXPECT_NE(RoundTrip("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("404 Not Found"), std::string::npos);
}

}  // namespace
}  // namespace velmor::httpx
