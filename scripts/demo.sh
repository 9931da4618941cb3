#!/usr/bin/env bash
# The main job: builds velmor and starts the live local demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
build=${VELMOR_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build"
# The gateway demo: the web-terminal stand-in, velmor in gateway mode, a pushed access snapshot and
# a printed /open URL. It runs until interrupted.
VELMOR_BUILD_DIR=$build exec "$root/scripts/demo-gateway.sh" "$@"
