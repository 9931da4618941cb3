// The coordination client's transport: one Asio coroutine per request on a private io_context
// run by the calling thread, so the blocking interface stays cancellable by the caller's context.
#include "termnet/coord_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <mutex>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "httpx/bounded_parser.h"
#include "termnet/config.h"
#include "termnet/metrics.h"
#include "termnet/proxy.h"

namespace velmor::termnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Go's names of TLS alerts ("tls: " + name is the alert's error text).
std::string AlertText(int desc) {
  // Codes not listed keep their number: 41, say, gives "alert(41)".
  switch (desc) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 60: return "export restriction";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 111: return "certificate unobtainable";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 114: return "bad certificate hash value";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return fmt::format("alert({})", desc);
  }
}

// Per-connection record of an alert the server sent, filled by the info callback.
struct AlertSeen {
  int desc = -1;
};

int AlertIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void InfoCallback(const SSL* ssl, int where, int ret) {
  // SSL_CB_READ_ALERT is two bits (alert, read), one of them shared with SSL_CB_WRITE_ALERT: an
  // alert counts only when both are set. An alert that we send (refusing coord's certificate) is
  // our own verdict, not coord's.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
  // OpenSSL passes level and description in one number, the description in the low byte: a fatal
  // (2) alert 42 comes as 0x022a, and the mask leaves 42.
  int desc = ret & 0xff;
  if (desc == 0) return;  // close_notify is an orderly end, not a refusal
  // Only the first alert is kept, since desc is below zero just until it is set.
  if (auto* seen = static_cast<AlertSeen*>(SSL_get_ex_data(ssl, AlertIndex())); seen != nullptr && seen->desc < 0) {
    seen->desc = desc;
  }
}

// An error code's text in Go's words: errno values as Go's syscall package writes them, other
// texts (OpenSSL's) with a lower-case first letter.
std::string LowerErrText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  std::string s = ec.message();
  // The second letter must be lower-case too, so a leading acronym is kept: "Connection refused"
  // changes its first letter, "SSL error" does not.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// A client certificate ready to present: leaf, chain and key.
struct ClientCert {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  // The struct owns all three. OpenSSL's free functions accept null, so an object left half filled
  // by an early return in X509KeyPair is cleaned up the same way as a full one.
  ~ClientCert() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

// The rules of Go's tls.X509KeyPair: every CERTIFICATE block of the first input, the first
// private key of the second, and a key that matches the leaf.
base::Result<std::shared_ptr<const ClientCert>> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto cc = std::make_shared<ClientCert>();
  cc->chain = sk_X509_new_null();
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certPEM.data(), int(certPEM.size())), BIO_free);
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* der = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
      bool isCert = std::string_view(name) == "CERTIFICATE";
      const unsigned char* p = der;
      X509* x = isCert ? d2i_X509(nullptr, &p, len) : nullptr;
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
      if (!isCert) continue;
      if (x == nullptr) return base::Error::New("x509: malformed certificate");
      if (cc->leaf == nullptr) {
        cc->leaf = x;
      } else {
        sk_X509_push(cc->chain, x);
      }
    }
    // The loop ends by failing to find another block, which leaves an error in the thread's
    // OpenSSL queue. Left there, it could be taken for the failure of a later TLS call on this
    // thread.
    ERR_clear_error();
  }
  if (cc->leaf == nullptr) return base::Error::New("tls: failed to find any PEM data in certificate input");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size())), BIO_free);
    cc->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
  }
  if (cc->key == nullptr) return base::Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cc->leaf, cc->key) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  return std::shared_ptr<const ClientCert>(std::move(cc));
}

// Lower-cases all but the first letter, so do_ reports a failed POST as "Post" and a GET as "Get".
std::string UrlErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); i++) op[i] = char(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

constexpr std::string_view kUserAgent = "velmor-relay/v0.8.4";
// Go's bound on a proxy's answer to CONNECT.
constexpr std::chrono::minutes kProxyConnectLimit{1};

// One finished exchange: a transport failure, or a status with the (limited) body.
struct Outcome {
  base::Error err;
  int status = 0;
  std::string body;
};

}  // namespace

