#!/bin/bash
# Gateway benchmark, reported as ratios measured in one run on this machine:
#  - authenticated proxied GETs (cookie + snapshot check) through velmor vs through Debian's nginx
#    (proxy_pass over the same unix socket) vs direct, with wrk;
#  - WebSocket round trips through velmor vs direct to the terminal server.
# See README.md for the setup and how to read the figures.
#   bench/gateway/run.sh [DURATION_SECONDS]     (VELMOR_BENCH_SKIP_WS=1: GETs only)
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
# Two nginx instances, so that the proxy under test never shares worker processes with the
# upstream: "up" plays ttyd (a 1 KiB page on a unix socket, and on TCP for the direct runs);
# "proxy" is the anchor, set up as a production reverse proxy would be: one worker per core,
# HTTP/1.1 with a keep-alive pool to the upstream, no access log (velmor logs no successful
# request either).
cat >"$work/up.conf" <<CONF
worker_processes auto;
pid $work/up.pid;
error_log $work/up-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen unix:$work/up.sock; listen 127.0.0.1:$port_direct; root $work; location / { try_files /index.html =404; } }
}
CONF
cat >"$work/proxy.conf" <<CONF
worker_processes auto;
pid $work/proxy.pid;
error_log $work/proxy-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream ttyd { server unix:$work/up.sock; keepalive 64; keepalive_requests 1000000; }
  server { listen 127.0.0.1:$port_nginx;
    location / { proxy_pass http://ttyd; proxy_http_version 1.1; proxy_set_header Connection ""; } }
}
CONF
nginx -c "$work/up.conf" -g 'daemon off;' &
pids+=($!)
nginx -c "$work/proxy.conf" -g 'daemon off;' &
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

# CPU time (user + system, in clock ticks) of the given processes so far.
cpu_ticks() { local sum=0 p; for p in "$@"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$sum"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))
wrk_run() {  # name url header [pid...]: prints name, req/s, p50, p99 and the pids' CPU µs per request
  local name=$1 url=$2 header=$3 out before after
  shift 3
  before=$(cpu_ticks "$@")
  if [ -n "$header" ]; then out=$(wrk -t2 -c64 -d"${dur}s" --latency -H "$header" "$url"); else out=$(wrk -t2 -c64 -d"${dur}s" --latency "$url"); fi
  after=$(cpu_ticks "$@")
  local rps p50 p99 n
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$name $rps $p50 $p99 $(awk -v t=$((after - before)) -v u="$tick_us" -v n="$n" 'BEGIN { printf "%.1f", t * u / n }')"
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/,"",v); print v/1000 } else if (v ~ /ms$/) { sub(/ms/,"",v); print v } else { sub(/s/,"",v); print v*1000 } }'; }

# Other work on the machine comes and goes, so the three are measured in interleaved rounds and
# each figure is the median over the rounds; every round is printed too.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rounds=${VELMOR_BENCH_ROUNDS:-3}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/rounds"
# The proxies' own CPU per request is measured alongside: nginx's workers, velmor's process.
nginx_workers=$(pgrep -P "${pids[1]}" | tr '\n' ' ')
velmor_pid=${pids[2]}
for ((r = 1; r <= rounds; r++)); do
  read -r _ d_rps d_p50 d_p99 _ < <(wrk_run direct "http://127.0.0.1:$port_direct/?arg=acct&arg=vip010001002003" "")
  # shellcheck disable=SC2086
  read -r _ n_rps n_p50 n_p99 n_cpu < <(wrk_run nginx "http://127.0.0.1:$port_nginx/?arg=acct&arg=vip010001002003" "" $nginx_workers)
  read -r _ v_rps v_p50 v_p99 v_cpu < <(wrk_run velmor "http://127.0.0.1:$port_velmor/?arg=vip010001002003" "Cookie: $cookie" "$velmor_pid")
  echo "round $r: req/s direct $d_rps nginx $n_rps velmor $v_rps (velmor/nginx $(awk -v v="$v_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", v/n }')); p50/p99 direct $d_p50/$d_p99 nginx $n_p50/$n_p99 velmor $v_p50/$v_p99; CPU µs/request nginx $n_cpu velmor $v_cpu"
  echo "$d_rps $(to_ms "$d_p50") $(to_ms "$d_p99") $n_rps $(to_ms "$n_p50") $(to_ms "$n_p99") $v_rps $(to_ms "$v_p50") $(to_ms "$v_p99") $n_cpu $v_cpu" >>"$work/rounds"
done
col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
d_rps=$(col 1) d_p50=$(col 2) d_p99=$(col 3) n_rps=$(col 4) n_p50=$(col 5) n_p99=$(col 6) v_rps=$(col 7) v_p50=$(col 8) v_p99=$(col 9)
n_cpu=$(col 10) v_cpu=$(col 11)

echo "load average before the GET runs: $load_before (after: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "GET medians over $rounds rounds, req/s and p50/p99 ms: direct $d_rps / $d_p50 / $d_p99, nginx $n_rps / $n_p50 / $n_p99, velmor $v_rps / $v_p50 / $v_p99"
awk -v v="$v_rps" -v n="$n_rps" -v d="$d_rps" 'BEGIN { printf "ratio velmor/nginx throughput: %.2f   velmor/direct: %.2f   nginx/direct: %.2f\n", v/n, v/d, n/d }'
awk -v v="$v_cpu" -v n="$n_cpu" 'BEGIN { printf "proxy CPU per request (median): velmor %.1f µs, nginx %.1f µs; ratio velmor/nginx %.2f\n", v, n, v/n }'
awk -v v="$v_p99" -v d="$d_p99" -v n="$n_p99" \
  'BEGIN { printf "p99 added over direct: velmor %.3f ms, nginx %.3f ms; p99 ratio velmor/nginx %.2f\n", v-d, n-d, v/n }'
awk -v v="$v_p50" -v d="$d_p50" -v n="$n_p50" \
  'BEGIN { printf "p50 added over direct: velmor %.3f ms, nginx %.3f ms\n", v-d, n-d }'
[ "${VELMOR_BENCH_SKIP_WS:-}" = 1 ] && exit 0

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
