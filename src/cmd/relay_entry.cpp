/*
 * Runs relay mode from its flags to the end of the process's work. runRelayWith checks the
 * settings, starts worker threads on a shared I/O context and blocks in serveRelayMode, which
 * starts the overlay node, builds the relay on it through small adapters and serves HTTP on a Unix
 * socket. SIGINT or SIGTERM cancels one context, which stops the HTTP server; sessions end next
 * and the node closes after them, so close frames can still leave through the tunnel. I/O contexts
 * are destroyed after the servers and sessions that run on them.
 */
#include "cmd/relay_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "audit/recorder.h"
#include "audit/trail.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "cmd/gateway_cli.h"
#include "cmd/serving_state.h"
#include "derp/metrics.h"
#include "httpx/metrics_handler.h"
#include "httpx/net_error.h"
#include "httpx/thread_contexts.h"
#include "metrics/metrics.h"
#include "relay/relay.h"
#include "relay/ui_tree.h"
#include "termnet/metrics.h"
#include "termnet/node.h"
#include "wg/metrics.h"

namespace velmor::cmd {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto kRelayShutdownGrace = std::chrono::seconds(5);
// How long sessions get to end at shutdown: a device leg's close handshake takes up to 5 s.
constexpr auto kSessionEndWait = std::chrono::seconds(6);

// Go's strconv.Atoi: optional sign and decimal digits, within 64 bits.
bool parseDecimal(const std::string& s, int64_t& out) {
  std::string_view v = s;
  // std::from_chars takes a minus sign but no plus, so one leading plus is removed here: "+51820"
  // reads as 51820, while "++1" is refused by the next line.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up: "80x" stops at the x and fails. `out` may already hold 80 by
  // then, so callers must not use it after a false result.
  return ec == std::errc() && p == v.data() + v.size() && !(v[0] == '-' && v.size() == 1);
}

// A variable set to empty text counts as unset and gets the default.
std::string envOr(const RelayGetenv& lookup, const std::string& name, std::string def) {
  std::string v = lookup(name);
  return v.empty() ? def : v;
}

// The node as the relay's key source, peer set and dialer.
class nodeKeys final : public relay::RelayKeySource {
 public:
  explicit nodeKeys(std::shared_ptr<termnet::Node> n) : node_(std::move(n)) {}
  std::string ConsoleOrigin() const override { return node_->ConsoleOrigin(); }
  std::shared_ptr<const token::DevtermKeySet> Keys() const override { return node_->Keys(); }

 private:
  std::shared_ptr<termnet::Node> node_;
};

class nodePeers final : public relay::RelayPeerSet {
 public:
  explicit nodePeers(std::shared_ptr<termnet::Node> n) : node_(std::move(n)) {}
  std::optional<std::string> Has(const std::string& device) const override {
    auto vip = node_->Has(device);
    if (!vip) return std::nullopt;
    return vip->String();
  }

 private:
  std::shared_ptr<termnet::Node> node_;
};

// A TCP connection over the overlay as the relay's connection type.
class overlayConn final : public relay::Conn {
 public:
  explicit overlayConn(netstack::TcpStream s) : s_(std::move(s)) {}
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(const relay::ConstBufferList& bufs, IoHandler h) override {
    s_.async_write_some(bufs, std::move(h));
  }
  void Close() override { s_.close(); }

 private:
  netstack::TcpStream s_;
};

class nodeDialer final : public relay::RelayDialer {
 public:
  explicit nodeDialer(std::shared_ptr<termnet::Node> n) : node_(std::move(n)) {}
  // Passes the calling coroutine's executor to the node, so the device leg runs where the session
  // that dials it runs. A malformed address and a failed dial both come back as errors in the
  // result.
  awaitable<base::Result<std::unique_ptr<relay::Conn>>> DialContext(base::Context ctx, std::string address) override {
    auto ap = termnet::ParseAddrPort(address);
    if (!ap) co_return ap.error();
    auto ex = co_await asio::this_coro::executor;
    auto stream = co_await node_->DialContext(ex, ctx, ap->first, ap->second);
    if (!stream) co_return stream.error();
    co_return std::unique_ptr<relay::Conn>(std::make_unique<overlayConn>(std::move(*stream)));
  }

