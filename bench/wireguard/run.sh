#!/usr/bin/env bash
# Throughput and CPU per gigabyte of our WireGuard engine against wireguard-go, with
# wireguard-go <-> wireguard-go on the same veth pair as the anchor, measured in one run.
#
#   sudo bench/wireguard/run.sh [build-dir] [seconds-per-transfer]
#
# Two namespaces joined by a veth pair. Side A always runs wireguard-go; side B runs
# wireguard-go (anchor) or our engine (wg_bench_node). A TCP bulk transfer crosses the tunnel
# in both directions; side B's engine process is the one whose CPU time is counted.
set -euo pipefail
umask 077

BUILD=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
SECS=${2:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
NODE=$BUILD/bench/wireguard/wg_bench_node
TP=$HERE/tcp_throughput.py
[[ $(id -u) == 0 ]] || { echo "run as root (network namespaces)"; exit 1; }
for t in wireguard-go wg ip python3; do command -v $t >/dev/null || { echo "missing $t"; exit 1; }; done
[[ -x $NODE ]] || { echo "build wg_bench_node first: ninja -C $BUILD wg_bench_node"; exit 1; }

ID=$$
NSA=vwgbA$ID NSB=vwgbB$ID
IFA=vwgA$ID IFB=vwgB$ID
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ip netns del $NSA 2>/dev/null || true
  ip netns del $NSB 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add $NSA
ip netns add $NSB
ip -n $NSA link set lo up
ip -n $NSB link set lo up
ip link add vbA$ID netns $NSA type veth peer name vbB$ID netns $NSB
ip -n $NSA addr add 192.168.77.1/24 dev vbA$ID
ip -n $NSB addr add 192.168.77.2/24 dev vbB$ID
ip -n $NSA link set vbA$ID up
ip -n $NSB link set vbB$ID up

wg genkey > "$TMP/a.key"; wg pubkey < "$TMP/a.key" > "$TMP/a.pub"
wg genkey > "$TMP/b.key"; wg pubkey < "$TMP/b.key" > "$TMP/b.pub"
hex() { python3 -c 'import base64,sys; print(base64.b64decode(open(sys.argv[1]).read().strip()).hex())' "$1"; }

wait_link() { for _ in $(seq 100); do ip -n "$1" link show "$2" >/dev/null 2>&1 && return 0; sleep 0.05; done; return 1; }

# start_wggo NS IF KEY PEERPUB PEERTUNIP PEERUNDERLAY TUNIP
start_wggo() {
  ip netns exec "$1" wireguard-go -f "$2" >/dev/null 2>&1 &
  PIDS+=($!); ENGINE_PID=$!
  wait_link "$1" "$2"
  for _ in $(seq 100); do
    ip netns exec "$1" wg set "$2" private-key "$3" listen-port 51820 peer "$(cat "$4")" \
      allowed-ips "$5/32" endpoint "$6:51820" 2>/dev/null && break
    sleep 0.05
  done
  ip -n "$1" addr add "$7/24" dev "$2"
  ip -n "$1" link set "$2" up
}

# start_ours NS IF KEY PEERPUB PEERTUNIP PEERUNDERLAY TUNIP
start_ours() {
  printf 'private_key=%s\nlisten_port=51820\npublic_key=%s\nallowed_ip=%s/32\nendpoint=%s:51820\n' \
    "$(hex "$3")" "$(hex "$4")" "$5" "$6" > "$TMP/ours.conf"
  ip netns exec "$1" "$NODE" "$2" "$TMP/ours.conf" &
  PIDS+=($!); ENGINE_PID=$!
  wait_link "$1" "$2"
  ip -n "$1" addr add "$7/24" dev "$2"
  ip -n "$1" link set "$2" up
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)

# transfer SRC_NS DST_NS DST_IP -> prints "bytes cpu_seconds_of_B"
transfer() {
  local port=$((5000 + RANDOM % 1000))
  ip netns exec "$2" python3 "$TP" sink "$3" $port > "$TMP/sink.out" &
  local sink=$!
  for _ in $(seq 100); do grep -q ready "$TMP/sink.out" 2>/dev/null && break; sleep 0.05; done
  # Warm-up handshake before counting.
  ip netns exec "$1" python3 "$TP" source "$3" $((port)) 0.5 >/dev/null 2>&1 || true
  wait $sink || true
  ip netns exec "$2" python3 "$TP" sink "$3" $port > "$TMP/sink.out" &
  sink=$!
  for _ in $(seq 100); do grep -q ready "$TMP/sink.out" 2>/dev/null && break; sleep 0.05; done
  local c0; c0=$(cpu_ticks $B_PID)
  ip netns exec "$1" python3 "$TP" source "$3" $port "$SECS" >/dev/null
  wait $sink
  local c1; c1=$(cpu_ticks $B_PID)
  local bytes; bytes=$(awk 'NR==2{print $1}' "$TMP/sink.out")
  echo "$bytes $(( c1 - c0 ))"
}

declare -A RES
run_scenario() {  # name starter
  local name=$1 starter=$2
  start_wggo $NSA $IFA "$TMP/a.key" "$TMP/b.pub" 10.88.0.2 192.168.77.2 10.88.0.1; A_PID=$ENGINE_PID
  $starter $NSB $IFB "$TMP/b.key" "$TMP/a.pub" 10.88.0.1 192.168.77.1 10.88.0.2; B_PID=$ENGINE_PID
  read -r bytes ticks < <(transfer $NSB $NSA 10.88.0.1); RES[$name,send]="$bytes $ticks"
  read -r bytes ticks < <(transfer $NSA $NSB 10.88.0.2); RES[$name,recv]="$bytes $ticks"
  kill $A_PID $B_PID; wait $A_PID 2>/dev/null || true; wait $B_PID 2>/dev/null || true
  sleep 0.3
}

run_scenario go start_wggo
run_scenario ours start_ours

echo "WireGuard engine benchmark: ${SECS}s TCP bulk transfer per direction over veth, $(nproc) cores"
echo "side B encrypts (B->A) or decrypts (A->B); CPU is side B's engine process"
printf '%-6s %-5s %12s %14s %12s\n' engine dir "Mbit/s" "CPU s per GB" "GB per CPU-s"
for dir in send recv; do
  for name in go ours; do
    read -r bytes ticks <<<"${RES[$name,$dir]}"
    awk -v n=$name -v d=$dir -v b="$bytes" -v t="$ticks" -v hz="$TICK" -v s="$SECS" 'BEGIN {
      gb = b / 1e9; cpu = t / hz;
      printf "%-6s %-5s %12.0f %14.2f %12.3f\n", n, d, b * 8 / s / 1e6, cpu / gb, gb / cpu }'
  done
done
echo "ratios ours/go (throughput: higher is better; CPU per GB: lower is better)"
for dir in send recv; do
  read -r gb gt <<<"${RES[go,$dir]}"; read -r ob ot <<<"${RES[ours,$dir]}"
  awk -v d=$dir -v gb="$gb" -v gt="$gt" -v ob="$ob" -v ot="$ot" 'BEGIN {
    printf "%-5s throughput %.2f  cpu-per-GB %.2f\n", d, ob / gb, (ot / ob) / (gt / gb) }'
done
