#include "cmd/gateway_cli.h"

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audit/trail.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "cmd/relay_entry.h"
#include "cmd/serving_state.h"
#include "gateway/account_tmux.h"
#include "gateway/request_metrics.h"
#include "gateway/server.h"
#include "gateway/upstream_proxy.h"
#include "httpx/metrics_handler.h"
#include "httpx/thread_contexts.h"
#include "httpx/net_error.h"
#include "httpx/server.h"
#include "metrics/metrics.h"

namespace velmor::cmd {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(5);

std::string EnvOr(const Getenv& env, const char* name, const char* def) {
  std::string v = env(name);
  return v.empty() ? def : v;
}
}  // namespace

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

FlagRefs registerFlags(base::FlagSet& fs, const Getenv& env) {
  FlagRefs f;
  f.addr = fs.String("addr", EnvOr(env, "VELMOR_ADDR", "127.0.0.1:7688"), "listen address (host:port)");
  f.hostID = fs.String("host-id", EnvOr(env, "VELMOR_HOST_ID", ""),
                       "this host's ID in coord's velmor registry (must match the ticket 'thost' claim)");
  f.upstream = fs.String("upstream", EnvOr(env, "VELMOR_UPSTREAM", "127.0.0.1:7681"),
                         "ttyd's address: unix:/abs/path.sock or host:port");
  f.metricsAddr = fs.String("metrics-addr", "127.0.0.1:9094", "metrics listener address; '' to disable");
  f.runDir = fs.String("webterm-run-dir", "/run/kalto-webterm", "root of the per-account webterm socket tree");
  f.insecureCookie = fs.Bool("insecure-cookie", env("VELMOR_INSECURE_COOKIE") == "1",
                             "DANGEROUS: drop the __Host- prefix and Secure (plain-http overlay debug ONLY; never on a "
                             "public-facing box)");
  f.coordEntry = fs.String("coord-entry", EnvOr(env, "VELMOR_COORD_ENTRY", ""),
                           "browser-facing coord URL to send cookieless navigations back to; empty disables the redirect");
  f.auditLog = fs.String("audit-log", EnvOr(env, "VELMOR_AUDIT_LOG", "stderr"),
                         "where terminal WebSocket events go, one JSON line each: stderr, off, or an absolute file "
                         "path (appended, mode 0600, reopened on SIGHUP)");
  return f;
}

std::string cliFlags::insecureCookieWarning() const {
  if (!insecureCookie || coordEntry.empty()) return {};
  return fmt::format(
      "velmor: WARNING: --insecure-cookie is set on a browser-facing box (--coord-entry={}). The session cookie loses "
      "BOTH its __Host- prefix and Secure, so a Domain-scoped cookie from any same-registrable-domain site can override "
      "the session (docs/operations.md §2.3). Remove --insecure-cookie / VELMOR_INSECURE_COOKIE unless this is a plain-http overlay "
      "debug run.",
      coordEntry);
}

std::string tcpUpstreamWarning(const std::string& upstream) {
  if (upstream.rfind("unix:", 0) == 0) return {};
  std::string host, port;
  if (!httpx::SplitHostPort(upstream, host, port)) port.clear();
  return fmt::format(
      "velmor: WARNING: --upstream {0} is the loopback-TCP shape. On a velmor host (wt_* tenants on this box) the target "
      "shape is unix:/abs/path.sock, the one the packaged /etc/kalto/velmor.env bakes in (docs/operations.md §2.2): over TCP nothing ties "
      "port {1} to ttyd, so whenever ttyd is not listening there (cut over to the socket, stopped, restarting) any "
      "process on this box can bind port {1} and receive every authenticated request and keystroke this proxy forwards, "
      "with no 502 to notice. Set VELMOR_UPSTREAM to the unix: shape (docs/operations.md §2.2); host:port is only "
      "for a box with no other local users.",
      upstream, port);
}

base::Error validateSecrets(const std::string& secret) {
  if (secret.size() >= kMinSecret) return {};
  return base::Errorf("VELMOR_SECRET must be set to a value >= {} bytes (got {})", kMinSecret, secret.size());
}

std::vector<std::string> secretPool(const std::string& current, const std::string& previous) {
  std::vector<std::string> pool{current};
  if (previous.empty()) return pool;
  if (previous.size() < kMinSecret) {
    base::Logf("velmor: VELMOR_SECRET_PREV too short ({} bytes, need >= {}), ignored — rotation will NOT be seamless",
               previous.size(), kMinSecret);
    return pool;
  }
  pool.push_back(previous);
  return pool;
}

std::shared_ptr<const token::Issuer> issuerFromSecrets(const std::string& current, const std::string& previous) {
  return token::Issuer::NewIssuerWithSecrets(secretPool(current, previous));
}

namespace {

// Serves until the server stops or a signal arrives; then a graceful shutdown. Runs on the main
// context, which one thread runs, like the serving task and the signal handler.
awaitable<base::Error> ServeUntilSignal(httpx::Server& server, const cliFlags& flags) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the serving task and the signal handler, which may run after we return.
  auto state = std::make_shared<ServingState>(ex);
  // The first signal asks for the stop; later ones are swallowed until we return. Caught from
  // before the server says it listens. The handler owns the signal set, as a signal caught just
  // before we return is still delivered.
  struct onSignal {
    std::shared_ptr<asio::signal_set> signals;
    std::shared_ptr<ServingState> state;
    void operator()(boost::system::error_code ec, int) const {
      if (ec) return;
      state->RequestStop();
      signals->async_wait(*this);
    }
  };
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM);
  signals->async_wait(onSignal{signals, state});

  asio::co_spawn(
      ex,
      [&server, state, &flags]() -> awaitable<void> {
        base::Logf("velmor {} (host={}) listening on {} (upstream {})", kVersion, flags.hostID, flags.addr, flags.upstream);
        base::Error err = server.ListenTCP(flags.addr);
        if (!err) err = co_await server.Serve();
        if (err == httpx::ErrServerClosed) err = {};
        state->Served(err);
      },
      asio::detached);

  co_await state->ServedOrStopped();
  if (!state->stopRequested) {
    signals->cancel();
    co_return *state->served;
  }
  base::Logf("velmor: shutdown signal received");
  base::Error err = co_await server.Shutdown(kShutdownGrace);
  co_await state->ServeEnded();
  signals->cancel();
  if (err) co_return base::Errorf("shutdown: {}", err);
  base::Logf("velmor: stopped");
  co_return base::Error();
}

}  // namespace