 private:
  std::shared_ptr<termnet::Node> node_;
};

// Serves `acceptor` until the context ends (graceful stop) or serving fails by itself. Runs on a
// strand of its own, shared with the serving task, so that the listener is never used from two
// threads at once. Connections run on `opts.connection_executors`.
awaitable<base::Error> serveRelayHTTP(base::Context ctx, asio::any_io_executor serverEx, httpx::ServerOptions opts,
                                      httpx::Acceptor acceptor, httpx::Handler handler, std::string path) {
  auto strand = co_await asio::this_coro::executor;
  httpx::Server server(serverEx, std::move(handler), std::move(opts));
  if (auto err = server.Adopt(std::move(acceptor))) co_return err;
  auto state = std::make_shared<ServingState>(strand);
  // The task refers to `server` in this coroutine's frame, so each path below finishes only after
  // Serve has returned. `state` is shared instead, because the callback posted on cancellation may
  // run after this coroutine has ended.
  asio::co_spawn(
      strand,
      [&server, state]() -> awaitable<void> {
        state->Served(co_await server.Serve());
      },
      asio::detached);
  // The callback does not touch the state itself but posts to the strand, where the coroutine and
  // the serving task use it, so these uses never overlap.
  auto reg = ctx.OnDone([state, strand] {
    asio::post(strand, [state] { state->RequestStop(); });
  });

  co_await state->ServedOrStopped();
  // Without a stop request the end of serving is an error even if Serve reported none;
  // ErrServerClosed then stands in as the cause.
  if (!state->stopRequested) {
    base::Error err = *state->served;
    co_return base::Errorf("relay HTTP server stopped unexpectedly: {}", err ? err : httpx::ErrServerClosed);
  }
  base::Logf("velmor relay: shutdown signal received");
  base::Error err = co_await server.Shutdown(kRelayShutdownGrace);
  ::unlink(path.c_str());  // a closed listener leaves no socket file behind
  // A Shutdown error is reported only after this wait, as the serving task still uses `server`
  // until Serve returns.
  co_await state->ServeEnded();
  if (err) co_return base::Errorf("shutdown: {}", err);
  co_return base::Error();
}

// Ends the relay's open sessions (browser connection dropped, device leg closed with a close
// frame) and waits until they are over or `limit` has passed; true when none is left.
bool endSessions(relay::Relay& r, std::chrono::steady_clock::duration limit) {
  r.CloseSessions();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto interval = std::chrono::milliseconds(1);
  // The count is read before the clock, so a session that ends during the last sleep still counts
  // as ended. Pauses grow as 1, 2, 4 up to 64 and then 100 ms, and are cut to the time left.
  while (r.OpenSessions() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    interval = std::min(interval * 2, std::chrono::milliseconds(100));
  }
  return true;
}

// Whatever way relay mode ends after the node started: the relay's sessions end while the
// tunnel still carries their close frames, then the node is closed, and the relay goes only
// once no session uses it any more.
struct relayTeardown {
  std::shared_ptr<termnet::Node> node;
  // Null until serveRelayMode has built the relay; if start-up fails before that, the destructor
  // just closes the node.
  std::unique_ptr<relay::Relay> relay;

