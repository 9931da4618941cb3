// Keystroke-to-echo latency over the whole device-terminal path, against a direct WebSocket to a
// plain agent measured in the same run, and how many concurrently typing sessions one relay
// carries before its p99 latency doubles.
//
//   system_bench --build-dir DIR [--keys N] [--max-sessions N] [--step-keys N] [--interval-ms N] [--reps N]
//
// Each keystroke is one input frame with one letter; it counts as echoed when the letter comes
// back in an output frame (the device's terminal echoes it). The shell is cat, so nothing but the
// echo is written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "testbed/agent/stack_rig.h"

using namespace velmor;
using namespace velmor::testbed;
using namespace std::chrono_literals;

namespace {

int Fail(const std::string& msg) {
  std::fprintf(stderr, "system_bench: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("system_bench");
  auto* buildDir = fs.String("build-dir", "", "build directory holding the programs (required)");
  auto* keys = fs.Int("keys", 400, "keystrokes per latency path");
  auto* maxSessions = fs.Int("max-sessions", 128, "largest session count of the concurrency steps");
  auto* stepKeys = fs.Int("step-keys", 100, "keystrokes per session in each concurrency step");
  auto* reps = fs.Int("reps", 3, "runs per concurrency step (the median run counts)");
  auto* intervalMs = fs.Int("interval-ms", 50, "pause between keystrokes of one session in the concurrency steps");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = fs.Parse(args);
  if (parsed.outcome != base::FlagSet::Outcome::kOk || buildDir->empty() || *reps < 1 || *keys < 1) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 2;
  }

  std::string err;
  auto stack = OverlayStack::Start(StackPrograms::InBuildDir(*buildDir), err);
  if (!stack) return Fail(err);
  auto derpDev = stack->AddDevice("dev-derp", "100.64.0.2", err);
  if (!derpDev) return Fail(err);
  auto udpDev = stack->AddDevice("dev-udp", "100.64.0.3", err);
  if (!udpDev) return Fail(err);
  if (!stack->WaitRelayMetric("vpn_velmor_relay_peers 2", 20s)) return Fail("the relay did not take both devices");
  auto derpAgent = stack->StartOverlayAgent(*derpDev, false, err, "/bin/cat");
  if (!derpAgent) return Fail(err);
  auto udpAgent = stack->StartOverlayAgent(*udpDev, true, err, "/bin/cat");
  if (!udpAgent) return Fail(err);
  std::string plainAddr;
  auto plainAgent = stack->StartPlainAgent(udpDev->id, plainAddr, err, "/bin/cat");
  if (!plainAgent) return Fail(err);

  // --- latency per path, one session each, back to back ---
  struct Path {
    const char* name;
    std::string device;
    bool viaRelay;
    Percentiles result;
  };
  std::vector<Path> paths{{"direct WebSocket to agent (anchor)", udpDev->id, false, {}},
                          {"relay -> WireGuard/UDP -> agent", udpDev->id, true, {}},
                          {"relay -> WireGuard/DERP -> agent", derpDev->id, true, {}}};
  // The paths take turns key by key, so that whatever else the machine does hits all of them alike.
  int viewer = 0;
  std::vector<std::unique_ptr<TerminalClient>> latencyTerms;
  std::vector<std::vector<double>> samples(paths.size());
  for (auto& p : paths) {
    auto ticket = stack->MintOpenTicket(p.device, "lat-" + std::to_string(viewer++), err);
    if (!ticket) return Fail(err);
    auto term = std::make_unique<TerminalClient>();
    bool ok = p.viaRelay ? term->OpenRelay(stack->RelaySocket(), *ticket, err) : term->OpenAgent(plainAddr, *ticket, err);
    std::vector<double> warm;
    if (!ok || !TypeAndMeasure(*term, 50, 0ms, warm)) return Fail(std::string(p.name) + ": " + err);
    latencyTerms.push_back(std::move(term));
  }
  for (int k = 0; k < *keys; k++) {
    for (std::size_t i = 0; i < paths.size(); i++) {
      std::vector<double> one;
      if (!TypeAndMeasure(*latencyTerms[i], 1, 0ms, one, k + 1)) return Fail(std::string(paths[i].name) + ": an echo was lost");
      samples[i].push_back(one[0]);
    }
  }
  for (std::size_t i = 0; i < paths.size(); i++) paths[i].result = Summarize(std::move(samples[i]));
  latencyTerms.clear();
  const Percentiles anchor = paths[0].result;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f) != nullptr) std::printf("\nload average (1, 5, 15 min): %s", load);
    std::fclose(f);
  }
  std::printf("\nkeystroke-to-echo latency (%lld keys per path, same run)\n", static_cast<long long>(*keys));
  std::printf("%-36s %10s %10s %10s %10s\n", "path", "p50 us", "p99 us", "p50 x", "p99 x");
  for (const auto& p : paths) {
    std::printf("%-36s %10.0f %10.0f %10.2f %10.2f\n", p.name, p.result.p50, p.result.p99, p.result.p50 / anchor.p50,
                p.result.p99 / anchor.p99);
  }

  // --- concurrent typing sessions through the relay over UDP, and as many straight to the agent ---
  // One step: `n` sessions typing at once; the echo times of all of them together.
  auto runStep = [&](int n, bool viaRelay, bool& lost) -> std::optional<Percentiles> {
    std::vector<std::unique_ptr<TerminalClient>> terms;
    for (int i = 0; i < n; i++) {
      auto ticket = stack->MintOpenTicket(udpDev->id, "step-" + std::to_string(viewer++), err);
      if (!ticket) return std::nullopt;
      auto term = std::make_unique<TerminalClient>();
      bool ok = viaRelay ? term->OpenRelay(stack->RelaySocket(), *ticket, err) : term->OpenAgent(plainAddr, *ticket, err);
      std::vector<double> warm;
      if (!ok) return std::nullopt;
      if (!TypeAndMeasure(*term, 3, 0ms, warm)) {
        err = "session " + std::to_string(i + 1) + " of " + std::to_string(n) + ": no echo of its first keys within 10 s";
        return std::nullopt;
      }
      terms.push_back(std::move(term));
    }
    std::mutex mu;
    std::vector<double> all;
    std::atomic<int> failed{0};
    std::vector<std::thread> typists;
    for (int i = 0; i < n; i++) {
      typists.emplace_back([&, i] {
        // Spread the sessions' keystrokes over the interval instead of sending them in lockstep.
        std::this_thread::sleep_for(std::chrono::milliseconds(*intervalMs) * i / n);
        std::vector<double> mine;
        if (!TypeAndMeasure(*terms[i], static_cast<int>(*stepKeys), std::chrono::milliseconds(*intervalMs), mine)) {
          failed++;
        }
        std::lock_guard l(mu);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : typists) t.join();
    for (auto& term : terms) (void)term->Type("\x15\x04");  // end the line, then cat: the shell exits
    lost = failed > 0;
    return Summarize(std::move(all));
  };

  std::printf("\nconcurrent sessions, each typing a key every %lld ms (%lld keys each per run, median of %lld runs)\n",
              static_cast<long long>(*intervalMs), static_cast<long long>(*stepKeys), static_cast<long long>(*reps));
  std::printf("%-10s %14s %14s %12s %16s\n", "sessions", "relay p50 us", "relay p99 us", "p99 / best",
              "direct p99 us");
  double baseP99 = 0;
  int carried = 0;
  for (int n = 1; n <= *maxSessions; n *= 2) {
    // Relayed and direct runs alternate; each figure is the median of its runs, so that one burst
    // of outside load does not decide a step.
    bool lost = false;
    std::vector<Percentiles> relayedRuns, directRuns;
    for (int r = 0; r < *reps; r++) {
      bool runLost = false, directLost = false;
      auto relayedRun = runStep(n, true, runLost);
      if (!relayedRun) return Fail("relayed sessions did not start: " + err);
      auto directRun = runStep(n, false, directLost);
      if (!directRun) return Fail("direct sessions did not start: " + err);
      lost = lost || runLost;
      relayedRuns.push_back(*relayedRun);
      directRuns.push_back(*directRun);
    }
    auto median = [](std::vector<Percentiles> runs) {
      std::sort(runs.begin(), runs.end(), [](const Percentiles& a, const Percentiles& b) { return a.p99 < b.p99; });
      return runs[runs.size() / 2];
    };
    const auto relayed = std::optional<Percentiles>(median(relayedRuns));
    const auto direct = std::optional<Percentiles>(median(directRuns));
    // The light-load reference is the lowest p99 of the steps so far: a first step that caught a
    // burst of outside load would otherwise make every later step look fine.
    baseP99 = n == 1 ? relayed->p99 : std::min(baseP99, relayed->p99);
    std::printf("%-10d %14.0f %14.0f %12.2f %16.0f%s\n", n, relayed->p50, relayed->p99, relayed->p99 / baseP99,
                direct->p99, lost ? "  (relayed echoes lost)" : "");
    std::fflush(stdout);
    if (lost || relayed->p99 > 2 * baseP99) break;
    carried = n;
  }
  std::printf("\nsessions carried before the relayed p99 doubled: %d%s\n", carried,
              carried * 2 > *maxSessions ? " (the largest step tried)" : "");
  return 0;
}