// Parsing serves only as a test: what is stored is the DER bytes, which newCoordClient parses
// again into its trust store. Blocks that do not parse are passed over, so true means that at
// least one certificate was added, not that every block was.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  bool any = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && std::string_view(header).empty()) {
      const unsigned char* p = der;
      if (X509* x = d2i_X509(nullptr, &p, len)) {
        der_.emplace_back(reinterpret_cast<const char*>(der), std::size_t(len));
        X509_free(x);
        any = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return any;
}

// The status travels as a typed httpError beside the text, so classifyCoordErr can spot a 401
// without reading the message. The text is built first because code is then moved away.
base::Error MakeHTTPError(int status, std::string code) {
  std::string text = code.empty() ? fmt::format("termnet: coord 回 HTTP {}", status)
                                  : fmt::format("termnet: coord 回 HTTP {}({})", status, code);
  return base::Error::Typed(httpError{status, std::move(code)}, std::move(text));
}

struct coordClient::Impl {
  std::string base;  // https://host[:port]
  // For the host [::1] and port 8443, hostHeader holds "[::1]:8443", host "::1" and port "8443";
  // without a port in the URL, hostHeader has none and port is "443".
  std::string hostHeader;
  std::string host;  // without brackets
  std::string port;
  bool hostIsIP = false;
  ssl::context tls{ssl::context::tls_client};
  // Atomic because setClientCert may swap it while a request on another thread is in its
  // handshake; that handshake keeps the pair it loaded.
  std::atomic<std::shared_ptr<const ClientCert>> cert;
  ProxyConfig proxy = ProxyConfig::FromEnvironment();

  // OpenSSL calls this during a handshake, so a certificate set after the client was made is
  // presented from the next connection on. Returning 0 fails the handshake; returning 1 lets it go
  // on, with or without a certificate.
  static int CertCallback(SSL* s, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    auto cc = self->cert.load();
    if (!cc) return 1;  // no certificate yet: present none
    if (SSL_use_certificate(s, cc->leaf) != 1 || SSL_use_PrivateKey(s, cc->key) != 1) return 0;
    for (int i = 0; i < sk_X509_num(cc->chain); i++) SSL_add1_chain_cert(s, sk_X509_value(cc->chain, i));
    return 1;
  }

  asio::awaitable<void> RoundTrip(http::request<http::string_body> req, Outcome& out);
  // Asks the proxy `via` on `conn` for a tunnel to coord; an answer other than 200 fails with its
  // reason phrase.
  asio::awaitable<base::Error> Tunnel(beast::tcp_stream& conn, const ProxyURL& via);
  Outcome Run(const base::Context& ctx, http::request<http::string_body> req);
};

asio::awaitable<base::Error> coordClient::Impl::Tunnel(beast::tcp_stream& conn, const ProxyURL& via) {
  auto tup = asio::as_tuple(asio::use_awaitable);
  // A colon in host means IPv6, since the port is kept apart: "::1" with port 443 becomes
  // "[::1]:443".
  const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  req.set(http::field::user_agent, kUserAgent);
  if (!via.authorization.empty()) req.set(http::field::proxy_authorization, via.authorization);
  conn.expires_after(kProxyConnectLimit);
  auto [wec, wn] = co_await http::async_write(conn, req, tup);
  (void)wn;
  if (wec) co_return base::Error::New(wec == beast::error::timeout ? "context deadline exceeded" : LowerErrText(wec));
  // coord speaks only when spoken to, so nothing of the tunnel is in the buffer after the head.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT is a head alone
  auto [rec, rn] = co_await http::async_read_header(conn, buf, parser, tup);
  (void)rn;
  if (rec) {
    if (rec == beast::error::timeout) co_return base::Error::New("context deadline exceeded");
    if (rec == http::error::end_of_stream) co_return base::Error::New("EOF");
    if (rec == http::error::partial_message) co_return base::Error::New("unexpected EOF");
    co_return base::Error::New(LowerErrText(rec));
  }
  if (parser.get().result_int() != 200) {
    std::string reason(parser.get().reason());
    co_return base::Error::New(reason.empty() ? "unknown status code" : reason);
  }
  co_return base::Error{};
}

