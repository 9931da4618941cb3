/*
 * Runs a whole overlay on loopback as child processes and drives terminals through it for tests
 * and measurements. OverlayStack::Start brings up the DERP server, coord and the relay in that
 * order, since each needs a port, file or token produced by the one before, and learns addresses
 * from their log lines. Devices and tickets are then made through coord's admin API with curl, and
 * agents are started against the running stack. TerminalClient speaks the terminal protocol over a
 * WebSocket, either through the relay's Unix socket or straight to an agent, and TypeAndMeasure
 * and Summarize turn its echoes into latency figures.
 */
#include "testbed/agent/stack_rig.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "crypto/key.h"
#include "devtermproto/frame.h"
#include "devtermproto/hello.h"
#include "token/jws.h"

namespace velmor::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRegion = "r1";
constexpr const char* kSubprotocol = "kalto-devterm.v1";
constexpr const char* kRelayHost = "relay.test";

// A file that can't be opened reads as an empty string. WaitLog relies on this, because it may
// poll before the child has created its log.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns what the command printed and drops its exit status, so callers judge success by the
// text. Standard error is included only if the command redirects it, and a failed popen gives an
// empty string.
std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// A port the kernel hands out for an ephemeral bind; free right after closing.
int FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The zero port in `a` asks the kernel to choose, and getsockname then overwrites `a` with the
  // choice. If either call fails the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The text after `marker` in `line`, up to the next blank.
std::string After(const std::string& line, std::string_view marker) {
  // With the line "relay listening on port 4000" and the marker "port ", the result is "4000". A
  // missing marker gives an empty string, and a value that ends the line is taken whole.
  auto at = line.find(marker);
  if (at == std::string::npos) return {};
  std::string rest = line.substr(at + marker.size());
  return rest.substr(0, rest.find_first_of(" \n"));
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// --- ChildProcess ---

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env, std::string logPath)
    : logPath_(std::move(logPath)) {
  // The parent, or a failed fork with pid_ at -1, leaves here, and everything below runs in the
  // child. After a failed fork WaitLog gives up after one look at the log and Stop does nothing.
  pid_ = ::fork();
  if (pid_ != 0) return;
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the program, including the SIGTERM that Stop sends.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Settings of the gateway mode that relay mode refuses to start with.
  for (const char* name : {"VELMOR_SECRET", "VELMOR_SECRET_PREV", "VELMOR_CREDENTIAL", "VELMOR_UPSTREAM",
                           "VELMOR_HOST_ID", "VELMOR_ADDR", "VELMOR_COORD_ENTRY", "VELMOR_INSECURE_COOKIE"}) {
    ::unsetenv(name);
  }
  // Applied after the removals above, so a caller can still pass one of those names on purpose.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  // The pointers refer to strings owned by `argv`, which live until execv replaces the process.
  // execv doesn't search PATH, so the first entry must be a path to the program.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

ChildProcess::~ChildProcess() { Stop(); }

std::string ChildProcess::Log() const { return Slurp(logPath_); }

// Polls the log from its beginning each time and returns the first line containing `needle`, even
// one written before the call. It gives up when the child has exited or the timeout has passed,
// and the log is read at least once whatever the timeout.
std::optional<std::string> ChildProcess::WaitLog(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) return line;
    }
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be given to another process. Forgetting it
      // keeps Stop from signalling a stranger.
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Asks with SIGTERM, allows five seconds, then kills. It returns only after the child is reaped,
// so its ports and files are released, and a second call does nothing.
void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

// --- OverlayStack ---

StackPrograms StackPrograms::InBuildDir(const std::string& dir) {
  return {dir + "/src/cmd/velmor", dir + "/testbed/coord/velmor-coord", dir + "/testbed/derp/velmor-derp-relay",
          dir + "/testbed/agent/velmor-testbed-agent"};
}

std::string OverlayStack::NextLog(const std::string& name) {
  // The counter gives each process its own file. Logs are opened for appending, so with a shared
  // name WaitLog could match a line left by an earlier process.
  return dir_ + "/" + std::to_string(++logs_) + "-" + name + ".log";
}

