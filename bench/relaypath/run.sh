#!/bin/sh
# Runs the relay-path benchmark with the programs of an existing build directory (builds nothing):
#   bench/relaypath/run.sh BUILD_DIR [relaypath_bench flags...]
# Needs root, wireguard-go and wg, and velmor, velmor-coord, velmor-derp-relay, velmor-testbed-agent
# and relaypath_bench built there.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [--scenarios bcd] [--rounds N] [--seconds N] [--keys N] [--cc cubic,bbr] [--diag]" >&2
  echo "       $0 BUILD_DIR --idle 1000,10000 [--idle-device agent|standin] [--idle-batch N] [--idle-hold S]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
for p in src/cmd/velmor testbed/coord/velmor-coord testbed/derp/velmor-derp-relay \
         testbed/agent/velmor-testbed-agent bench/relaypath/relaypath_bench; do
  if [ ! -x "$build/$p" ]; then
    echo "$0: $build/$p is missing; build it first" >&2
    exit 1
  fi
done
exec "$build/bench/relaypath/relaypath_bench" --build-dir "$build" "$@"
