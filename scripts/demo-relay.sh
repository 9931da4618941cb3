#!/bin/bash
# A live local device-terminal relay: the testbed coordination server, a DERP server, Caddy with
# its own internal CA in front of velmor in relay mode on a unix socket, and a device agent that
# joins the overlay through DERP. Prints a console link that logs the browser in and opens the
# device's terminal on the relay page. Everything listens on 127.0.0.1 only.
#
#   scripts/demo-relay.sh [--check]   (--check opens the page in headless Chromium, types a command,
#                                      checks its echo from the device's shell, and stops)
#
# Ports (environment): VELMOR_DEMO_RELAY_PAGE_PORT (Caddy, 8444), VELMOR_DEMO_CONSOLE_PORT (8443),
# VELMOR_DEMO_COORD_PORT (8442), VELMOR_DEMO_DERP_PORT (3340), VELMOR_DEMO_WG_PORT (UDP, 51825).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
work=${VELMOR_DEMO_RELAY_DIR:-/tmp/velmor-demo-relay}
page_port=${VELMOR_DEMO_RELAY_PAGE_PORT:-8444}
console_port=${VELMOR_DEMO_CONSOLE_PORT:-8443}
coord_port=${VELMOR_DEMO_COORD_PORT:-8442}
derp_port=${VELMOR_DEMO_DERP_PORT:-3340}
wg_port=${VELMOR_DEMO_WG_PORT:-51825}
check=false
[ "${1:-}" = "--check" ] && check=true

