#!/usr/bin/env bash
# The main job: builds velmor and brings the whole system up on loopback: the device-terminal
# relay side (coord, DERP server, Caddy, velmor relay, an overlay device agent) and the gateway
# demo (ttyd stand-in, velmor in gateway mode). Prints the URLs to open and runs until Ctrl-C.
#
#   scripts/demo.sh [--check]   (--check drives both in headless Chromium once and stops)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
build=${VELMOR_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build"
export VELMOR_BUILD_DIR=$build

if [ "${1:-}" = "--check" ]; then
  "$root/scripts/demo-relay.sh" --check
  exec "$root/scripts/demo-gateway.sh" --check
fi

pids=()
stop() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait
}
trap stop INT TERM EXIT

# Each part cleans up its own processes when it is stopped. The relay side goes first and marks
# itself ready once its URLs are printed, so the two sets of URLs do not interleave.
relay_dir=${VELMOR_DEMO_RELAY_DIR:-/tmp/velmor-demo-relay}
rm -f "$relay_dir/ready"
VELMOR_DEMO_RELAY_DIR=$relay_dir "$root/scripts/demo-relay.sh" &
pids+=($!)
until [ -e "$relay_dir/ready" ]; do
  kill -0 "${pids[0]}" 2>/dev/null || { echo "demo: the relay side did not come up" >&2; exit 1; }
  sleep 0.2
done
"$root/scripts/demo-gateway.sh" &
pids+=($!)
wait -n
