// velmor-coord: the testbed's coordination server. Keeps its CA in --state-dir (created on first
// start), serves the relay API over mutual TLS, the console endpoints, and an admin API for
// scripts (bearer from COORD_ADMIN_TOKEN).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "coord_server.h"
#include "pki.h"

using namespace velmor;

namespace {

// Sets ok by whether the file could be opened. The caller has to test it, since a missing file and
// an empty one both give an empty string.
std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = bool(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True only if a single write took all the bytes and close succeeded. The mode given to open
// counts only when the file is created, so fchmod applies it to an existing file too.
bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
  ::fchmod(fd, mode);
  return ::close(fd) == 0 && ok;
}

// Drops empty items and keeps spaces: "a,,b" gives a and b. An empty string gives an empty list,
// for which IssueServerCert adds no alternative names.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "velmor-coord: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("velmor-coord");
  auto* listen = fs.String("listen", "127.0.0.1:8443", "relay API and console (asks for client certificates)");
  auto* consoleListen = fs.String("console-listen", "", "console only, without client certificates");
  auto* stateDir = fs.String("state-dir", "", "directory of the CA and server certificate (created)");
  auto* hostnames = fs.String("hostnames", "localhost,127.0.0.1", "names of the server certificate");
  auto* consoleOrigin = fs.String("console-origin", "", "console origin sent to relays");
  auto* relayPage = fs.String("relay-page", "", "origin of the relay page (CORS) and base of minted URLs");
  auto* regionsFile = fs.String("derp-regions", "", "JSON file with the DERP region table");
  auto* longPoll = fs.Duration("long-poll", std::chrono::seconds(40), "how long a peer-list poll is held");
  auto* certValidity = fs.Duration("client-cert-validity", std::chrono::hours(24 * 90), "client certificate lifetime");
  auto* joinTokenFile = fs.String("join-token-file", "", "write one fresh join token here at start (0600)");
  auto* devicesFile = fs.String("devices", "", "JSON file with an initial device list");
  auto* standby = fs.Bool("standby", false, "answer certificate renewals with 503");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto pr = fs.Parse(args);
  if (pr.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (pr.outcome == base::FlagSet::Outcome::kError) return Fail(pr.message);
  // The result of the mkdir below is ignored, as on later starts the directory exists. If it could
  // not be made, writing the CA fails and ends the program.
  if (stateDir->empty()) return Fail("--state-dir is required");
  ::mkdir(stateDir->c_str(), 0700);

  auto now = std::chrono::system_clock::now();
  bool ok = false;
  coord::CertKey ca;
  ca.certPEM = ReadFile(*stateDir + "/ca.crt", ok);
  // Tried only if the certificate opened, so ok stays true only when both files did. A loaded CA
  // has just its two PEM strings set, which is all that Make reads from an issuer.
  if (ok) ca.keyPEM = ReadFile(*stateDir + "/ca.key", ok);
  if (!ok) {
    // Valid from an hour ago, so that peers whose clocks run up to an hour behind accept it. 24 *
    // 3650 hours are 3650 days.
    auto fresh = coord::NewCA("velmor testbed coord CA", now - std::chrono::hours(1), std::chrono::hours(24 * 3650));
    if (!fresh) return Fail(fresh.error().Message());
    ca = *fresh;
    // The key goes first: if a first start ends between the two writes, ca.crt is missing and the
    // next start creates a new pair.
    if (!WriteFile(*stateDir + "/ca.key", ca.keyPEM, 0600) || !WriteFile(*stateDir + "/ca.crt", ca.certPEM, 0644)) {
      return Fail("cannot write the CA into " + *stateDir);
    }
  }
  // Issued anew at each start and not saved here, so a changed --hostnames takes effect with a
  // restart while the CA stays the same.
  auto server = coord::IssueServerCert(ca, SplitComma(*hostnames), now - std::chrono::hours(1), std::chrono::hours(24 * 365));
  if (!server) return Fail(server.error().Message());

  coord::Options opts;
  opts.consoleOrigin = *consoleOrigin;
  opts.relayPageOrigin = *relayPage;
  opts.relayPageBase = *relayPage;
  opts.clientCertValidity = std::chrono::duration_cast<std::chrono::seconds>(*certValidity);
  opts.standby = *standby;
  if (const char* s = std::getenv("VELMOR_SECRET"); s != nullptr && *s != '\0') opts.gatewaySecrets.push_back(s);
  if (!regionsFile->empty()) {
    auto v = base::JsonParseExact(ReadFile(*regionsFile, ok));
    if (!ok || !v || termnet::FromJson(*v, opts.regions)) return Fail("cannot read the region table " + *regionsFile);
  }
  auto state = std::make_shared<coord::CoordState>(ca, opts);
  if (!devicesFile->empty()) {
    auto v = base::JsonParseExact(ReadFile(*devicesFile, ok));
    if (!ok || !v || !v->is_array()) return Fail("cannot read the device list " + *devicesFile);
    // Devices go in before the server starts, so the first request already finds them. One bad
    // entry ends the program.
    for (const auto& d : v->get_array()) {
      termnet::TermRelayPeer p;
      if (termnet::FromJson(d, p) || state->UpsertDevice(p)) return Fail("bad device in " + *devicesFile);
    }
  }
  if (!joinTokenFile->empty() && !WriteFile(*joinTokenFile, state->NewJoinToken() + "\n", 0600)) {
    return Fail("cannot write " + *joinTokenFile);
  }

  coord::ServerConfig cfg;
  cfg.listen = *listen;
  cfg.consoleListen = *consoleListen;
  cfg.longPollHold = *longPoll;
  cfg.serverCert = *server;
  if (const char* t = std::getenv("COORD_ADMIN_TOKEN"); t != nullptr) cfg.adminToken = t;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before Start: new threads inherit the mask, and a thread with these signals
  // unblocked could take one and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  coord::CoordServer srv(state, cfg);
  if (auto err = srv.Start()) return Fail(err.Message());
  base::Logf("velmor-coord: serving on {}{}", srv.Addr(), srv.ConsoleAddr().empty() ? "" : " and " + srv.ConsoleAddr());
  int sig = 0;
  // The main thread waits here, and shutdown runs as ordinary code, not in a signal handler, so
  // Stop may lock and join.
  sigwait(&set, &sig);
  srv.Stop();
  base::Logf("velmor-coord: stopped");
  return 0;
}