velmor=$build/src/cmd/velmor
coord=$build/testbed/coord/velmor-coord
derp=$build/testbed/derp/velmor-derp-relay
agent=$build/testbed/agent/velmor-testbed-agent
if [ ! -x "$velmor" ] || [ ! -x "$coord" ] || [ ! -x "$derp" ] || [ ! -x "$agent" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j2 velmor velmor-coord velmor-derp-relay velmor-testbed-agent
fi
command -v caddy >/dev/null || { echo "demo-relay: needs caddy (scripts/bootstrap.sh installs it)" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work/caddy" && chmod 755 "$work"
admin_token=$(openssl rand -hex 16)
page=https://127.0.0.1:$page_port
console=https://127.0.0.1:$console_port
coord_url=https://127.0.0.1:$coord_port

pids=()
cleanup() {
  # Newest first, so the relay stops while coord is still there; whatever has not ended within
  # 10 s (the relay's own grace is 5 s) is killed.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for _ in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.2
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() {
  echo "demo-relay: $1" >&2
  for f in "$work"/*.log; do sed "s|^|$(basename "$f" .log): |" "$f" | tail -20 >&2; done
  exit 1
}
# until SECONDS DESCRIPTION COMMAND...: retries the command every 0.2 s.
until_ok() {
  local n=$(($1 * 5)) what=$2
  shift 2
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  fail "$what did not come up"
}
admin() {  # admin METHOD PATH [JSON]
  curl -sf --cacert "$work/coord/ca.crt" -X "$1" -H "Authorization: Bearer $admin_token" \
    -H 'Content-Type: application/json' ${3:+--data "$3"} "$coord_url$2"
}
json() { python3 -c "import json,sys; v=json.load(sys.stdin); print($1)"; }

# The DERP server of the one region, and coord with its CA, admin API and console.
echo "[{\"regionId\":\"local\",\"regionName\":\"Local\",\"hostname\":\"127.0.0.1\",\"port\":$derp_port}]" >"$work/regions.json"
"$derp" --addr "127.0.0.1:$derp_port" --region local 2>>"$work/derp.log" &
pids+=($!)
COORD_ADMIN_TOKEN=$admin_token "$coord" --state-dir="$work/coord" --listen="127.0.0.1:$coord_port" \
  --console-listen="127.0.0.1:$console_port" --hostnames=127.0.0.1,localhost --console-origin="$console" \
  --relay-page="$page" --derp-regions="$work/regions.json" --join-token-file="$work/join-token" 2>>"$work/coord.log" &
pids+=($!)
until_ok 10 coord curl -sf --cacert "$work/coord/ca.crt" "$console/ui/admin/devterm"

# Caddy in front of the relay's socket, as in production; its CA and state stay under $work.
cat >"$work/Caddyfile" <<EOF
{
	admin off
	auto_https disable_redirects
	skip_install_trust
	storage file_system $work/caddy/storage
	servers {
		protocols h1 h2
	}
}

$page {
	bind 127.0.0.1
	tls internal
	reverse_proxy /dt/* unix/$work/relay.sock
}
EOF
HOME=$work/caddy XDG_DATA_HOME=$work/caddy/data XDG_CONFIG_HOME=$work/caddy/config \
  caddy run --config "$work/Caddyfile" --adapter caddyfile 2>>"$work/caddy.log" &
pids+=($!)

# The relay enrols with the join token coord wrote, then serves the page on its socket.
VELMOR_RELAY_JOIN_TOKEN=$(cat "$work/join-token") "$velmor" relay --listen "$work/relay.sock" \
  --state-dir "$work/relay-state" --coord "$coord_url" --coord-ca "$work/coord/ca.crt" --home-region local \
  --metrics-addr "" --wg-port "$wg_port" 2>>"$work/relay.log" &
pids+=($!)
until_ok 20 "the relay page" curl -skf "$page/dt/ping"
relay_id=$(sed -n 's/.*relay (id=\([^ ]*\) vip=.*/\1/p' "$work/relay.log" | tail -1)
relay_vip=$(sed -n 's/.*relay (id=[^ ]* vip=\([^)]*\)).*/\1/p' "$work/relay.log" | tail -1)
relay_key=$(admin GET /admin/relays | json "[r['publicKey'] for r in v if r['relayId']=='$relay_id'][0]")

# The device: the agent joins the overlay with its own key, reached by the relay through DERP.
device=demo-box
device_vip=100.64.0.2
admin GET /admin/devterm-keys.txt >"$work/devterm-keys.txt"
# The agent gives its shells a bare environment; a UTF-8 locale lets them take typed Chinese.
printf '#!/bin/sh\nLANG=C.UTF-8 exec /bin/bash --login\n' >"$work/shell.sh"
chmod 755 "$work/shell.sh"
"$agent" --overlay --device "$device" --keys "$work/devterm-keys.txt" --shell "$work/shell.sh" \
  --wg-key "$work/device.key" --vip "$device_vip" --derp "derp://127.0.0.1:$derp_port" --derp-region local \
  --relay-key "$relay_key" --relay-vip "$relay_vip" 2>>"$work/agent.log" &
pids+=($!)
until_ok 10 "the device agent" grep -q "listening on $device_vip:7690 (overlay)" "$work/agent.log"
device_key=$(sed -n 's/.*public key \(.*\)$/\1/p' "$work/agent.log" | head -1)
admin POST /admin/devices "{\"deviceId\":\"$device\",\"publicKey\":\"$device_key\",\"virtualIP\":\"$device_vip\",\"homeRegionID\":\"local\"}" >/dev/null

# A console launch link is single-use: it sets the console's login cookie (so the page can renew
# its ticket) and redirects to the relay page with fresh tickets.
cat >"$work/new-link.sh" <<EOF
#!/bin/sh
# Prints a new single-use link that opens the demo device's terminal.
curl -sf --cacert "$work/coord/ca.crt" -H "Authorization: Bearer $admin_token" -H 'Content-Type: application/json' \\
  --data '{"relayId":"$relay_id","deviceId":"$device","viewer":"demo","deviceName":"$device","relayName":"loopback"}' \\
  "$coord_url/admin/devterm/open" | python3 -c 'import json,sys; print(json.load(sys.stdin)["launch"])'
EOF
chmod 700 "$work/new-link.sh"
launch=$("$work/new-link.sh")

echo
echo "Device terminal through the relay (Caddy's internal CA: accept the certificate warnings for"
echo "$page and $console), single use:"
echo "  $launch"
echo "Another link: $work/new-link.sh"
echo

if $check; then
  cat >"$work/check.cjs" <<'JS'
const { chromium } = require('playwright-core');
(async () => {
  const [url, shot] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-3d-apis'] });
  const page = await (await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1000, height: 600 } })).newPage();
  const screen = () => page.evaluate(() => Array.from(document.querySelectorAll('.xterm-rows > div'), (r) => r.textContent.replace(/\u00a0/g, ' ')).join('\n'));
  const waitFor = async (re, what) => {
    for (const end = Date.now() + 30000; Date.now() < end; await page.waitForTimeout(200)) if (re.test(await screen())) return;
    throw new Error(`no ${what} on the screen:\n${await screen()}`);
  };
  await page.goto(url);
  await waitFor(/[#$] *$/m, 'shell prompt');
  await page.keyboard.type('echo relay-demo-$((6*7)) 你好 from $(hostname)');
  await page.keyboard.press('Enter');
  await waitFor(/^relay-demo-42 你好 from /m, 'echo');
  await page.screenshot({ path: shot });
  console.log('page:', page.url(), '| title:', await page.title());
  await browser.close();
})().catch((e) => { console.error('browser check failed:', e.message); process.exit(1); });
JS
  NODE_PATH=$root/web/devterm/node_modules node "$work/check.cjs" "$launch" "$work/screenshot.png" || fail "browser check failed"
  echo "screenshot: $work/screenshot.png"
  sed 's/^/relay log: /' "$work/relay.log"
  exit 0
fi
echo "logs: $work/*.log   (Ctrl-C stops the demo)"
touch "$work/ready"
wait
