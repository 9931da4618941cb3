// Fuzzes the server end to end: each input is what one client sends on one connection (then it
// stops sending), served by a real Server on a unix socket with handlers that read bodies, ignore
// them, stream answers and take connections over. Whatever the bytes, the server must answer or
// close, must not throw out of the event loop, and must still serve a well-formed request after.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "httpx/server.h"

namespace asio = boost::asio;
using namespace velmor::httpx;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> Handle(Exchange& ex) {
  const std::string target(ex.request().target());
  if (target.starts_with("/body")) {
    auto err = co_await ex.ReadBody(target == "/body-small" ? 16 : 1 << 20);
    if (err == ErrBodyTooLarge) co_await ex.Respond(TextResponse(http::status::payload_too_large, "too large"));
    if (!err) co_await ex.Respond(TextResponse(http::status::ok, ex.request().body()));
    co_return;
  }
  if (target == "/upgrade") {
    boost::beast::flat_buffer rest;
    Socket s = ex.TakeOver(rest);
    co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n")),
                               asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  co_await ex.Respond(TextResponse(http::status::ok, "hello " + target));
}

struct Rig {
  Rig() {
    path = "/tmp/velmor-server-fuzz-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    ServerOptions opts;
    opts.read_header_timeout = 1s;
    opts.read_body_timeout = 1s;
    server = std::make_unique<Server>(io.get_executor(), Handle, opts);
    if (server->ListenUnix(path)) std::abort();
    asio::co_spawn(io, server->Serve(), asio::detached);
  }

  // Sends `bytes` (then stops sending) and collects the answer until the server closes.
  std::string Exchange(std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::string out;
    std::size_t sent = 0;
    bool shut = false;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      io.poll();
      if (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) sent = bytes.size();  // the server has closed already
      } else if (!shut) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (std::chrono::steady_clock::now() > give_up) std::abort();  // neither answered nor closed
      io.run_one_for(1ms);
    }
    ::close(fd);
    return out;
  }

  asio::io_context io{1};
  std::string path;
  std::unique_ptr<Server> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answer = rig->Exchange(input);
  // Every answer the server wrote is a whole status line first.
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) std::abort();
  // And it still serves.
  if (!rig->Exchange("GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ends_with("hello /alive\n")) {
    std::abort();
  }
  return 0;
}