  // After a normal stop the sessions are already gone and both waits return at once. A session
  // that never ends costs three waits of 6 s, 18 s in all: one in serveRelayMode and two here,
  // before and after the node closes.
  ~relayTeardown() {
    if (relay) (void)endSessions(*relay, kSessionEndWait);
    if (auto err = node->Close()) base::Logf("velmor relay: closing relay identity: {}", err);
    // With the tunnel down, a session still dialling or closing its device leg fails at once.
    if (relay && !endSessions(*relay, kSessionEndWait)) (void)relay.release();  // left to the process exit
  }
};

// The audit trail and the recorder the flags ask for (each null when off).
base::Error openAudit(const relayFlags& flags, std::shared_ptr<audit::Trail>& trail,
                      std::shared_ptr<audit::Recorder>& recorder) {
  auto t = audit::Trail::FromSetting(flags.auditLog, "--audit-log / VELMOR_RELAY_AUDIT_LOG");
  if (!t) return t.error();
  trail = *t;
  // Without a record directory the recorder stays null and the two size flags are not parsed.
  if (flags.recordDir.empty()) return {};
  // The zero caps are placeholders: both are overwritten with the parsed sizes before Open sees
  // them.
  audit::RecorderConfig rc{flags.recordDir, 0, 0};
  if (!audit::ParseByteSize(flags.recordSessionMax, rc.sessionCap)) {
    return base::Errorf("--record-session-max / VELMOR_RELAY_RECORD_SESSION_MAX: bad size {}",
                        base::Quote(flags.recordSessionMax));
  }
  if (!audit::ParseByteSize(flags.recordTotalMax, rc.totalCap)) {
    return base::Errorf("--record-total-max / VELMOR_RELAY_RECORD_TOTAL_MAX: bad size {}",
                        base::Quote(flags.recordTotalMax));
  }
  auto r = audit::Recorder::Open(rc);
  if (!r) return base::Errorf("--record-dir / VELMOR_RELAY_RECORD_DIR: {}", r.error());
  recorder = *r;
  return {};
}

// Blocks the caller until relay mode is over. Worker threads must already be running `ioc`,
// because the serving coroutine runs on them while this thread waits for its result.
base::Error serveRelayMode(asio::io_context& ioc, const httpx::ServerOptions& connOpts, const base::Context& ctx,
                           const relayFlags& flags, const std::string& joinToken,
                           std::shared_ptr<audit::Trail> trail, std::shared_ptr<audit::Recorder> recorder) {
  termnet::Config cfg;
  cfg.StateDir = flags.stateDir;
  cfg.Coord = flags.coord;
  cfg.CoordCA = flags.coordCA;
  cfg.JoinToken = joinToken;
  cfg.WGPort = flags.wgPort;
  cfg.StaticEndpoint = flags.staticEndpoint;
  cfg.HomeRegion = flags.homeRegion;
  auto node = termnet::Start(ctx, cfg);
  if (!node) return node.error();
  // From here on every return, early or not, ends the sessions and closes the node through this
  // object. It is declared before the acceptor and the future, so it is destroyed after them.
  relayTeardown teardown{*node, nullptr};

  relay::RelayConfig rc;
  rc.RelayID = (*node)->RelayID();
  // Each adapter shares ownership of the node, so the node object lives as long as the relay.
  // Closing it is therefore an explicit step in relayTeardown, not an effect of dropping the last
  // reference.
  rc.Keys = std::make_shared<nodeKeys>(*node);
  rc.Peers = std::make_shared<nodePeers>(*node);
  rc.Dialer = std::make_shared<nodeDialer>(*node);
  rc.UI = relay::DevtermUITree();
  rc.Audit = std::move(trail);
  rc.Recorder = std::move(recorder);
  auto rel = relay::NewRelay(std::move(rc));
  if (!rel) return base::Errorf("velmor.NewRelay: {}", rel.error());
  teardown.relay = std::move(*rel);

  // The socket is opened once the relay exists, so no client can connect before there is a handler
  // for it.
  auto acceptor = listenRelaySocket(ioc.get_executor(), flags.listen);
  if (!acceptor) return acceptor.error();
  base::Logf("velmor {} relay (id={} vip={}) serving on unix:{}", kVersion, (*node)->RelayID(),
             (*node)->VirtualIP().String(), flags.listen);
  // Several threads run `ioc`; the strand keeps the steps of serveRelayHTTP and its serving task
  // from running at the same time.
  auto strand = asio::make_strand(ioc);
  auto fut = asio::co_spawn(strand,
                            serveRelayHTTP(ctx, ioc.get_executor(), connOpts, std::move(*acceptor),
                                           teardown.relay->Handler(), flags.listen),
                            asio::use_future);
  // Rethrows an exception that escaped the coroutine; the teardown runs in that case too. On an
  // error return the sessions are ended by the teardown instead of the call below.
  if (auto err = fut.get()) return err;
  (void)endSessions(*teardown.relay, kSessionEndWait);
  base::Logf("velmor relay: stopped");
  return {};
}

}  // namespace

