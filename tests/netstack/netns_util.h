// Small helpers for programs that set up network namespaces by hand (the netstack benchmarks).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmor::netns_util {

// Runs a shell command; a failure throws.
inline void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Runs `fn` on a thread that has joined namespace `name`; returns its result.
template <class F>
auto InNamespace(const std::string& name, F fn) {
  int ns = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  decltype(fn()) result{};
  std::thread([&] {
    if (setns(ns, CLONE_NEWNET) == 0) result = fn();
  }).join();
  close(ns);
  return result;
}

}  // namespace velmor::netns_util