// Returns the response body or, because of the redirect, curl's own error text. An HTTP error
// status isn't reported separately, so callers look for the field they expect and put the answer
// in `err` otherwise.
std::string OverlayStack::Admin(const std::string& method, const std::string& path, const std::string& body) const {
  std::string cmd = "curl -sS --max-time 20 --cacert " + ShellQuote(dir_ + "/coord/ca.crt") + " -X " + method +
                    " -H " + ShellQuote("Authorization: Bearer " + adminToken_);
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + ShellQuote(body);
  return Run(cmd + " " + ShellQuote("https://" + coordAddr_ + path) + " 2>&1");
}

std::string OverlayStack::RelayMetrics() const {
  return Run("curl -sS --max-time 10 " + ShellQuote("http://" + relayMetrics_ + "/metrics") + " 2>&1");
}

namespace {

// coord's CA, made ahead of coord (which adopts it), and a DERP server certificate it issued.
bool MakeDerpCertificates(const std::string& dir, std::string& err) {
  const std::string coordDir = dir + "/coord";
  std::filesystem::create_directories(coordDir);
  ::chmod(coordDir.c_str(), 0700);
  std::ofstream(dir + "/derp.ext") << "subjectAltName=DNS:derp.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  const std::string q = ShellQuote(dir);
  const std::string out = Run(
      "{ set -e; cd " + q +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout coord/ca.key -out coord/ca.crt"
      " -days 2 -subj /CN=velmor-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign"
      "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout derp.key -out derp.csr -subj /CN=derp.test"
      "; openssl x509 -req -in derp.csr -CA coord/ca.crt -CAkey coord/ca.key -CAcreateserial -out derp.crt -days 2"
      " -extfile derp.ext; chmod 600 coord/ca.key derp.key; echo made; } 2>&1");
  // `set -e` ends the shell at the first failing command, so the marker is printed only when every
  // step worked. Run doesn't report the exit status, which leaves the marker as the sign of
  // success.
  if (out.find("made") == std::string::npos) {
    err = "cannot make the DERP certificates: " + out;
    return false;
  }
  return true;
}

}  // namespace

