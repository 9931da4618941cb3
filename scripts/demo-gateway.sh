#!/bin/bash
# A live local gateway: the ttyd stand-in on a unix socket running each account's tmux, velmor in
# gateway mode with a generated secret, an access-control snapshot pushed through /api/acl, and
# an /open URL with a fresh ticket to open in a browser. Tickets and bearers are minted with the
# openssl command line, the way coord would sign them.
#
#   scripts/demo-gateway.sh [--check]    (as root; --check takes a headless Chromium screenshot and stops)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
port=${VELMOR_DEMO_PORT:-7688}
work=${VELMOR_DEMO_DIR:-/tmp/velmor-demo}
check=false
[ "${1:-}" = "--check" ] && check=true

[ "$(id -u)" -eq 0 ] || { echo "demo-gateway: run as root (it creates the unix user wt_demo and runs tmux as it)" >&2; exit 1; }
if [ ! -x "$build/src/cmd/velmor" ] || [ ! -x "$build/testbed/ttyd/ttyd-standin" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j2 velmor ttyd-standin
fi
xterm_dir=$root/web/devterm/node_modules/@xterm/xterm
[ -f "$xterm_dir/lib/xterm.js" ] || (cd "$root/web/devterm" && npm ci --silent)

id -u wt_demo >/dev/null 2>&1 || useradd -M -s /bin/bash wt_demo
rm -rf "$work" && mkdir -p "$work/run" && chmod 755 "$work" "$work/run"
secret=$(openssl rand -hex 32)
host=demo

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
jwt() {  # jwt CLAIMS_JSON
  local h p s
  h=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
  p=$(printf '%s' "$1" | b64url)
  s=$(printf '%s.%s' "$h" "$p" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)
  printf '%s.%s.%s' "$h" "$p" "$s"
}
now=$(date +%s)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  runuser -u wt_demo -- env TMUX_TMPDIR="$work/run/wt_demo" tmux -L wt_demo kill-server 2>/dev/null || true
}
trap cleanup EXIT

"$build/testbed/ttyd/ttyd-standin" --unix "$work/ttyd.sock" --xterm-dir "$xterm_dir" \
  -- "$root/deploy/webterm-attach" "$work/run" 2>>"$work/ttyd.log" &
pids+=($!)
VELMOR_SECRET=$secret VELMOR_INSECURE_COOKIE=1 "$build/src/cmd/velmor" --host-id "$host" \
  --addr "127.0.0.1:$port" --metrics-addr "127.0.0.1:0" --upstream "unix:$work/ttyd.sock" \
  --webterm-run-dir "$work/run" 2>>"$work/velmor.log" &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

bearer=$(jwt "{\"aud\":\"velmor-internal\",\"thost\":\"$host\",\"exp\":$((now + 300))}")
snapshot="{\"version\":1,\"host_id\":\"$host\",\"issued_at\":\"$(date -u +%Y-%m-%dT%H:%M:%SZ)\",\"devices\":[{\"device_id\":\"demo-box\",\"account_id\":\"demo\",\"virtual_ip\":\"10.1.2.3\"}]}"
echo "snapshot push: $(curl -s -H "Authorization: Bearer $bearer" --data "$snapshot" "http://127.0.0.1:$port/api/acl")"
# Like coord, the link script signs a new single-use ticket, valid for 90 seconds, each time.
cat >"$work/new-link.sh" <<EOF
#!/bin/bash
# Prints a new single-use link (valid for 90 seconds) that opens the demo account's web terminal.
set -euo pipefail
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=\$(date +%s)
claims="{\"aud\":\"velmor-open\",\"thost\":\"$host\",\"sub\":\"demo\",\"jti\":\"\$(openssl rand -hex 8)\",\"iat\":\$now,\"exp\":\$((now + 90))}"
signed="\$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).\$(printf '%s' "\$claims" | b64url)"
echo "http://127.0.0.1:$port/open?ticket=\$signed.\$(printf '%s' "\$signed" | openssl dgst -sha256 -hmac '$secret' -binary | b64url)&arg=vip010001002003"
EOF
chmod 700 "$work/new-link.sh"
url=$("$work/new-link.sh")
echo
echo "Open this within 90 seconds (single use):"
echo "  $url"
echo "Another link: $work/new-link.sh"
echo

if $check; then
  # Drive Debian's Chromium headless: open the URL, wait for the terminal, type a command,
  # take a screenshot, then list the sessions through the management API.
  shot=$work/screenshot.png
  cat >"$work/check.cjs" <<'JS'
const { chromium } = require('playwright-core');
(async () => {
  const [url, shot] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const page = await browser.newPage({ viewport: { width: 1000, height: 600 } });
  await page.goto(url);
  await page.waitForFunction(() => document.title === 'ttyd (connected)', null, { timeout: 15000 });
  await page.waitForTimeout(1000);
  await page.keyboard.type('echo hello from $(whoami) in tmux session $(tmux display -p "#S")\n');
  // Chinese typed in the browser goes through the gateway, ttyd and tmux to the shell and back:
  // the echo's output line must read exactly as typed (a terminal without a UTF-8 locale shows _).
  await page.keyboard.type("echo 你好，世界 | sed 's/^/OUT:/'\n");
  const lines = () => {
    const b = term.buffer.active, out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out;
  };
  const echoed = await page.waitForFunction(() => {
    const b = term.buffer.active;
    for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).startsWith('OUT:')) return true;
    return false;
  }, null, { timeout: 15000 }).then(() => true, () => false);
  const screen = await page.evaluate(`(${lines.toString()})()`);
  await page.screenshot({ path: shot });
  if (!echoed || !screen.includes('OUT:你好，世界')) {
    throw new Error('Chinese did not come back intact; the terminal shows:\n' + screen.filter((l) => l).join('\n'));
  }
  console.log('Chinese through the gateway: intact');
  console.log('page:', page.url(), '| title:', await page.title());
  await browser.close();
})().catch((e) => { console.error('browser check failed:', e.message); process.exit(1); });
JS
  NODE_PATH=$root/web/devterm/node_modules node "$work/check.cjs" "$url" "$shot"
  echo "screenshot: $shot"
  echo "sessions: $(curl -s -H "Authorization: Bearer $bearer" "http://127.0.0.1:$port/api/sessions")"
  sed 's/^/velmor log: /' "$work/velmor.log"
  exit 0
fi
echo "velmor log: $work/velmor.log   ttyd log: $work/ttyd.log   (Ctrl-C stops the demo)"
wait
