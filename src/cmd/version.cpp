/*
 * Formats the build's version constants into one line, newline included.
 */
#include <fmt/format.h>

#include "cmd/build_info.h"

namespace velmor::cmd {

std::string VersionText() { return fmt::format("velmor {} (commit {}, {})\n", kVersion, kBuildCommit, kBuildType); }

}  // namespace velmor::cmd