// On failure this returns null with the reason in `err`. Dropping `s` then stops whatever was
// already started and normally deletes the directory, which is why the messages carry the log text
// itself.
std::unique_ptr<OverlayStack> OverlayStack::Start(const StackPrograms& programs, std::string& err,
                                                  const StackOptions& options) {
  std::unique_ptr<OverlayStack> s(new OverlayStack());
  s->programs_ = programs;
  s->options_ = options;
  char tmpl[] = "/tmp/velmor-overlay-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    err = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;
  s->adminToken_ = "admin-" + std::to_string(::getpid());

  std::vector<std::string> derpArgs{programs.derp, "--addr=127.0.0.1:0", std::string("--region=") + kRegion};
  if (options.derpTLS) {
    if (!MakeDerpCertificates(s->dir_, err)) return nullptr;
    derpArgs.push_back("--tls-cert=" + s->dir_ + "/derp.crt");
    derpArgs.push_back("--tls-key=" + s->dir_ + "/derp.key");
  }
  s->derp_ = std::make_unique<ChildProcess>(derpArgs, std::vector<std::pair<std::string, std::string>>{},
                                            s->NextLog("derp"));
  auto line = s->derp_->WaitLog("relay listening on port", 10s);
  if (!line) {
    err = "DERP server did not start: " + s->derp_->Log();
    return nullptr;
  }
  // The server was told to listen on port 0, so its log line is where the chosen port is found.
  s->derpPort_ = After(*line, "port ");

  // Over TLS the region is named as in production and dialled on loopback.
  std::ofstream(s->dir_ + "/regions.json")
      << R"([{"regionId":")" << kRegion << R"(","regionName":"loopback","hostname":")"
      << (options.derpTLS ? "derp.test" : "127.0.0.1") << R"(","port":)" << s->derpPort_
      << (options.derpTLS ? R"(,"tls":true,"dialHost":"127.0.0.1","dialPort":)" + s->derpPort_ : std::string())
      << "}]";
  // The regions file was written through a temporary stream, which is closed by the end of its
  // statement, so it is complete before coord opens it.
  s->coord_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{programs.coord, "--state-dir=" + s->dir_ + "/coord", "--listen=127.0.0.1:0",
                               "--derp-regions=" + s->dir_ + "/regions.json",
                               "--join-token-file=" + s->dir_ + "/join-token",
                               std::string("--relay-page=https://") + kRelayHost,
                               "--console-origin=https://127.0.0.1"},
      std::vector<std::pair<std::string, std::string>>{{"COORD_ADMIN_TOKEN", s->adminToken_}}, s->NextLog("coord"));
  line = s->coord_->WaitLog("serving on ", 20s);
  if (!line) {
    err = "coord did not start: " + s->coord_->Log();
    return nullptr;
  }
  s->coordAddr_ = After(*line, "serving on ");

  // Read only after coord reports that it is serving. The trailing newline is stripped because the
  // token goes to the relay as an environment value.
  std::string joinToken = Slurp(s->dir_ + "/join-token");
  while (!joinToken.empty() && joinToken.back() == '\n') joinToken.pop_back();
  s->relaySocket_ = s->dir_ + "/relay.sock";
  // Unlike the servers above, the relay is given fixed ports: RelayMetrics and the agents' direct
  // endpoint are built from these numbers, not from its log.
  s->relayMetrics_ = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  const int wgPort = FreePort(SOCK_DGRAM);
  s->relayUDPPort_ = wgPort;
  s->relayUDP_ = "127.0.0.1:" + std::to_string(wgPort);
  s->relay_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{programs.velmor, "relay", "--listen=" + s->relaySocket_,
                               "--state-dir=" + s->dir_ + "/relay", "--coord=https://" + s->coordAddr_,
                               "--coord-ca=" + s->dir_ + "/coord/ca.crt", std::string("--home-region=") + kRegion,
                               "--metrics-addr=" + s->relayMetrics_, "--wg-port=" + std::to_string(wgPort)},
      std::vector<std::pair<std::string, std::string>>{{"VELMOR_RELAY_JOIN_TOKEN", joinToken}}, s->NextLog("relay"));
  if (!s->relay_->WaitLog("serving on unix:", 30s)) {
    err = "relay did not start: " + s->relay_->Log();
    return nullptr;
  }

  auto relays = base::JsonParseExact(s->Admin("GET", "/admin/relays"));
  // Exactly one relay must be listed, since the entry's id goes into every ticket request and its
  // key and address into every overlay agent's command line.
  if (!relays || !relays->is_array() || relays->get_array().size() != 1) {
    err = "GET /admin/relays did not list the relay";
    return nullptr;
  }
  const auto& r = relays->get_array()[0].get_object();
  s->relayID_ = base::JsonString(r, "relayId");
  s->relayKey_ = base::JsonString(r, "publicKey");
  s->relayVIP_ = base::JsonString(r, "virtualIP");
  s->keysFile_ = s->dir_ + "/keys.txt";
  // The agents receive this file through --keys, so it has to be in place before any of them
  // starts.
  std::ofstream(s->keysFile_) << s->Admin("GET", "/admin/devterm-keys.txt");
  return s;
}

