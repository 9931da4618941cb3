// Runs our WireGuard engine as a kernel network interface for benchmarks:
//   wg_bench_node <ifname> <config-file>
// The config file holds configuration text (hex keys). The interface is created with MTU 1420
// and left for the caller to address and bring up; the engine runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "wireguard/device.h"
#include "wireguard/kernel_tun.h"
#include "wireguard/std_net_bind.h"

using namespace velmor::wireguard;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <ifname> <config-file>\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  std::ifstream in(argv[2]);
  std::stringstream config;
  config << in.rdbuf();
  auto tun = CreateKernelTun(argv[1], 1420);
  if (!tun.ok()) {
    std::fprintf(stderr, "create TUN: %s\n", tun.error().Message().c_str());
    return 1;
  }
  const char* verbose = std::getenv("WG_VERBOSE");
  Device device(*tun, std::make_shared<StdNetBind>(),
                MakeLogger(verbose && std::string(verbose) == "1" ? LogLevel::kVerbose : LogLevel::kError, "wg/"));
  if (auto err = device.IpcSet(config.str())) {
    std::fprintf(stderr, "configure: %s\n", err.Message().c_str());
    return 1;
  }
  if (auto err = device.Up()) {
    std::fprintf(stderr, "up: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  device.Close();
  return 0;
}
