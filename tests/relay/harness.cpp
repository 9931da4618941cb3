/*
 * Runs the relay over real loopback sockets while replacing what surrounds it. OpensslSigner and
 * SignPair make the tickets, RelayRig builds the relay from the fakes and serves it, and Browser
 * or HttpRequest connects to its port. When the relay dials a device, LoopbackDialer notes the
 * address asked for and connects to a local port instead, where ScriptedAgent answers on a thread
 * per connection. The agent and the rig join their threads on destruction, so a script has to be
 * able to finish before its agent goes away.
 */
#include "tests/relay/harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "devtermproto/dial_refusal.h"
#include "metrics/metrics.h"

namespace velmor::relay::testing {

namespace json = boost::json;

namespace {

// Goes through the shell with stderr hidden; a non-zero status throws, so a missing openssl is not
// passed over.
void Run(const std::string& cmd) {
  if (std::system((cmd + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

OpensslSigner::OpensslSigner(std::string kid) : kid_(std::move(kid)) {
  // mkdtemp writes the chosen name into its argument, so the template has to be a writable array.
  char tmpl[] = "/tmp/relaytest-XXXXXX";
  dir_ = mkdtemp(tmpl);
  Run("openssl genpkey -algorithm ed25519 -out " + dir_ + "/key.pem");
  Run("openssl pkey -in " + dir_ + "/key.pem -pubout -outform DER -out " + dir_ + "/pub.der");
  // An Ed25519 public key in DER is a 12-byte prefix and then the 32 raw key bytes, so the tail of
  // the 44 is the key. The size check keeps the iterator arithmetic in range.
  std::string der = ReadAll(dir_ + "/pub.der");
  if (der.size() < 32) throw std::runtime_error("short public key");
  std::copy(der.end() - 32, der.end(), pub_.begin());
}

OpensslSigner::~OpensslSigner() { (void)std::system(("rm -rf " + dir_).c_str()); }

// Builds header.payload in unpadded base64url and signs those bytes. `alg` changes the header text
// alone: with HS256 the signature is still Ed25519. The scratch file names are fixed per signer,
// so two threads must not sign with the same one at once.
std::string OpensslSigner::Sign(const json::object& claims, std::string alg) const {
  json::object header;
  header["alg"] = alg;
  header["kid"] = kid_;
  header["typ"] = "JWT";
  std::string input = base::Base64Encode(base::JsonEncode(header), base::Base64::kRawURL) + "." +
                      base::Base64Encode(base::JsonEncode(claims), base::Base64::kRawURL);
  // The temporary stream is closed at the end of this statement, so openssl sees the whole input.
  std::ofstream(dir_ + "/in.bin", std::ios::binary) << input;
  Run("openssl pkeyutl -sign -inkey " + dir_ + "/key.pem -rawin -in " + dir_ + "/in.bin -out " + dir_ + "/sig.bin");
  return input + "." + base::Base64Encode(ReadAll(dir_ + "/sig.bin"), base::Base64::kRawURL);
}

// The pair is tied together by ojti and by the claims both carry: for jti j4 the device ticket
// gets jti j4-d and ojti j4. Both expire 60 s after `now`. Tests break one claim before signing to
// see the pair refused.
TicketPair MakeClaims(int64_t now, const std::string& relay, const std::string& dev, const std::string& jti) {
  TicketPair p;
  p.open = {{"v", 1},          {"aud", "devterm-open"}, {"jti", jti},   {"iat", now},   {"exp", now + 60},
            {"vacct", "alice"}, {"role", "owner"},      {"share", ""},  {"dev", dev},   {"relay", relay},
            {"slot", 1},       {"dn", "box"},           {"rn", "r1"}};
  p.device = {{"v", 1},         {"aud", "devterm-device"}, {"jti", jti + "-d"}, {"iat", now},
              {"exp", now + 60}, {"dev", dev},              {"oacct", "alice"},  {"vacct", "alice"},
              {"role", "owner"}, {"share", ""},             {"relay", relay},    {"slot", 1},
              {"ojti", jti}};
  return p;
}

// The device ticket is signed first because its text becomes the dt claim, which the outer
// signature then covers.
std::string SignPair(const OpensslSigner& s, TicketPair p) {
  p.open["dt"] = s.Sign(p.device);
  return s.Sign(p.open);
}

// The address is recorded and never resolved, and a refused dial is recorded too. The refusal is
// copied out so that the lock is released before the first co_await.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> LoopbackDialer::DialContext(base::Context, std::string address) {
  std::string refuse;
  {
    std::lock_guard l(mu);
    dialed.push_back(address);
    refuse = refusal;
  }
  if (!refuse.empty()) {
    co_return devtermproto::NewRelayDialRefusal(refuse, "termnet: dial " + address + " refused: " + refuse);
  }
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port.load())),
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::New("dial tcp " + address + ": " + ec.message());
  co_return NewSocketConn(asio::generic::stream_protocol::socket(std::move(s)));
}

// The socket listens before the thread starts, so port() is valid once the constructor returns and
// early connections queue in the backlog.
ScriptedAgent::ScriptedAgent(Script s) : script_(std::move(s)), acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  });
}

