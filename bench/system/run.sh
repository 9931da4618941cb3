#!/bin/sh
# Runs the whole-path benchmark with the programs of an existing build directory (builds nothing):
#   bench/system/run.sh BUILD_DIR [system_bench flags...]
# Needs velmor, velmor-coord, velmor-derp-relay, velmor-testbed-agent and system_bench built there.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [--keys N] [--max-sessions N] [--step-keys N] [--interval-ms N] [--reps N]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
for p in src/cmd/velmor testbed/coord/velmor-coord testbed/derp/velmor-derp-relay \
         testbed/agent/velmor-testbed-agent bench/system/system_bench; do
  if [ ! -x "$build/$p" ]; then
    echo "$0: $build/$p is missing; build it first" >&2
    exit 1
  fi
done
exec "$build/bench/system/system_bench" --build-dir "$build" "$@"
