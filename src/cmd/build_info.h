// What `velmor --version` prints: the version (from debian/changelog, as the package's), the
// source commit and the build type.
#pragma once

#include <string>
#include <string_view>

#include "cmd/version.h"  // generated: kVersion

namespace velmor::cmd {

extern const char* const kBuildCommit;  // short commit, "-dirty" with local changes; "unknown" outside git
extern const char* const kBuildType;    // CMake's build type

// "velmor v0.8.4 (commit 0123abcd4567, Release)\n"
std::string VersionText();

}  // namespace velmor::cmd