// The accept call blocks, so a throwaway connection wakes it. stop_ must be set first, or that
// connection would be served as a real attach.
ScriptedAgent::~ScriptedAgent() {
  stop_ = true;
  {
    tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)), ec);
  }
  thread_.join();
  std::lock_guard l(mu_);
  for (auto& t : conns_) t.join();
}

std::vector<http::request<http::string_body>> ScriptedAgent::Requests() {
  std::lock_guard l(mu_);
  return requests_;
}

// The request is read by hand so it can be recorded before the script refuses or upgrades it;
// ws.accept then works from the parsed request.
void ScriptedAgent::Serve(tcp::socket s) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(s, buf, req, ec);
  if (ec) return;
  {
    std::lock_guard l(mu_);
    requests_.push_back(req);
  }
  if (script_.refuse) {
    http::response<http::string_body> res{static_cast<http::status>(script_.refuse->first), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = script_.refuse->second;
    res.prepare_payload();
    http::write(s, res, ec);
    s.close(ec);
    return;
  }
  websocket::stream<tcp::socket&> ws(s);
  bool select = script_.selectSubprotocol;
  ws.set_option(websocket::stream_base::decorator([select](websocket::response_type& res) {
    if (select) res.set(http::field::sec_websocket_protocol, kSubprotocol);
  }));
  ws.accept(req, ec);
  if (ec) return;
  AgentConn c{req, &s, &ws};
  if (script_.run) script_.run(c);
  s.close(ec);
}

Browser::Browser(int port) : port_(port), ws_(io_) {
  ws_.auto_fragment(false);  // a message goes out as one frame, as browsers send it
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) pings++;
  });
}

// A failed TCP connect throws, while a refused upgrade returns false with the HTTP answer kept in
// `status` and `body`. An empty origin leaves the header out altogether.
bool Browser::Open(const std::string& origin, std::vector<std::string> protocols, const std::string& host) {
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
  std::string protos;
  for (const auto& p : protocols) protos += (protos.empty() ? "" : ", ") + p;
  ws_.set_option(websocket::stream_base::decorator([origin, protos, xff = forwardedFor](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (!xff.empty()) req.set("X-Forwarded-For", xff);
    if (!protos.empty()) req.set(http::field::sec_websocket_protocol, protos);
  }));
  websocket::response_type res;
  boost::system::error_code ec;
  ws_.handshake(res, host, "/dt/ws", ec);
  status = res.result_int();
  body = res.body();
  protocol = std::string(res[http::field::sec_websocket_protocol]);
  return !ec;
}

void Browser::SendBinary(std::string_view bytes) {
  ws_.binary(true);
  ws_.write(asio::buffer(bytes.data(), bytes.size()));
}

void Browser::SendText(std::string_view bytes) {
  ws_.text(true);
  ws_.write(asio::buffer(bytes.data(), bytes.size()));
}

void Browser::SendBinarySlowly(std::string_view bytes, std::size_t chunk, std::chrono::milliseconds gap) {
  // FIN and binary; masked (a client's frames must be) with a zero key, so the payload goes as is.
  std::string header = {'\x82', '\xff'};
  // The second header byte announces a 64-bit length, written high byte first: 102400 becomes 00
  // 00 00 00 00 01 90 00. That form belongs to payloads over 65535 bytes, so shorter ones do not
  // fit here.
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(bytes.size() >> shift));
  header.append(4, '\0');
  asio::write(ws_.next_layer(), asio::buffer(header));
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    std::this_thread::sleep_for(gap);
    asio::write(ws_.next_layer(), asio::buffer(bytes.substr(at, chunk)));
  }
}

std::optional<std::string> Browser::Read() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  ws_.read(buf, ec);
  if (ec) {
    NoteEnd(ec);
    return std::nullopt;
  }
  lastBinary = ws_.got_binary();
  return beast::buffers_to_string(buf.data());
}

