#!/bin/bash
# Gateway benchmark, reported as ratios measured in one run on this machine:
#  - authenticated proxied GETs (cookie + snapshot check) through velmor vs through Debian's nginx
#    (proxy_pass over the same unix socket) vs direct, with wrk;
#  - WebSocket round trips through velmor vs direct to the terminal server.
# The upstream for GETs is an nginx serving a small page on a unix socket and a TCP port.
#   bench/gateway/run.sh [DURATION_SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
dur=${1:-10}
work=$(mktemp -d /tmp/velmor-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
port_direct=18681 port_nginx=18682 port_velmor=18683 port_ws_direct=18684

head -c 1024 /dev/zero | tr '\0' 'x' >"$work/index.html"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream ttyd { server unix:$work/up.sock; keepalive 64; }
  server { listen unix:$work/up.sock; listen 127.0.0.1:$port_direct; root $work; location / { try_files /index.html =404; } }
  server { listen 127.0.0.1:$port_nginx;
    location / { proxy_pass http://ttyd; proxy_http_version 1.1; proxy_set_header Connection ""; } }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)

secret=$(openssl rand -hex 32)
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
jwt() {
  local h p s
  h=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
  p=$(printf '%s' "$1" | b64url)
  s=$(printf '%s.%s' "$h" "$p" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)
  printf '%s.%s.%s' "$h" "$p" "$s"
}
now=$(date +%s)
VELMOR_SECRET=$secret VELMOR_INSECURE_COOKIE=1 "$build/src/cmd/velmor" --host-id bench --addr "127.0.0.1:$port_velmor" \
  --metrics-addr "" --upstream "unix:$work/up.sock" 2>"$work/velmor.log" &
pids+=($!)
sleep 1
bearer=$(jwt "{\"aud\":\"velmor-internal\",\"thost\":\"bench\",\"exp\":$((now + 600))}")
curl -s -o /dev/null -H "Authorization: Bearer $bearer" \
  --data '{"version":1,"host_id":"bench","devices":[{"device_id":"d","account_id":"acct","virtual_ip":"10.1.2.3"}]}' \
  "http://127.0.0.1:$port_velmor/api/acl"
cookie="velmor_session=$(jwt "{\"aud\":\"velmor-session\",\"thost\":\"bench\",\"sub\":\"acct\",\"exp\":$((now + 3600))}")"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port_velmor/?arg=vip010001002003")" = 200 ] \
  || { echo "bench: velmor did not serve the authenticated request" >&2; cat "$work/velmor.log" >&2; exit 1; }

wrk_run() {  # name url [header]
  local out
  if [ -n "${3:-}" ]; then out=$(wrk -t2 -c64 -d"${dur}s" --latency -H "$3" "$2"); else out=$(wrk -t2 -c64 -d"${dur}s" --latency "$2"); fi
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  echo "$1 $rps $p99"
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/,"",v); print v/1000 } else if (v ~ /ms$/) { sub(/ms/,"",v); print v } else { sub(/s/,"",v); print v*1000 } }'; }

read -r _ d_rps d_p99 < <(wrk_run direct "http://127.0.0.1:$port_direct/?arg=acct&arg=vip010001002003")
read -r _ n_rps n_p99 < <(wrk_run nginx "http://127.0.0.1:$port_nginx/?arg=acct&arg=vip010001002003")
read -r _ v_rps v_p99 < <(wrk_run velmor "http://127.0.0.1:$port_velmor/?arg=vip010001002003" "Cookie: $cookie")

echo "GET throughput (req/s) and p99: direct $d_rps / $d_p99, nginx $n_rps / $n_p99, velmor $v_rps / $v_p99"
awk -v v="$v_rps" -v n="$n_rps" -v d="$d_rps" 'BEGIN { printf "ratio velmor/nginx throughput: %.2f   velmor/direct: %.2f\n", v/n, v/d }'
awk -v v="$(to_ms "$v_p99")" -v d="$(to_ms "$d_p99")" -v n="$(to_ms "$n_p99")" \
  'BEGIN { printf "p99 added over direct: velmor %.3f ms, nginx %.3f ms\n", v-d, n-d }'

# WebSocket round trips: a raw-mode cat behind the ttyd stand-in, reached directly or through velmor.
echo_cmd=(sh -c 'stty raw -echo; exec cat')
"$build/testbed/ttyd/ttyd-standin" --unix "$work/ws.sock" -- "${echo_cmd[@]}" 2>/dev/null &
pids+=($!)
"$build/testbed/ttyd/ttyd-standin" --listen "127.0.0.1:$port_ws_direct" -- "${echo_cmd[@]}" 2>/dev/null &
pids+=($!)
VELMOR_SECRET=$secret VELMOR_INSECURE_COOKIE=1 "$build/src/cmd/velmor" --host-id bench --addr "127.0.0.1:$((port_velmor + 10))" \
  --metrics-addr "" --upstream "unix:$work/ws.sock" 2>>"$work/velmor.log" &
pids+=($!)
sleep 1
curl -s -o /dev/null -H "Authorization: Bearer $bearer" \
  --data '{"version":1,"host_id":"bench","devices":[{"device_id":"d","account_id":"acct","virtual_ip":"10.1.2.3"}]}' \
  "http://127.0.0.1:$((port_velmor + 10))/api/acl"
export NODE_PATH=$root/web/devterm/node_modules
read -r wd_avg wd_p50 wd_p99 < <(node "$root/bench/gateway/ws_rtt.cjs" "ws://127.0.0.1:$port_ws_direct/ws?arg=acct&arg=vip010001002003" "" 3000)
read -r wv_avg wv_p50 wv_p99 < <(node "$root/bench/gateway/ws_rtt.cjs" "ws://127.0.0.1:$((port_velmor + 10))/ws?arg=vip010001002003" "$cookie" 3000)
echo "WebSocket round trip (us) avg/p50/p99: direct $wd_avg/$wd_p50/$wd_p99, velmor $wv_avg/$wv_p50/$wv_p99"
awk -v v="$wv_avg" -v d="$wd_avg" -v vp="$wv_p99" -v dp="$wd_p99" \
  'BEGIN { printf "ratio velmor/direct round trip: avg %.2f, p99 %.2f (added p99 %.3f ms)\n", v/d, vp/dp, (vp-dp)/1000 }'