// Environment values become the flags' defaults, so a flag on the command line wins over the
// environment, and the environment over the built-in value. The returned pointers refer to values
// held by `fs` and must not outlive it.
RelayFlagRefs registerRelayFlags(base::FlagSet& fs, const RelayGetenv& lookup) {
  int64_t wgPortDef = kDefaultRelayWGPort;
  // Unreadable text becomes -1 so that the mistake is not hidden by the default port: with "51x"
  // validate reports that the port must be 1-65535, got -1, unless --wg-port gives a proper one.
  if (std::string v = lookup("VELMOR_RELAY_WG_PORT"); !v.empty() && !parseDecimal(v, wgPortDef)) wgPortDef = -1;
  RelayFlagRefs r{};
  r.listen = fs.String("listen", envOr(lookup, "VELMOR_RELAY_LISTEN", "/run/kalto-velmor-relay/http.sock"),
                       "unix socket path to serve HTTP on (Caddy reverse-proxies /dt/* here); must end in .sock");
  r.stateDir = fs.String("state-dir", envOr(lookup, "VELMOR_RELAY_STATE_DIR", "/var/lib/kalto-velmor-relay"),
                         "relay identity state directory (StateDirectory=, 0700)");
  r.coord = fs.String("coord", envOr(lookup, "VELMOR_RELAY_COORD", ""),
                      "coord mTLS base URL, e.g. https://coord.example:8444 (required)");
  r.coordCA = fs.String("coord-ca", envOr(lookup, "VELMOR_RELAY_COORD_CA", ""), "coord CA PEM file (required)");
  r.staticEndpoint = fs.String("static-endpoint", envOr(lookup, "VELMOR_RELAY_STATIC_ENDPOINT", ""),
                               "public ip:port of the relay's WireGuard UDP; empty = DERP only");
  r.homeRegion = fs.String("home-region", envOr(lookup, "VELMOR_RELAY_HOME_REGION", ""),
                           "DERP region id the relay registers under (required)");
  // An empty variable falls back to the default address here, so the listener is disabled with an
  // empty --metrics-addr, not through the environment.
  r.metricsAddr = fs.String("metrics-addr", envOr(lookup, "VELMOR_RELAY_METRICS_ADDR", "127.0.0.1:9095"),
                            "metrics listener; '' disables");
  r.wgPort = fs.Int("wg-port", wgPortDef,
                    "WireGuard UDP port of the relay identity (must differ from the agent's 51820)");
  r.auditLog = fs.String("audit-log", envOr(lookup, "VELMOR_RELAY_AUDIT_LOG", "stderr"),
                         "where terminal session events go, one JSON line each: stderr, off, or an absolute file "
                         "path (appended, mode 0600, reopened on SIGHUP)");
  r.recordDir = fs.String("record-dir", envOr(lookup, "VELMOR_RELAY_RECORD_DIR", ""),
                          "directory for asciicast recordings of what devices send (created 0700); empty = no recording");
  r.recordSessionMax = fs.String("record-session-max", envOr(lookup, "VELMOR_RELAY_RECORD_SESSION_MAX", "16M"),
                                 "size cap of one session's recording (K, M, G suffixes)");
  r.recordTotalMax = fs.String("record-total-max", envOr(lookup, "VELMOR_RELAY_RECORD_TOTAL_MAX", "1G"),
                               "size cap of all recordings; the oldest go first (K, M, G suffixes)");
  return r;
}

// Returns the first problem found. Recording sizes and the audit setting are not covered here;
// openAudit checks them.
base::Error validate(const relayFlags& f) {
  if (f.coord.empty()) return base::Error::New("--coord / VELMOR_RELAY_COORD is required");
  if (f.coordCA.empty()) return base::Error::New("--coord-ca / VELMOR_RELAY_COORD_CA is required");
  if (f.homeRegion.empty()) return base::Error::New("--home-region / VELMOR_RELAY_HOME_REGION is required");
  if (f.wgPort < 1 || f.wgPort > 65535) return base::Errorf("--wg-port / VELMOR_RELAY_WG_PORT must be 1-65535, got {}", f.wgPort);
  return checkRelaySocketPath(f.listen);
}

