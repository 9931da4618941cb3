// The HTTP/1.1 server both modes serve on: TCP or unix-socket listeners, limits on the time a
// client may take to send its request header and its body and on how long a keep-alive connection
// may stay idle, every connection served concurrently, request bodies read only when the handler
// asks for them (so routes and credentials are decided from the head), connections that a handler
// can take over (WebSocket and other upgrades), and a graceful shutdown with a grace period.
//
// Whatever a peer sends ends at most its own connection: oversized heads get 431, malformed ones
// 400, and nothing a request carries can throw out of a connection's task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::httpx {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// TCP and unix-socket connections alike.
using Socket = boost::asio::generic::stream_protocol::socket;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// Returned by Serve once Shutdown or Close has been called (Go's http.ErrServerClosed).
inline const base::Error ErrServerClosed = base::Error::New("http: Server closed");
// Returned by Exchange::ReadBody for a body longer than the caller's limit (Go's MaxBytesReader).
inline const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

using ResponseHeader = http::response_header<>;

// Where a streamed response body comes from: each call hands out the next piece, which stays valid
// until the following call. The server asks for a piece only once the previous one is written, so
// a slow client slows the source down.
class BodySource {
 public:
  struct Piece {
    boost::asio::const_buffer data;
    bool more = false;  // false: this is the last piece
  };
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<base::Result<Piece>> Next() = 0;
};

// One request on one connection.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request's head; its body is empty until ReadBody has read it.
  virtual Request& request() = 0;
  // Reads the request body, at most `limit` bytes, into request().body() (at once when there is
  // none; "100 Continue" goes out first when the client waits for it). Errors: ErrBodyTooLarge,
  // which the caller answers; a malformed body, which has been answered with 400; a client that
  // went away or took longer than the body time limit. After any error the connection closes once
  // the exchange is over. A body the handler never reads also closes the connection afterwards.
  virtual boost::asio::awaitable<base::Error> ReadBody(std::size_t limit) = 0;
  // As ReadBody, but a longer body is not an error: request().body() gets its first `limit` bytes
  // and the rest is left unread (Go's io.LimitReader over the body).
  virtual boost::asio::awaitable<base::Error> ReadBodyPrefix(std::size_t limit) = 0;
  // "ip:port" for TCP peers, "@" for unix-socket peers.
  virtual const std::string& remote_addr() const = 0;
  // Writes the response (Content-Length is set from the body unless chunked).
  virtual boost::asio::awaitable<base::Error> Respond(Response res) = 0;
  // Writes `head` and then the body pieces of `body` as they come. A Content-Length in `head` is
  // kept; without one the body is sent chunked (HTTP/1.1 clients) or ended by closing the
  // connection. Failure of the source or of a write ends the connection, as nothing can be
  // answered any more.
  virtual boost::asio::awaitable<base::Error> RespondStream(ResponseHeader head, BodySource& body) = 0;
  // Writes an answer whose header the caller has serialized: `head` runs from the status line
  // through the empty line and must carry its own Date and framing; `body` yields exactly the
  // bytes that framing announces (no chunking is added). `keep_alive` false ends the connection
  // after the answer.
  virtual boost::asio::awaitable<base::Error> RespondRaw(std::string_view head, BodySource& body, bool keep_alive) = 0;
  // Ends when the client goes away (connection closed or reset) or when the handler returns.
  // Watching starts with the first call, so handlers that never ask pay nothing.
  virtual const base::Context& Context() = 0;
  // Takes the connection away from the server (e.g. after a 101 answer, or to stream a proxied
  // response): the server neither reads further requests from it nor waits for it on shutdown.
  // `buffered` receives bytes already read past the request.
  virtual Socket TakeOver(boost::beast::flat_buffer& buffered) = 0;
  virtual bool responded() const = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// The unwritten rest of a two-piece write.
using WriteRest = boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>>;

// Writes as much of `buffers` as `s` takes right now, without waiting and without a trip through
// the event loop (on loopback usually all of it), and returns the rest for the caller to write
// asynchronously. `s` must be in non-blocking mode, as the server's connections are. `ec` is set
// only for a real failure, not for a full socket buffer.
WriteRest WriteNow(Socket& s, std::array<boost::asio::const_buffer, 2> buffers, boost::system::error_code& ec);

// Whether an answer with `status` to a `method` request carries a body.
bool BodyAllowed(http::verb method, unsigned status);

// The Date header's value for an answer written now (formatted once a second per thread).
const std::string& DateNow();

// Text answer in the house style: text/plain; charset=utf-8, nosniff, text + "\n".
Response TextResponse(http::status status, std::string_view text, unsigned version = 11);

struct ServerOptions {
  // Where connections run. Empty: on a strand of the server's executor each. Otherwise spread over
  // these in turn; each must be run by a single thread (an io_context per I/O thread), which is
  // what keeps a connection's work in order without a strand.
  std::vector<boost::asio::any_io_executor> connection_executors;
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  // The whole of a request body, from the handler asking for it to its last byte.
  std::chrono::nanoseconds read_body_timeout = std::chrono::seconds(60);
  // A keep-alive connection with no request begun for this long is closed (nginx's default).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(75);
  std::size_t header_limit = 1 << 20;  // bytes of request header
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (TCP). Errors carry the platform's text ("listen tcp 127.0.0.1:1: bind: address already in use").
  base::Error ListenTCP(const std::string& addr);
  // Binds a unix socket at `path` (the caller handles stale sockets and modes).
  base::Error ListenUnix(const std::string& path);
  // Adopts an already listening socket.
  base::Error Adopt(Acceptor acceptor);
  // The bound address ("127.0.0.1:54321" or the socket path).
  std::string Addr() const;

  // Accepts and serves until Shutdown/Close; returns ErrServerClosed then, or the accept error.
  boost::asio::awaitable<base::Error> Serve();
  // Stops accepting, closes idle connections, waits for active requests (not taken-over ones) up
  // to `grace`; returns base::ErrDeadlineExceeded if the grace ran out.
  boost::asio::awaitable<base::Error> Shutdown(std::chrono::nanoseconds grace);
  // Closes the listener and every connection at once.
  void Close();
  // Once every context has stopped: lets go of the connections still open, each of which then
  // lives on only in its own task and goes with that task's context. Without it they would go
  // with the server's last owner, possibly after the context their socket belongs to.
  void Abandon();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmor::httpx