// Carries one request over a connection of its own: look up, connect, tunnel if proxied, TLS
// handshake, send, read the head, read the body, close. A step that fails before the body writes
// out.err and ends the coroutine; otherwise err stays empty and status and body are filled.
asio::awaitable<void> coordClient::Impl::RoundTrip(http::request<http::string_body> req, Outcome& out) {
  auto ex = co_await asio::this_coro::executor;
  auto tup = asio::as_tuple(asio::use_awaitable);

  // Through a proxy, the connection goes to the proxy and a CONNECT tunnel leads on to coord.
  const std::optional<ProxyURL> proxied = proxy.ProxyFor(host, port);
  const std::string proxyPrefix = proxied ? "proxyconnect tcp: " : "";
  // The text shows which leg failed: a proxy named p that does not resolve gives "proxyconnect
  // tcp: dial tcp: lookup p: no such host". The op is never "remote error" here, so
  // classifyCoordErr does not take it for a refusal.
  auto dialError = [&](std::string text) {
    return base::Error::Typed(netOpError{proxied ? "proxyconnect" : "dial", ""}, proxyPrefix + text);
  };
  if (proxied && proxied->scheme != "http") {
    out.err = dialError(fmt::format("unsupported proxy scheme {}", base::Quote(proxied->scheme)));
    co_return;
  }
  const std::string& dialHost = proxied ? proxied->host : host;
  const std::string& dialPort = proxied ? proxied->port : port;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(dialHost, dialPort, tup);
  if (rec) {
    std::string why = rec == asio::error::host_not_found ? "no such host" : LowerErrText(rec);
    out.err = dialError(fmt::format("dial tcp: lookup {}: {}", dialHost, why));
    co_return;
  }

  AlertSeen alert;  // outlives the stream whose callback writes it
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  SSL* s = stream.native_handle();
  SSL_set_ex_data(s, AlertIndex(), &alert);
  // An IP address is checked against the certificate's IP entries and is not sent as a server
  // name, which TLS allows only for host names. For a name, the length 0 tells OpenSSL to measure
  // the string itself.
  if (hostIsIP) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(s), host.c_str(), 0);
  }
  auto alertError = [&]() -> base::Error {
    if (alert.desc < 0) return {};
    std::string text = "tls: " + AlertText(alert.desc);
    // This op is what classifyCoordErr looks for to tell coord's refusal from a dial failure.
    return base::Error::Typed(netOpError{"remote error", text}, "remote error: " + text);
  };

  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kCoordConnectLimit);
  auto [cec, ep] = co_await lowest.async_connect(results, tup);
  if (cec) {
    std::string where = results.empty() ? dialHost + ":" + dialPort : EndpointText(results.begin()->endpoint());
    std::string why = cec == beast::error::timeout ? "i/o timeout" : "connect: " + LowerErrText(cec);
    out.err = dialError(fmt::format("dial tcp {}: {}", where, why));
    co_return;
  }
  // The CONNECT request goes out on the TCP layer before TLS starts. The handshake then runs
  // through the tunnel, so the certificate checked is coord's and not the proxy's.
  if (proxied) {
    if (auto err = co_await Tunnel(lowest, *proxied)) {
      out.err = err;
      co_return;
    }
  }

  lowest.expires_after(kCoordHandshakeLimit);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tup);
  if (hec) {
    // The order matters: the server's alert says most about a refusal, so it comes first, then the
    // timeout, then our own check of coord's certificate, whose exact reason OpenSSL keeps apart
    // from the general handshake error in hec.
    if (auto a = alertError()) {
      out.err = a;
    } else if (hec == beast::error::timeout) {
      out.err = base::Error::New("net/http: TLS handshake timeout");
    } else if (long v = SSL_get_verify_result(s); v != X509_V_OK) {
      out.err = base::Error::New(
          fmt::format("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(v)));
    } else {
      out.err = base::Error::New("tls: " + LowerErrText(hec));
    }
    co_return;
  }
  // From here on the exchange is bounded by the caller's context alone, through Run. Without this
  // line the handshake deadline would still be running and could cut off a slow answer.
  lowest.expires_never();

  auto transportError = [&](const boost::system::error_code& ec) -> base::Error {
    // In TLS 1.3 the client's handshake is over before the server has judged its certificate, so a
    // refusal can first show up as a failed write or read. Hence the alert is looked for again
    // here.
    if (auto a = alertError()) return a;
    if (ec == http::error::end_of_stream || ec == ssl::error::stream_truncated || ec == asio::error::eof) {
      return base::Error::New("EOF");
    }
    return base::Error::New(LowerErrText(ec));
  };

  auto [wec, wn] = co_await http::async_write(stream, req, tup);
  (void)wn;
  if (wec) {
    out.err = transportError(wec);
    co_return;
  }

  // The parser bounds the header but not a chunk's size line or extensions, which it waits out
  // in the read buffer: the buffer has a limit of its own (the header's, and a read's room).
  constexpr std::size_t kHeaderLimit = 1 << 20;
  beast::flat_buffer buf(kHeaderLimit + 64 * 1024);
  httpx::BoundedResponseParser<http::buffer_body> parser;
  // The parser's own limit would fail a long answer; the loop below stops reading at
  // kCoordAnswerLimit instead and keeps what it has.
  parser.body_limit(boost::none);
  parser.header_limit(kHeaderLimit);
  auto [rec2, rn] = co_await http::async_read_header(stream, buf, parser, tup);
  (void)rn;
  if (rec2) {
    out.err = transportError(rec2);
    co_return;
  }
  out.status = static_cast<int>(parser.get().result_int());
  // The body, up to the answer limit; a body cut short simply ends early (the decoder sees it).
  std::vector<char> chunk(64 * 1024);
  // Each turn lends chunk to the parser, which lowers size to the room left: 60000 left of 65536
  // means that 5536 bytes arrived. The subtraction inside min cannot wrap, because the loop runs
  // only while the body is below the limit.
  while (!parser.is_done() && out.body.size() < kCoordAnswerLimit) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [bec, bn] = co_await http::async_read_some(stream, buf, parser, tup);
    (void)bn;
    std::size_t got = chunk.size() - parser.get().body().size;
    out.body.append(chunk.data(), std::min(got, kCoordAnswerLimit - out.body.size()));
    // need_buffer only means that chunk is full, so the loop goes on and offers it afresh.
    if (bec && bec != http::error::need_buffer) break;
  }
  beast::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

Outcome coordClient::Impl::Run(const base::Context& ctx, http::request<http::string_body> req) {
  Outcome out;
  bool finished = false;
  // Declared after out, so it is destroyed first: a coroutine stopped midway is dropped with the
  // loop while the out it refers to still exists.
  asio::io_context ioc(1);
  // The caller's context ends the exchange by stopping the loop; the stopper outlives the
  // registration so a late callback finds no loop to stop.
  struct Stopper {
    std::mutex mu;
    asio::io_context* ioc = nullptr;
  };
  auto stopper = std::make_shared<Stopper>();
  stopper->ioc = &ioc;
  asio::co_spawn(ioc, RoundTrip(std::move(req), out), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        out.err = base::Error::New(ex.what());
      }
    }
  });
  // Registered before the loop runs: a stop that comes before run makes run return at once.
  auto reg = ctx.OnDone([stopper] {
    std::lock_guard l(stopper->mu);
    if (stopper->ioc != nullptr) stopper->ioc->stop();
  });
  ioc.run();
  reg.Reset();
  {
    // Taking the lock also waits out a callback that is in the middle of stop(), before ioc goes
    // out of scope.
    std::lock_guard l(stopper->mu);
    stopper->ioc = nullptr;
  }
  // The loop was stopped midway: what had arrived so far is thrown away, so a partial status or
  // body cannot pass for an answer. An exchange that finished just before the cancel keeps its
  // result.
  if (!finished) {
    out = Outcome{};
    out.err = ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
  return out;
}

