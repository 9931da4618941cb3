/*
 * Serves HTTPS on a loopback port from one background thread that handles connections one after
 * another with blocking calls. Each round accepts, does the TLS handshake, reads a request and
 * stores it, then writes either the queued raw answer or the handler's; a failed accept, handshake
 * or read just starts the next round. The mutex covers the stored request and the queued raw
 * answer, which callers reach from their own threads, while the stop flag and the byte count are
 * atomics. The handler runs on the server thread, so what it captures must outlive this object.
 */
#include "fake_coord.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <optional>
#include <thread>

namespace velmor::termnet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeCoord::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::function<CannedAnswer(const SeenRequest&)> handler;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  SeenRequest last;
  std::optional<std::pair<std::string, std::size_t>> rawOnce;  // guarded by mu
  std::atomic<std::size_t> filled{0};
  std::thread thread;

  void Run() {
    while (!stop) {
      boost::system::error_code ec;
      tcp::socket sock(ioc);
      acceptor.accept(sock, ec);
      if (ec || stop) continue;
      asio::ssl::stream<tcp::socket> s(std::move(sock), tls);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      SeenRequest seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps its last value.
        seen.headers[name] = std::string(f.value());
      }
      {
        // Stored before the answer is written, so a client that has its answer finds its own
        // request in last().
        std::lock_guard l(mu);
        last = seen;
      }
      std::optional<std::pair<std::string, std::size_t>> raw;
      {
        std::lock_guard l(mu);
        // The swap empties the slot, so a raw answer serves one request, and the lock is gone
        // before the long writes.
        raw.swap(rawOnce);
      }
      if (raw) {
        asio::write(s, asio::buffer(raw->first), ec);
        const std::string piece(64 * 1024, 'a');
        // Whole pieces only, so the fill rounds up: 100000 bytes go out as two pieces, 131072
        // bytes.
        for (std::size_t sent = 0; !ec && sent < raw->second; sent += piece.size()) {
          asio::write(s, asio::buffer(piece), ec);
          if (!ec) filled += piece.size();
        }
        continue;
      }
      CannedAnswer a = handler(seen);
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = a.body;
      res.keep_alive(false);
      // Derives Content-Length from the body, so it must follow the body assignment.
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(ec);
    }
  }
};

FakeCoord::FakeCoord(const coord::CertKey& serverCert, std::function<CannedAnswer(const SeenRequest&)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls.use_certificate_chain(asio::buffer(serverCert.certPEM));
  impl_->tls.use_private_key(asio::buffer(serverCert.keyPEM), asio::ssl::context::pem);
  // Port 0 lets the kernel choose a free port, which url() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Started last, because Run uses the handler, the TLS context and the listening acceptor.
  impl_->thread = std::thread([this] { impl_->Run(); });
}

FakeCoord::~FakeCoord() {
  // Must be set before the wake-up connection, or the thread could return to accept and the join
  // would hang.
  impl_->stop = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket wake(ioc);
  wake.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

std::string FakeCoord::url() const { return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()); }

SeenRequest FakeCoord::last() const {
  std::lock_guard l(impl_->mu);
  return impl_->last;
}

void FakeCoord::AnswerRawOnce(std::string head, std::size_t fill) {
  std::lock_guard l(impl_->mu);
  impl_->rawOnce.emplace(std::move(head), fill);
}

std::size_t FakeCoord::filled() const { return impl_->filled; }

}  // namespace velmor::termnet::testing