// Processes stop in the reverse of their start order, and all before the directory is removed, so
// none is still writing there. Setting VELMOR_KEEP_STACK_DIR to any value keeps the logs and keys.
OverlayStack::~OverlayStack() {
  relay_.reset();
  coord_.reset();
  derp_.reset();
  if (!dir_.empty() && std::getenv("VELMOR_KEEP_STACK_DIR") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Creates the key pair locally and registers only its public half with coord. The private half
// goes to a file as one base64 line, the form LoadOrCreateKey reads, and StartOverlayAgent passes
// its path on.
std::optional<OverlayDevice> OverlayStack::AddDevice(const std::string& id, const std::string& vip, std::string& err) {
  auto key = crypto::GenerateKey();
  if (!key) {
    err = key.error().Message();
    return std::nullopt;
  }
  OverlayDevice d{id, vip, dir_ + "/" + id + ".key", key->Public().Base64()};
  std::ofstream(d.keyFile) << key->Base64() << "\n";
  ::chmod(d.keyFile.c_str(), 0600);
  boost::json::object rec{{"deviceId", id}, {"publicKey", d.publicKey}, {"virtualIP", vip}, {"homeRegionID", kRegion}};
  std::string answer = Admin("POST", "/admin/devices", base::JsonEncode(rec));
  if (answer.find("\"version\"") == std::string::npos) {
    err = "POST /admin/devices: " + answer;
    return std::nullopt;
  }
  return d;
}

bool OverlayStack::WaitRelayMetric(const std::string& sample, std::chrono::milliseconds timeout) {
  // The newlines force a match on a whole line, so waiting for "x 1" isn't satisfied by "x 10".
  const std::string want = "\n" + sample + "\n";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (RelayMetrics().find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// With `direct` the agent is given the relay's UDP address; without it the peer is reached through
// DERP. The returned object owns the process, so dropping it stops the agent.
std::unique_ptr<ChildProcess> OverlayStack::StartOverlayAgent(const OverlayDevice& d, bool direct, std::string& err,
                                                              const std::string& shell) {
  std::vector<std::string> argv{programs_.agent,
                                "--overlay",
                                "--device=" + d.id,
                                "--keys=" + keysFile_,
                                "--shell=" + shell,
                                "--wg-key=" + d.keyFile,
                                "--vip=" + d.vip,
                                (options_.derpTLS ? "--derp=derps://127.0.0.1:" : "--derp=derp://127.0.0.1:") + derpPort_,
                                std::string("--derp-region=") + kRegion,
                                "--relay-key=" + relayKey_,
                                "--relay-vip=" + relayVIP_};
  if (direct) argv.push_back("--relay-endpoint=" + relayUDP_);
  if (options_.derpTLS) argv.push_back("--derp-ca=" + dir_ + "/coord/ca.crt");
  auto agent = std::make_unique<ChildProcess>(argv, std::vector<std::pair<std::string, std::string>>{},
                                              NextLog("agent-" + d.id));
  if (!agent->WaitLog("listening on " + d.vip + ":7690 (overlay)", 20s)) {
    err = "overlay agent did not start: " + agent->Log();
    return nullptr;
  }
  return agent;
}

std::unique_ptr<ChildProcess> OverlayStack::StartPlainAgent(const std::string& deviceId, std::string& hostPort,
                                                            std::string& err, const PlainAgent& options) {
  // `runIn` is a command prefix: the agent and its flags become arguments of that command. When it
  // isn't empty, its first entry is the program that is executed.
  std::vector<std::string> argv = options.runIn;
  for (std::string arg : {programs_.agent, "--listen=" + options.listen, "--device=" + deviceId,
                          "--keys=" + keysFile_, "--shell=" + options.shell}) {
    argv.push_back(std::move(arg));
  }
  if (!options.tcpCongestion.empty()) argv.push_back("--tcp-congestion=" + options.tcpCongestion);
  auto agent = std::make_unique<ChildProcess>(argv, std::vector<std::pair<std::string, std::string>>{},
                                              NextLog("plain-agent"));
  auto line = agent->WaitLog("listening on ", 10s);
  if (!line) {
    err = "plain agent did not start: " + agent->Log();
    return nullptr;
  }
  // Taken from the log rather than from `options.listen`, so the caller gets the real port even
  // when it asked for port 0.
  hostPort = After(*line, "listening on ");
  return agent;
}

std::optional<std::string> OverlayStack::MintOpenTicket(const std::string& deviceId, const std::string& viewer,
                                                        std::string& err) {
  boost::json::object req{{"relayId", relayID_}, {"deviceId", deviceId}, {"viewer", viewer}};
  std::string answer = Admin("POST", "/admin/devterm/open", base::JsonEncode(req));
  auto v = base::JsonParseExact(answer);
  if (!v || !v->is_object() || base::JsonString(v->get_object(), "open").empty()) {
    err = "POST /admin/devterm/open: " + answer;
    return std::nullopt;
  }
  return base::JsonString(v->get_object(), "open");
}

// Tickets come back in the order of `viewers`. The result is all or nothing: one bad answer or a
// wrong count gives an empty vector with the reason in `err`.
std::vector<std::string> OverlayStack::MintOpenTickets(const std::string& deviceId,
                                                       const std::vector<std::string>& viewers, std::string& err) {
  // One curl for all of them: a configuration file with one request per viewer, each answer
  // followed by a newline (coord's JSON has none of its own).
  const std::string config = dir_ + "/mint.curlrc";
  {
    std::ofstream out(config);
    auto quoted = [](const std::string& s) {
      std::string q = "\"";
      // Inside a quoted value of a curl configuration file, quotes and backslashes need a
      // backslash, so {"a":1} is written as "{\"a\":1}".
      for (char c : s) q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
      return q + "\"";
    };
    for (std::size_t i = 0; i < viewers.size(); i++) {
      boost::json::object req{{"relayId", relayID_}, {"deviceId", deviceId}, {"viewer", viewers[i]}};
      // Options don't carry over `next`, so each request repeats the certificate, headers and
      // limits.
      if (i > 0) out << "next\n";
      out << "url = " << quoted("https://" + coordAddr_ + "/admin/devterm/open") << "\n"
          << "cacert = " << quoted(dir_ + "/coord/ca.crt") << "\n"
          << "header = " << quoted("Authorization: Bearer " + adminToken_) << "\n"
          << "header = \"Content-Type: application/json\"\n"
          << "data-binary = " << quoted(base::JsonEncode(req)) << "\n"
          << "write-out = \"\\n\"\n"
          << "silent\nshow-error\nmax-time = 20\n";
    }
  }
  std::istringstream answers(Run("curl -K " + ShellQuote(config) + " 2>&1"));
  std::vector<std::string> tickets;
  for (std::string line; std::getline(answers, line);) {
    // Standard error is merged into the answers, so a curl error message arrives as a line that
    // doesn't parse and ends up in `err`.
    auto v = base::JsonParseExact(line);
    std::string open = v && v->is_object() ? base::JsonString(v->get_object(), "open") : "";
    if (open.empty()) {
      err = "POST /admin/devterm/open: " + line;
      return {};
    }
    tickets.push_back(std::move(open));
  }
  if (tickets.size() != viewers.size()) {
    err = "coord answered " + std::to_string(tickets.size()) + " of " + std::to_string(viewers.size()) + " tickets";
    return {};
  }
  return tickets;
}

void OverlayStack::StopDerp() { derp_->Stop(); }

// --- TerminalClient ---

struct TerminalClient::Impl {
  asio::io_context io;
  websocket::stream<asio::generic::stream_protocol::socket> ws{io};
  beast::flat_buffer buf;
  std::string output;
  std::size_t matched = 0;  // output before this offset was matched already
  bool open = false;

  // Runs one asynchronous operation to completion or until `timeout`, then cancels it.
  template <class Start>
  boost::system::error_code RunFor(Start start, std::chrono::milliseconds timeout) {
    // Stays empty until the handler runs, which tells a finished operation from one that ran out
    // of time. The handler's extra arguments are ignored, so it fits handshakes as well as reads
    // and writes.
    std::optional<boost::system::error_code> result;
    // An io_context that has run out of work stays stopped, and without a restart the next run
    // would return at once.
    io.restart();
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    io.run_for(timeout);
    if (!result) {
      boost::system::error_code ignored;
      // The handler refers to `result` and to the caller's buffers. Running the context again
      // after the cancel lets it finish while they still exist.
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  bool Connect(const asio::generic::stream_protocol::endpoint& ep, const std::string& host, const std::string& target,
               std::function<void(websocket::request_type&)> decorate, std::string& err) {
    boost::system::error_code ec;
    ws.next_layer().connect(ep, ec);
    if (ec) {
      err = "connect: " + ec.message();
      return false;
    }
    ws.set_option(websocket::stream_base::decorator([decorate](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, kSubprotocol);
      decorate(req);
    }));
    ws.read_message_max(devtermproto::kMaxFrameSize);
    websocket::response_type res;
    // `res` is filled in even when the server refuses the upgrade, so the error can show the HTTP
    // status and body.
    ec = RunFor([&](auto done) { ws.async_handshake(res, host, target, done); }, 10s);
    if (ec) {
      err = "handshake: " + ec.message() + " (" + std::to_string(res.result_int()) + " " + res.body() + ")";
      return false;
    }
    ws.binary(true);
    open = true;
    return true;
  }

  bool Send(std::string frame) {
    if (!open) return false;
    // The write refers to `frame` without copying it, which works because RunFor returns only when
    // the operation has finished or been cancelled and drained.
    auto ec = RunFor([&](auto done) { ws.async_write(asio::buffer(frame), done); }, 10s);
    if (ec) open = false;
    return !ec;
  }

  static devtermproto::Hello MakeHello(std::string ticket) {
    devtermproto::Hello h;
    h.V = devtermproto::kProtocolVersion;
    h.Ticket = std::move(ticket);
    h.Cols = 80;
    h.Rows = 24;
    h.Client.UA = "linux";
    return h;
  }
};

TerminalClient::TerminalClient() : impl_(std::make_unique<Impl>()) {}
TerminalClient::~TerminalClient() { Close(); }

// Through the relay the ticket travels in a hello frame, which has to be the first thing sent
// after the handshake. OpenAgent puts its hello in a request header instead.
bool TerminalClient::OpenRelay(const std::string& socketPath, const std::string& openTicket, std::string& err) {
  asio::generic::stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(socketPath)};
  if (!impl_->Connect(ep, kRelayHost, "/dt/ws",
                      [](websocket::request_type& req) {
                        req.set(http::field::origin, std::string("https://") + kRelayHost);
                      },
                      err)) {
    return false;
  }
  if (!impl_->Send(HelloFrame(openTicket))) {
    err = "hello not sent";
    return false;
  }
  return true;
}

bool TerminalClient::OpenAgent(const std::string& hostPort, const std::string& openTicket, std::string& err) {
  auto parsed = token::ParseCompact(openTicket);
  if (!parsed) {
    err = "open ticket: " + parsed.error().Message();
    return false;
  }
  // The agent isn't shown the open ticket itself but the device ticket carried inside it as the
  // claim "dt". The hello in the header therefore has an empty ticket.
  std::string deviceTicket = base::JsonString(parsed->claims, "dt");
  // The last colon separates the port, as the address may contain colons of its own.
  auto colon = hostPort.rfind(':');
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hostPort.substr(0, colon), ec);
  if (ec || colon == std::string::npos) {
    err = "bad agent address " + hostPort;
    return false;
  }
  asio::generic::stream_protocol::endpoint ep{
      asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))))};
  const std::string helloHeader = devtermproto::EncodeHelloHeader(Impl::MakeHello(""));
  return impl_->Connect(ep, hostPort, "/devterm/v1/attach",
                        [deviceTicket, helloHeader](websocket::request_type& req) {
                          req.set(http::field::authorization, "Bearer " + deviceTicket);
                          req.set("X-Devterm-Hello", helloHeader);
                        },
                        err);
}