base::Error run(const std::vector<std::string>& args, const Getenv& env) {
  base::FlagSet fs(args.empty() ? "velmor" : args[0]);
  FlagRefs refs = registerFlags(fs, env);
  bool* version = fs.Bool("version", false, "print the version, the commit and the build type, then exit");
  auto parsed = fs.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(fs.Usage().c_str(), stderr);
    std::exit(0);
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), fs.Usage().c_str());
    std::exit(2);
  }
  if (*version) {
    std::fputs(VersionText().c_str(), stdout);
    std::exit(0);
  }
  // A word in place of the first flag is a mistyped mode ("velmor rellay"), not to be ignored
  // like words after the flags.
  if (!fs.Args().empty() && fs.Args().size() + 1 == args.size()) {
    return base::Errorf("unexpected argument {} (gateway mode takes flags only; relay mode is \"velmor relay\")",
                        base::Quote(fs.Args().front()));
  }
  const cliFlags flags = refs.Values();

  if (flags.hostID.empty()) return base::Error::New("--host-id / VELMOR_HOST_ID is required");
  if (auto err = gateway::CheckUpstream(flags.upstream)) return base::Errorf("--upstream / VELMOR_UPSTREAM: {}", err.Message());
  const std::string secret = env("VELMOR_SECRET"), previous = env("VELMOR_SECRET_PREV");
  if (auto err = validateSecrets(secret)) return err;
  if (auto w = flags.insecureCookieWarning(); !w.empty()) base::LogLine(w);
  if (!env("VELMOR_CREDENTIAL").empty()) {
    base::LogLine(
        "velmor: WARNING: VELMOR_CREDENTIAL is set, but it is RETIRED (docs/operations.md §2.4) and ignored: this binary injects no "
        "Authorization upstream on either --upstream shape. A leftover line means this env file predates the box's "
        "cutover to the unix: upstream — if ttyd here still runs with --credential, ttyd answers every terminal request 401. Cut the "
        "box over (docs/operations.md §2.4: velmor to the unix: upstream first, then ttyd) and delete the line; "
        "its value is burned.");
  }
  if (auto w = tcpUpstreamWarning(flags.upstream); !w.empty()) base::LogLine(w);
  auto auditTrail = audit::Trail::FromSetting(flags.auditLog, "--audit-log / VELMOR_AUDIT_LOG");
  if (!auditTrail) return auditTrail.error();

  // Contexts and servers are torn down in an explicit order at the end (see there).
  auto iocHolder = std::make_unique<asio::io_context>();
  asio::io_context& ioc = *iocHolder;
  metrics::Init();
  gateway::DeclareGatewayMetrics();
  std::unique_ptr<httpx::Server> metricsServer;
  if (!flags.metricsAddr.empty()) {
    metricsServer = httpx::StartMetricsListener(ioc.get_executor(), flags.metricsAddr, "velmor");
  }

  auto issuer = issuerFromSecrets(secret, previous);
  auto backend = std::make_shared<gateway::AccountTmux>(flags.runDir, gateway::AccountTmux::ProductionHooks());
  auto server = gateway::Server::NewServer(gateway::Config{flags.hostID, flags.upstream, issuer, backend,
                                                           flags.secureCookie(), flags.coordEntry, *auditTrail});
  if (!server) return base::Errorf("velmor.NewServer: {}", server.error());
  // One I/O context per thread, like one event loop per core: a connection stays on the thread
  // that accepted it, with no strand and no hand-over between threads. The main context also
  // carries the listener, signals and the metrics listener.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  auto connContexts = std::make_unique<httpx::ThreadContexts>(n - 1);
  httpx::ServerOptions opts;
  opts.connection_executors.push_back(ioc.get_executor());
  for (auto& ex : connContexts->Executors()) opts.connection_executors.push_back(ex);
  auto main = std::make_unique<httpx::Server>(ioc.get_executor(), (*server)->Handler(), opts);

  base::Error result;
  bool done = false;
  audit::ReopenOnSignal(ioc.get_executor(), *auditTrail);
  asio::co_spawn(ioc, ServeUntilSignal(*main, flags), [&](std::exception_ptr e, base::Error err) {
    result = e ? base::Error::New("internal error") : err;
    done = true;
    ioc.stop();
  });
  httpx::RunContext(ioc);
  connContexts->Stop();
  (void)done;
  // Every context has stopped. Sockets go before the context they belong to (idle upstream
  // connections, then the listeners and their connections), and the unfinished tasks, destroyed
  // with their contexts, before the gateway they use.
  (*server)->CloseIdleUpstreams();
  main->Abandon();  // connections still open (the grace ran out) go with their own contexts
  main.reset();
  metricsServer.reset();
  connContexts.reset();
  iocHolder.reset();
  return result;
}

base::Error runMain(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "relay") {
    return RunRelay(std::vector<std::string>(args.begin() + 2, args.end()), ProcessEnv);
  }
  return run(args);
}

}  // namespace velmor::cmd
