// The emulated paths that the overlay benchmarks (netstack/link_bench, relaypath/) compare on:
// a) no impairment, b) 50 ms round trip, c) 50 ms and 1 % loss each way, d) 150 ms and 2 % loss.
#pragma once

#include <chrono>

#include "link_emulator.h"

namespace velmor::bench {

struct LinkScenario {
  char name;
  std::chrono::milliseconds one_way;
  double loss;  // each way
};

inline constexpr LinkScenario kLinkScenarios[] = {{'a', std::chrono::milliseconds(0), 0},
                                                  {'b', std::chrono::milliseconds(25), 0},
                                                  {'c', std::chrono::milliseconds(25), 0.01},
                                                  {'d', std::chrono::milliseconds(75), 0.02}};

// The same delay and loss both ways, with a fixed seed so that runs lose the same packets.
inline netstack::testing::LinkParams Params(const LinkScenario& s) {
  return {.a_to_b = {s.one_way, s.loss}, .b_to_a = {s.one_way, s.loss}, .seed = 42};
}

}  // namespace velmor::bench