bool TerminalClient::Type(std::string_view keys) {
  return impl_->Send(devtermproto::MakeFrame(devtermproto::kFrameInput, keys));
}

// Searches all output received so far, so text split over two frames is still found. Each success
// moves `matched` past the hit: with output "abab", two calls for "ab" match at 0 and 2, and a
// third waits for more.
bool TerminalClient::ReadUntil(std::string_view want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto at = impl_->output.find(want, impl_->matched); at != std::string::npos) {
      impl_->matched = at + want.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!impl_->open || left <= 0ms) return false;
    // async_read appends to the buffer, so without this the previous frame would be parsed again
    // in front of the new one.
    impl_->buf.clear();
    auto ec = impl_->RunFor([&](auto done) { impl_->ws.async_read(impl_->buf, done); }, left);
    if (ec) {
      impl_->open = false;  // a cancelled read leaves the stream unusable
      return false;
    }
    std::string frame = beast::buffers_to_string(impl_->buf.data());
    // Output and snapshot frames start with a type byte and eight more bytes before the terminal
    // data. Shorter, empty and other frames are skipped.
    if (frame.size() > 9 && (frame[0] == devtermproto::kFrameOutput || frame[0] == devtermproto::kFrameSnapshot)) {
      impl_->output.append(frame, 9);
    }
  }
}