// Relay mode refuses to start if a gateway setting is present. A variable set to empty text
// passes. The error names the first match in list order but leaves out its value, which may be a
// secret.
base::Error rejectTTYDEnv(const RelayGetenv& lookup) {
  static const char* const kRefused[] = {"VELMOR_SECRET",  "VELMOR_SECRET_PREV", "VELMOR_CREDENTIAL",
                                         "VELMOR_UPSTREAM", "VELMOR_HOST_ID",    "VELMOR_ADDR",
                                         "VELMOR_COORD_ENTRY", "VELMOR_INSECURE_COOKIE"};
  for (const char* name : kRefused) {
    if (!lookup(name).empty()) {
      return base::Errorf(
          "{} 已设置:这是 ttyd 模式的配置,中转模式拒绝启动(docs/operations.md §3.1);中转的环境文件是 /etc/kalto/velmor-relay.env",
          name);
    }
  }
  return {};
}

base::Error checkRelaySocketPath(const std::string& path) {
  // The size test comes first because front() needs non-empty text. The shortest path accepted is
  // "/.sock".
  if (path.size() >= 5 && path.front() == '/' && path.ends_with(".sock")) return {};
  return base::Errorf("--listen must be an absolute path ending in .sock, got {}", base::Quote(path));
}

base::Result<httpx::Acceptor> listenRelaySocket(asio::any_io_executor ex, const std::string& path) {
  // Checked again although validate did so, because this function deletes the socket it finds at
  // `path`.
  if (auto err = checkRelaySocketPath(path)) return err;
  struct stat st {};
  // lstat does not follow links, so a symbolic link is judged as a link and refused, even when it
  // points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Errorf("{} exists and is not a socket; refusing to remove it", path);
    // A socket file left by an earlier run would make bind fail with "address in use".
    if (::unlink(path.c_str()) != 0) {
      return base::Errorf("remove stale socket {}: {}", path,
                          base::Error::New(fmt::format("remove {}: {}", path, base::ErrnoText(errno))));
    }
  } else if (errno != ENOENT) {
    return base::Error::New(fmt::format("lstat {}: {}", path, base::ErrnoText(errno)));
  }

  asio::generic::stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(path)};
  httpx::Acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) {
    acc.bind(ep, ec);
    if (ec) return base::Error::New(fmt::format("listen unix {}: bind: {}", path, httpx::ErrnoText(ec)));
  }
  // After a failed open both bind and listen are skipped, and the check below reports the open
  // error.
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New(fmt::format("listen unix {}: {}", path, httpx::ErrnoText(ec)));
  // bind creates the file under the process umask. Connecting needs write permission on the socket
  // file, so the mode is set explicitly to let the owner and the group in.
  if (::chmod(path.c_str(), 0660) != 0) {
    // Saved first, because close and unlink may change errno before the message is built.
    const int e = errno;
    acc.close(ec);
    ::unlink(path.c_str());
    return base::Errorf("chmod {}: {}", path, base::Error::New(fmt::format("chmod {}: {}", path, base::ErrnoText(e))));
  }
  return acc;
}