coordClient::coordClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
coordClient::~coordClient() = default;

const std::string& coordClient::base() const { return impl_->base; }

base::Result<std::shared_ptr<coordClient>> coordClient::newCoordClient(std::string_view url,
                                                                      std::shared_ptr<const CertPool> pool) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return coordAddressError(url);
  std::string scheme(u->scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The address must be a bare origin. A lone "/" as the path passes, "/api" or a query does not,
  // since do_ appends its own path to base.
  if (scheme != "https" || u->encoded_host().empty() || u->has_userinfo() ||
      !(u->encoded_path().empty() || u->encoded_path() == "/") || u->has_query() || u->has_fragment()) {
    return coordAddressError(url);
  }
  if (pool == nullptr || pool->Len() == 0) return base::Error::New("termnet: coord CA 池为空(--coord-ca 读不出证书)");

  auto impl = std::make_unique<Impl>();
  impl->hostHeader = std::string(u->encoded_host_and_port());
  impl->base = "https://" + impl->hostHeader;
  std::string host(u->encoded_host());
  // The brackets belong to URL syntax; the resolver and the certificate check take the bare
  // address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  impl->host = host;
  impl->hostIsIP = u->host_type() == boost::urls::host_type::ipv4 || u->host_type() == boost::urls::host_type::ipv6;
  impl->port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";

  SSL_CTX* c = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Trust exactly the pool: no system roots.
  X509_STORE* store = X509_STORE_new();
  for (const auto& der : pool->DER()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* x = d2i_X509(nullptr, &p, long(der.size()))) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  // Every certificate of the CA file anchors a chain, an intermediate given alone included.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The context takes ownership of the store here, which is why this function does not free it.
  SSL_CTX_set_cert_store(c, store);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // The raw pointer stays valid: Impl is on the heap, and moving the unique_ptr below does not
  // move it. Impl also owns the context that makes the calls.
  SSL_CTX_set_cert_cb(c, &Impl::CertCallback, impl.get());
  SSL_CTX_set_info_callback(c, &InfoCallback);
  // ALPN's wire form is a length byte and then the name; "http/1.1" has 8 characters.
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN);
  return std::shared_ptr<coordClient>(new coordClient(std::move(impl)));
}

