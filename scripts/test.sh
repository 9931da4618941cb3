#!/usr/bin/env bash
# Bootstraps, builds and runs every test through CTest. Extra arguments go to ctest.
#   VELMOR_BUILD_DIR  build directory (default: build/)
#   VELMOR_SANITIZE   address | thread (a separate build directory is used)
#   VELMOR_FUZZ_SECONDS  seconds of fuzzing per libFuzzer target after the tests (default 10, 0 = none)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"

san=${VELMOR_SANITIZE:-}
build=${VELMOR_BUILD_DIR:-$root/build${san:+-$san}}
type=Release
[[ -n "$san" ]] && type=Debug
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$type -DVELMOR_SANITIZE="$san" >/dev/null
ninja -C "$build" -j"$(nproc)"
built=$(date +%s)
echo "test.sh: build took $((built - start)) s"

set +e
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@")
rc=$?
echo "test.sh: tests took $(($(date +%s) - built)) s"

# A short smoke run of every fuzz target (clang build of its own); sanitizer runs skip it.
fuzz_seconds=${VELMOR_FUZZ_SECONDS:-10}
if [[ -z "$san" && "$fuzz_seconds" != 0 ]]; then
  fuzzed=$(date +%s)
  "$root/scripts/fuzz.sh" "$fuzz_seconds" || rc=1
  echo "test.sh: fuzz smoke took $(($(date +%s) - fuzzed)) s"
fi
exit $rc