// Unlike gateway mode's run, this returns on help, version and bad flags instead of exiting the
// process: no error for the first two, the parse message for the last.
base::Error runRelayWith(const std::vector<std::string>& args, const RelayGetenv& lookup) {
  base::FlagSet fs("velmor relay");
  RelayFlagRefs refs = registerRelayFlags(fs, lookup);
  bool* version = fs.Bool("version", false, "print the version, the commit and the build type, then exit");
  auto parsed = fs.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(fs.Usage().c_str(), stderr);
    return {};
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), fs.Usage().c_str());
    return base::Error::New(parsed.message);
  }
  // Handled before the checks below, so it works on a host with no relay configuration.
  if (*version) {
    std::fputs(VersionText().c_str(), stdout);
    return {};
  }
  if (!fs.Args().empty()) {
    return base::Errorf("unexpected argument {} (velmor relay takes flags only)", base::Quote(fs.Args().front()));
  }
  if (auto err = rejectTTYDEnv(lookup)) return err;
  const relayFlags flags = refs.Values();
  if (auto err = validate(flags)) return err;
  // Opened before the worker threads start, so a bad path or size returns with nothing to stop.
  std::shared_ptr<audit::Trail> trail;
  std::shared_ptr<audit::Recorder> recorder;
  if (auto err = openAudit(flags, trail, recorder)) return err;

  // Only relay mode's families: the overlay's and the DERP client's register here, not at start.
  metrics::Init();
  (void)termnet::nodeMetrics();
  relay::DeclareRelayMetrics();
  (void)derp::RegisterMetrics();
  (void)wg::RegisterMetrics();
  // Destroyed last, after every server that runs on it.
  auto iocHolder = std::make_unique<asio::io_context>();
  asio::io_context& ioc = *iocHolder;
  // Keeps the workers from returning while the context has nothing to do, as is the case right
  // after they start.
  auto work = asio::make_work_guard(ioc);
  // hardware_concurrency may return 0, hence the minimum of 2. The number is used twice: on 8
  // cores there are 8 workers on the shared context and 8 connection contexts.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; i++) {
    workers.emplace_back([&ioc] { httpx::RunContext(ioc); });
  }
  // Browser connections, and the sessions they carry, run on I/O contexts of their own, one
  // thread each: both legs of a session stay on one thread, so relayed frames cost no strand
  // hand-overs and no wake-ups between threads. The node keeps the shared context above.
  auto connContexts = std::make_unique<httpx::ThreadContexts>(threads);
  httpx::ServerOptions connOpts;
  connOpts.connection_executors = connContexts->Executors();

  std::unique_ptr<httpx::Server> metricsServer;
  if (!flags.metricsAddr.empty()) {
    metricsServer = httpx::StartMetricsListener(ioc.get_executor(), flags.metricsAddr, "velmor relay");
  }

  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto signals = std::make_unique<asio::signal_set>(ioc, SIGINT, SIGTERM);
  // Captures by reference, including itself for the next wait, so `ctx`, `signals` and this
  // function must outlive the workers; they do, as the workers are joined before this function
  // returns. A cancelled wait arrives with an error and is not renewed.
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec, int) {
    if (ec) return;
    ctx.Cancel();
    signals->async_wait(onSignal);  // later signals are swallowed until we return
  };
  signals->async_wait(onSignal);
  // Must come before the call below, which moves `trail` away.
  audit::ReopenOnSignal(ioc.get_executor(), trail);

  // Returns once serving is over and the node is closed. The join token is taken from the
  // environment here and has no flag.
  base::Error result =
      serveRelayMode(ioc, connOpts, ctx, flags, lookup("VELMOR_RELAY_JOIN_TOKEN"), std::move(trail), std::move(recorder));
  // Sessions have ended (or were left to the process exit): their contexts go first, with
  // whatever is still pending on them.
  connContexts.reset();

  std::promise<void> stopped;
  asio::post(ioc, [&] {
    boost::system::error_code ec;
    signals->cancel(ec);
    if (metricsServer) metricsServer->Close();
    stopped.set_value();
  });
  // The posted block refers to locals, and ioc.stop() could leave it unrun in the queue, so its
  // end is awaited before anything else is taken down.
  stopped.get_future().wait();
  work.reset();
  // Dropping the work guard alone would leave the workers running until the last pending operation
  // finished; stop() makes them return without that.
  ioc.stop();
  for (auto& t : workers) t.join();
  // With the workers joined nothing uses these objects any more. Both hold I/O objects of `ioc`,
  // so they are destroyed before it.
  signals.reset();
  metricsServer.reset();
  iocHolder.reset();
  return result;
}

}  // namespace velmor::cmd