// The pair is parsed in full before the swap, so on an error the client goes on presenting the one
// it had.
base::Error coordClient::setClientCert(std::string_view certPEM, std::string_view keyPEM) {
  auto cc = X509KeyPair(certPEM, keyPEM);
  if (!cc) return base::Errorf("termnet: 客户端证书解不出: {}", cc.error());
  impl_->cert.store(*cc);
  return {};
}

// Runs one request and sorts the result: a transport failure is reported with the method and URL,
// a status outside 200 to 299 becomes an httpError, and other answers go to decode. A null body
// sends none, and an empty decode leaves the answer's content unread.
base::Error coordClient::do_(const base::Context& ctx, std::string_view method, std::string_view path,
                             const std::string* body,
                             const std::function<base::Error(const boost::json::value&)>& decode) {
  const std::string url = impl_->base + std::string(path);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(path);
  req.version(11);
  req.set(http::field::host, impl_->hostHeader);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  if (body != nullptr) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  req.prepare_payload();
  // A GET without a body carries no Content-Length, but a POST without one, such as RenewCert's,
  // still states a length of 0.
  if (body == nullptr && method != "POST" && method != "PUT" && method != "PATCH") {
    req.erase(http::field::content_length);
  }

  Outcome out = impl_->Run(ctx, std::move(req));
  if (out.err) return base::Errorf("{} {}: {}", UrlErrorOp(method), base::Quote(url), out.err);

  if (out.status < 200 || out.status > 299) {
    ErrorBody eb;
    // If these first bytes are not JSON, Code stays empty and the error carries the status alone.
    std::string_view head(out.body.data(), std::min(out.body.size(), kCoordErrorBodyLimit));
    if (auto v = base::JsonParseFirst(head)) (void)FromJson(*v, eb);
    return MakeHTTPError(out.status, eb.Code);
  }
  if (decode) {
    auto v = base::JsonParseFirst(out.body);
    base::Error err = v ? decode(*v) : v.error();
    if (err) return base::Errorf("termnet: {} {} 回包解不出: {}", method, path, err);
  }
  return {};
}