const std::string& TerminalClient::Output() const { return impl_->output; }

// Counts the payload of output frames and returns it with the seconds from the start to the last
// frame. The clock is checked only between frames, so that time can exceed the window, and it is 0
// if nothing arrived. The bytes aren't added to Output, so ReadUntil won't find them later.
std::pair<std::size_t, double> TerminalClient::CountOutputFor(std::chrono::milliseconds window) {
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  std::size_t bytes = 0;
  while (impl_->open && last - start < window) {
    impl_->buf.clear();
    // The wait for one frame is bounded only so that a stalled path cannot hang the caller.
    auto ec = impl_->RunFor([&](auto done) { impl_->ws.async_read(impl_->buf, done); }, window + 30s);
    if (ec) {
      impl_->open = false;
      break;
    }
    last = std::chrono::steady_clock::now();
    constexpr std::size_t kOutputHeader = 1 + 8;  // the frame type and the output position
    const auto* data = static_cast<const char*>(impl_->buf.cdata().data());
    if (impl_->buf.size() > kOutputHeader && data[0] == devtermproto::kFrameOutput) {
      bytes += impl_->buf.size() - kOutputHeader;
    }
  }
  return {bytes, std::chrono::duration<double>(last - start).count()};
}

void TerminalClient::Close() {
  if (!impl_->open) return;
  // Cleared first, so the stream counts as closed whatever the closing handshake does. After a
  // failed read or write the flag is already false, and no handshake is tried on a broken stream.
  impl_->open = false;
  impl_->RunFor([&](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); }, 2s);
}