void Browser::NoteEnd(boost::system::error_code ec) {
  if (ec == websocket::error::closed) {
    closeCode = ws_.reason().code;
    closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
  } else {
    closeCode = -1;
    closeReason = ec.message();
  }
}

// Messages still queued are read and dropped, so check expected frames with Read first.
std::pair<int, std::string> Browser::WaitClose() {
  while (Read()) {
  }
  return {closeCode, closeReason};
}

// Runs one write chain and one read chain on io_, which Beast allows at the same time. A write
// error just ends its chain; the read chain records how the stream ended. run() returns when both
// are done, so the captured locals stay valid.
std::pair<int, std::string> Browser::SendWhileReadingUntilClose(std::string_view message, int count) {
  ws_.binary(true);
  std::function<void(int)> send = [&](int left) {
    if (left == 0) return;
    ws_.async_write(asio::buffer(message.data(), message.size()), [&, left](boost::system::error_code ec, std::size_t) {
      if (!ec) send(left - 1);
    });
  };
  beast::flat_buffer buf;
  std::function<void()> read = [&] {
    ws_.async_read(buf, [&](boost::system::error_code ec, std::size_t) {
      buf.clear();
      if (!ec) return read();
      NoteEnd(ec);
    });
  };
  send(count);
  read();
  io_.restart();
  io_.run();
  return {closeCode, closeReason};
}

http::response<http::string_body> HttpRequest(int port, http::verb method, const std::string& target,
                                              const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "relay.test");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // An answer to HEAD may carry a Content-Length with no body, and the parser would wait for it.
  p.skip(method == http::verb::head);
  http::read(s, buf, p);
  return p.release();
}

RelayRig::RelayRig(std::function<void(RelayConfig&)> tweak) {
  RelayConfig cfg;
  cfg.RelayID = "relay-1";
  cfg.Keys = keys;
  cfg.Peers = peers;
  cfg.Dialer = dialer;
  cfg.UI = std::make_shared<MapFileTree>(std::map<std::string, std::string, std::less<>>{
      {"index.html", "<!doctype html><title>t</title>"},
      {"assets/app-s1-0123456789abcdef.js", "console.log(1)"},
      {"assets/app-s1-0123456789abcdef.css", "body{}"},
      {"assets/blob", "raw"}});
  cfg.Now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); };
  // Limits that a loaded machine cannot run into by accident (a hello signed by openssl, a dial on
  // a busy loopback); tests of the limits themselves set their own.
  cfg.HelloTimeout = std::chrono::seconds(10);
  cfg.PeerWait = std::chrono::milliseconds(300);
  cfg.DialTimeout = std::chrono::seconds(10);
  cfg.PingInterval = std::chrono::seconds(30);
  // Applied last, so a test can override every default above.
  if (tweak) tweak(cfg);
  auto r = NewRelay(std::move(cfg));
  if (!r.ok()) throw std::runtime_error(r.error().Message());
  relay = std::move(*r);
  // As in relay mode: connections, and the sessions they carry, on single-threaded contexts of
  // their own; the listener on `io_`.
  httpx::ServerOptions opts;
  opts.connection_executors = conns_.Executors();
  server_ = std::make_unique<httpx::Server>(io_.get_executor(), relay->Handler(), opts);
  if (auto err = server_->ListenTCP("127.0.0.1:0")) throw std::runtime_error(err.Message());
  std::string addr = server_->Addr();
  port = std::stoi(addr.substr(addr.rfind(':') + 1));
  asio::co_spawn(io_, [s = server_.get()]() -> asio::awaitable<void> { (void)co_await s->Serve(); },
                 [this](std::exception_ptr) { served_.set_value(); });
  threads_.emplace_back([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

RelayRig::~RelayRig() {
  // io_ has to keep running until the accept loop has ended, so its stop comes after the wait;
  // after 5 s the teardown goes on regardless.
  server_->Close();
  // The accept loop ends first: an accept completing as the contexts stop would leave its
  // handler (holding work on `io_`) queued on a connection context that outlives `io_`.
  served_.get_future().wait_for(std::chrono::seconds(5));
  io_.stop();
  conns_.Stop();
  for (auto& t : threads_) t.join();
}

double MetricValue(const std::string& series) {
  std::string text = metrics::Registry::Default().Gather();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The space after the name keeps vpn_velmor_devterm_conns from matching
    // vpn_velmor_devterm_conns_total. The registry outlives a rig, so tests compare values before
    // and after.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

}  // namespace velmor::relay::testing