namespace {
// The returned function keeps a reference to target, not a copy, so it must be used while target
// lives; the callers below pass a local, and do_ has finished with it before they return.
template <class T>
std::function<base::Error(const boost::json::value&)> Into(T& target) {
  return [&target](const boost::json::value& v) { return FromJson(v, target); };
}
}  // namespace

base::Result<TermRelayEnrollResponse> coordClient::Enroll(const base::Context& ctx, const TermRelayEnrollRequest& req) {
  auto cctx = base::Context::WithTimeout(ctx, kEnrollDeadline);
  std::string body = base::JsonEncode(ToJson(req));
  TermRelayEnrollResponse resp;
  auto err = do_(cctx, "POST", "/v1/term-relay/enroll", &body, Into(resp));
  // Done before the error check, so the derived context is ended on both paths.
  cctx.Cancel();
  if (err) return err;
  return resp;
}

base::Result<TermRelayPeerList> coordClient::RelayPeers(const base::Context& ctx, const std::string& since) {
  auto cctx = base::Context::WithTimeout(ctx, kPeersDeadline);
  std::string path = "/v1/term-relay/peers";
  // The value is escaped because a "&" or "+" in it would otherwise change the query.
  if (!since.empty()) path += "?since=" + base::QueryEscape(since);
  TermRelayPeerList list;
  auto err = do_(cctx, "GET", path, nullptr, Into(list));
  cctx.Cancel();
  if (err) return err;
  return list;
}

// The new certificate is only returned: the client presents the old one until setClientCert is
// called.
base::Result<ClientCertBundle> coordClient::RenewCert(const base::Context& ctx) {
  auto cctx = base::Context::WithTimeout(ctx, kRenewDeadline);
  RenewCertResponse resp;
  auto err = do_(cctx, "POST", "/v1/term-relay/renew-cert", nullptr, Into(resp));
  cctx.Cancel();
  if (err) return err;
  return resp.ClientCert;
}

base::Result<std::vector<DerpRegion>> coordClient::DerpRegions(const base::Context& ctx) {
  auto cctx = base::Context::WithTimeout(ctx, kRegionsDeadline);
  std::vector<DerpRegion> regions;
  auto err = do_(cctx, "GET", "/v1/derp/regions", nullptr, Into(regions));
  cctx.Cancel();
  if (err) return err;
  return regions;
}

// Recognises two refusals by coord, a 401 answer and a TLS alert. Other errors, such as a timeout,
// a 500 or our own rejection of coord's certificate, give an empty layer, which noteCoordRejection
// reads as no refusal.
CoordRejection classifyCoordErr(const base::Error& err) {
  if (!err) return {};
  if (const auto* he = err.As<httpError>(); he != nullptr && he->Status == 401) {
    return {"http_401",
            "coord 拒绝本中转的证书(401):中转可能已被停用、重新注册过或证书已轮换;对端列表停在最后一份。"
            "处理:控制台重发加入令牌,换进环境文件后重启本单元(docs/operations.md §3.2)"};
  }
  if (const auto* op = err.As<netOpError>(); op != nullptr && op->Op == "remote error") {
    return {"tls", fmt::format("coord 在 TLS 握手层拒绝了本中转的客户端证书({}):多半是证书已过期(续期也要出示这张证书,"
                               "自己好不了)或换过 coord CA;对端列表停在最后一份。处理:控制台重发加入令牌,"
                               "换进环境文件后重启本单元(docs/operations.md §3.2)",
                               op->ErrText)};
  }
  return {};
}

// True means that the refusal has been counted under its layer ("http_401" or "tls") and logged
// here; false means that nothing was recorded and the error is left to the caller.
bool noteCoordRejection(std::string_view what, const base::Error& err) {
  auto r = classifyCoordErr(err);
  if (r.layer.empty()) return false;
  nodeMetrics().coordRejected.WithLabelValues({r.layer}).Inc();
  base::Logf("termnet: {}失败:{}", what, r.message);
  return true;
}

}  // namespace velmor::termnet