std::string HelloFrame(const std::string& openTicket) {
  return "H" + devtermproto::HelloJSON(TerminalClient::Impl::MakeHello(openTicket));
}

// Types one letter at a time and waits for its echo, appending each round trip in microseconds to
// `out`. `first` lets a later call continue the letter sequence and the line clearing where an
// earlier one ended. It stops at the first failure, keeping the samples taken so far.
bool TypeAndMeasure(TerminalClient& term, int keys, std::chrono::milliseconds interval, std::vector<double>& out,
                    int first) {
  constexpr int kKillLineEvery = 200;  // keeps the terminal's line buffer short
  auto next = std::chrono::steady_clock::now();
  for (int i = first; i < first + keys; i++) {
    // Byte 0x15 is Ctrl-U, which erases the input line. It is sent before the clock starts and
    // isn't counted as a key.
    if (i > 0 && i % kKillLineEvery == 0 && !term.Type("\x15")) return false;
    const std::string key(1, static_cast<char>('a' + i % 26));
    const auto t0 = std::chrono::steady_clock::now();
    if (!term.Type(key) || !term.ReadUntil(key, 10s)) return false;
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Advancing a fixed schedule rather than sleeping a full interval keeps the average rate
    // steady. After a slow echo the next keys follow without a pause until the schedule is caught
    // up.
    next += interval;
    std::this_thread::sleep_until(next);
  }
  return true;
}

// Takes a copy because it sorts. An empty input returns early with n at 0, before `back` or an
// index could touch a missing element.
Percentiles Summarize(std::vector<double> v) {
  Percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  // Picks an existing sample without interpolating. With 10 samples, p50 is v[5] and p99 is v[9],
  // which is also the maximum.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))]; };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

}  // namespace velmor::testbed
