// velmor-derp-relay: the overlay's datagram relay as a stand-alone program for tests and demos.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "base/flags.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "relay.h"

using namespace velmor;

int main(int argc, char** argv) {
  base::FlagSet fs("velmor-derp-relay");
  auto* addr = fs.String("addr", "127.0.0.1:3340", "listen address (host:port)");
  auto* region = fs.String("region", "", "region identifier reported in REGISTER_ACK");
  auto* pop = fs.String("pop", "enforce", "proof of possession: off, grace or enforce");
  auto* cert = fs.String("tls-cert", "", "PEM certificate chain; serves TLS when set");
  auto* key = fs.String("tls-key", "", "PEM private key for --tls-cert");
  auto* reg_timeout = fs.Duration("register-timeout", std::chrono::seconds(5), "time allowed for REGISTER and proof");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = fs.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::fprintf(stderr, "%s", fs.Usage().c_str());
    return 0;
  }
  // Exit code 2 stands for a wrong command line, 1 for a failure to load the certificate or start
  // listening.
  if (parsed.outcome != base::FlagSet::Outcome::kOk) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), fs.Usage().c_str());
    return 2;
  }

  derp::testbed::RelayOptions opts;
  opts.region = *region;
  // "enforce" passes the checks without setting opts.pop, so it relies on the default in
  // RelayOptions.
  if (*pop == "off") {
    opts.pop = derp::testbed::PopMode::Off;
  } else if (*pop == "grace") {
    opts.pop = derp::testbed::PopMode::Grace;
  } else if (*pop != "enforce") {
    std::fprintf(stderr, "velmor-derp-relay: --pop must be off, grace or enforce\n");
    return 2;
  }
  // One flag sets both limits, and the relay starts each afresh. With the default of 5 seconds, a
  // client has up to 5 for REGISTER and 5 more for its proof, after up to 5 for the TLS handshake,
  // if there is one.
  opts.register_timeout = opts.proof_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*reg_timeout);
  if (!cert->empty()) {
    auto tls = derp::testbed::LoadServerTLS(*cert, *key);
    if (!tls) {
      std::fprintf(stderr, "velmor-derp-relay: %s\n", tls.error().Message().c_str());
      return 1;
    }
    opts.tls = *tls;
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread inherits the mask; sigwait below takes them

  // Binding happens inside this call, so a port already in use is reported here and not from a
  // thread.
  auto relay = derp::testbed::Relay::Start(*addr, opts);
  if (!relay) {
    std::fprintf(stderr, "velmor-derp-relay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  // Port() gives the port really bound, which matters when --addr asks for port 0.
  base::Logf("derp: relay listening on port {} (region {}, pop {}, tls {})", (*relay)->Port(),
             base::Quote(*region), *pop, opts.tls ? "on" : "off");
  int sig = 0;
  // Returns on the first SIGINT or SIGTERM. Stop then joins the relay's threads before the program
  // ends.
  sigwait(&sigs, &sig);
  (*relay)->Stop();
  base::Logf("derp: relay stopped");
  return 0;
}
