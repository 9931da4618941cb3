/*
 * Passes the whole argv to runMain; an error goes to stderr and gives exit status 1.
 */
#include <cstdio>

#include "cmd/gateway_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto err = velmor::cmd::runMain(args)) {
    std::fprintf(stderr, "velmor: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
