#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [seconds-per-target] [target-name-filter]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
filter=${2:-}
build=${VELMOR_FUZZ_BUILD_DIR:-$root/build-fuzz}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_FUZZ=ON >/dev/null
targets=$(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u | grep -e "$filter" || true)
if [[ -z "$targets" ]]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi
ninja -C "$build" $targets
failed=0
for t in $targets; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -1)
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz.sh: $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=0 "$corpus" >"$build/$t.log" 2>&1; then
    echo "fuzz.sh: $t FAILED (see $build/$t.log)"; tail -30 "$build/$t.log"; failed=1
  fi
done
exit $failed
