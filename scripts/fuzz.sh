#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while; fails on the first finding.
#   scripts/fuzz.sh [seconds-per-target] [target-name-filter]
# Corpora persist in <build>/corpus/<target>, so longer local runs build on earlier ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
filter=${2:-}
build=${VELMOR_FUZZ_BUILD_DIR:-$root/build-fuzz}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_FUZZ=ON >/dev/null
mapfile -t entries < <(grep -e "$filter" "$build/fuzz-targets.txt" | sort)
if [[ ${#entries[@]} -eq 0 ]]; then
  echo "fuzz.sh: no fuzz targets match '$filter'"
  exit 1
fi
ninja -C "$build" -j"$(nproc)" $(printf '%s\n' "${entries[@]}" | cut -d' ' -f1)
failed=0
for entry in "${entries[@]}"; do
  read -r name bin max_len <<<"$entry"
  len_flag=()
  [[ "${max_len:-0}" != 0 ]] && len_flag=(-max_len="$max_len")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz.sh: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" "${len_flag[@]}" -artifact_prefix="$build/" -print_final_stats=1 "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz.sh: $name FAILED (see $build/$name.log)"; tail -30 "$build/$name.log"; failed=1
  else
    grep -h 'stat::number_of_executed_units' "$build/$name.log" | sed "s/^/fuzz.sh: $name /" || true
  fi
done
exit $failed
