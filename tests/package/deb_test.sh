#!/usr/bin/env bash
# The Debian package end to end, on this machine (as root): build it around the program that was
# just built (nothing is compiled again), lintian, dpkg -i, then each mode started from the
# installed files exactly as its unit would start it (the unit's user and group, environment file
# and command line; systemd is not PID 1 here, so ExecStart runs under setpriv), checked to serve
# and to stop on SIGTERM, the dashboard's queries checked against both modes' real scrapes, and
# finally dpkg --purge, after which nothing the package installed may be left.
#
# Environment: VELMOR_SOURCE_DIR, VELMOR_BIN, VELMOR_COORD_BIN, VELMOR_DERP_BIN,
# VELMOR_PACKAGE_WORK (scratch directory; the .deb and the logs stay there).
set -euo pipefail
src=${VELMOR_SOURCE_DIR:?}
work=${VELMOR_PACKAGE_WORK:?}
[[ $(id -u) -eq 0 ]] || { echo "SKIP: installs a package: run as root"; exit 77; }
for tool in dpkg-buildpackage dh lintian setpriv runuser curl python3 openssl promtool systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/bootstrap.sh installs it)"; exit 1; }
done
getent group caddy >/dev/null || { echo "FAIL: no group caddy (scripts/bootstrap.sh installs Caddy)"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -e ${marker:-/nonexistent} ]]; then
    dpkg --purge velmor >/dev/null 2>&1 || true
    rm -f "$marker"
  fi
  rm -rf /run/kalto-velmor-relay
}
# until_ok SECONDS WHAT COMMAND...: retries every 0.2 s.
until_ok() {
  local n=$(($1 * 5)) what=$2
  shift 2
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  fail "$what"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A leftover from an interrupted run would hide what this run installs; a package this test did
# not install is the machine's own and is left alone.
marker=/var/lib/velmor-package-test.installed
if dpkg-query -W -f='${Status}' velmor 2>/dev/null | grep -q 'install ok'; then
  [[ -e $marker ]] || { echo "SKIP: velmor is installed on this machine, not by this test"; exit 77; }
  dpkg --purge velmor >/dev/null
fi
rm -f "$marker"
trap cleanup EXIT
rm -rf "$work" && mkdir -p "$work/src" && chmod 755 "$work"

echo "== dpkg-buildpackage -b around $VELMOR_BIN"
# A source tree of links (its debian/ a copy, which the build writes into) keeps the checkout and
# its parent directory clean; the .deb lands in $work.
for f in "$src"/* "$src"/.[!.]*; do
  case $(basename "$f") in debian | build* | .git) ;; *) ln -s "$f" "$work/src/" ;; esac
done
cp -r "$src/debian" "$work/src/debian"
# -d: nothing is compiled, so the compilers and libraries of Build-Depends are not needed.
(cd "$work/src" && VELMOR_PREBUILT_PROGRAM=$VELMOR_BIN dpkg-buildpackage -b -d -uc -us) >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log"; fail "dpkg-buildpackage"; }
deb=$(ls "$work"/velmor_*.deb)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

echo "== lintian"
lintian --info --display-info --pedantic "$deb" "$work"/velmor_*.changes >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -qE '^[EW]: ' "$work/lintian.log"; then fail "lintian reports errors or warnings"; fi

echo "== dpkg -i"
touch "$marker"
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
dpkg-query -L velmor >"$work/files.txt"
getent passwd velmor-relay >/dev/null || fail "no system user velmor-relay"
unitdir=$(dirname "$(grep -m1 '/velmor.service$' "$work/files.txt")")
[[ -n "$unitdir" && -f $unitdir/velmor-relay.service && -f $unitdir/velmor-ttyd.service ]] || fail "units not installed"
for env in /etc/kalto/velmor.env /etc/kalto/velmor-relay.env; do
  [[ $(stat -c '%a %U' "$env") == "600 root" ]] || fail "$env is $(stat -c '%a %U' "$env"), want 600 root"
  dpkg-query -W -f='${Conffiles}\n' velmor | grep -q " $env " || fail "$env is not a conffile"
done
# Installed, not enabled: nothing links the units into a target.
if find /etc/systemd/system -name 'velmor*' | grep -q .; then fail "a unit was enabled on install"; fi
# velmor(8) names every option of both modes (as the program lists them) and every variable.
zcat /usr/share/man/man8/velmor.8.gz >"$work/velmor.8"
for mode in "" relay; do
  for opt in $(/usr/sbin/velmor $mode -h 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
    grep -qF -- "\-\-${opt//-/\\-}" "$work/velmor.8" || fail "velmor(8) does not describe velmor $mode --$opt"
  done
done
for var in $(grep -ohE '"VELMOR_[A-Z_]+"' "$src"/src/cmd/*.cpp | tr -d '"' | sort -u); do
  grep -qF -- "${var}" "$work/velmor.8" || fail "velmor(8) does not describe $var"
done

echo "== --version"
for mode in "" relay; do
  out=$(/usr/sbin/velmor $mode --version) || fail "velmor $mode --version exited non-zero"
  echo "velmor $mode --version: $out"
  [[ $out =~ ^velmor\ v${version//./\\.}\ \(commit\ [0-9a-f]{7,}(-dirty)?,\ [A-Za-z]+\)$ ]] ||
    fail "velmor $mode --version does not name the package version $version, a commit and a build type"
done

echo "== systemd-analyze verify / security"
for unit in velmor velmor-relay; do
  systemd-analyze verify "$unitdir/$unit.service" 2>&1 | tee "$work/verify-$unit.log"
  # Without systemd as PID 1 verify cannot load everything a unit refers to; those lines are not
  # about the unit file.
  if grep -vE 'Failed to (connect to|create bus connection)|System has not been booted with systemd|/dev/kmsg' \
      "$work/verify-$unit.log" | grep -q .; then
    fail "systemd-analyze verify $unit.service"
  fi
  systemd-analyze security --offline=yes "$unitdir/$unit.service" >"$work/security-$unit.log" 2>&1 || true
  echo "$unit.service: $(grep -E 'Overall exposure level' "$work/security-$unit.log" || echo 'security: not available here')"
done

# unit_value UNIT KEY: the (last) value of KEY= in the installed unit.
unit_value() { sed -n "s/^$2=//p" "$unitdir/$1.service" | tail -1; }
# run_as_unit UNIT LOG: starts ExecStart as the unit would (user, group, umask, environment file,
# systemd's own PATH) in the background; the pid is appended to pids.
run_as_unit() {
  local unit=$1 log=$2 user group umask envfile
  user=$(unit_value "$unit" User) group=$(unit_value "$unit" Group) umask=$(unit_value "$unit" UMask)
  envfile=$(unit_value "$unit" EnvironmentFile)
  local -a env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin) cmd
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] || env+=("$line")
  done <"$envfile"
  read -r -a cmd <<<"$(unit_value "$unit" ExecStart)"
  local -a as=()
  if [[ -n $user ]]; then
    as=(setpriv --reuid="$user" --regid="${group:-$user}" --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs)
  fi
  (umask "${umask:-0022}" && exec env -i "${env[@]}" "${as[@]}" "${cmd[@]}") >"$log" 2>&1 &
  pids+=($!)
}
set_env() {  # set_env FILE KEY VALUE: as an operator edits the environment file
  if grep -q "^$2=" "$1"; then sed -i "s|^$2=.*|$2=$3|" "$1"; else echo "$2=$3" >>"$1"; fi
}
stop_and_check() {  # stop_and_check PID LOG STOPPED-LINE
  kill -TERM "$1"
  local rc=0
  wait "$1" || rc=$?
  [[ $rc -eq 0 ]] || { cat "$2"; fail "exit status $rc after SIGTERM"; }
  grep -q "$3" "$2" || { cat "$2"; fail "no \"$3\" after SIGTERM"; }
}

echo "== gateway mode from velmor.service"
gw_port=$(free_port)
set_env /etc/kalto/velmor.env VELMOR_HOST_ID pkgtest
set_env /etc/kalto/velmor.env VELMOR_ADDR "127.0.0.1:$gw_port"
secret=$(openssl rand -hex 32)
set_env /etc/kalto/velmor.env VELMOR_SECRET "$secret"
run_as_unit velmor "$work/gateway.log"
gw_pid=${pids[-1]}
until_ok 20 "the gateway did not listen on $gw_port" curl -s -o /dev/null "http://127.0.0.1:$gw_port/open"
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$gw_port/open?ticket=bad")
[[ $status == 401 ]] || fail "gateway answered /open with a bad ticket with $status, want 401"
# Past authentication (coord's bearer, signed the way coord signs it) to the web terminal, which
# is not running here: 502, counted under its cause.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
claims="{\"aud\":\"velmor-internal\",\"thost\":\"pkgtest\",\"exp\":$(($(date +%s) + 300))}"
signed="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '%s' "$claims" | b64url)"
bearer="$signed.$(printf '%s' "$signed" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $bearer" "http://127.0.0.1:$gw_port/")
[[ $status == 502 ]] || fail "gateway answered an authenticated request with no web terminal with $status, want 502"
until_ok 10 "the gateway's metrics on 127.0.0.1:9094" curl -sf http://127.0.0.1:9094/metrics
curl -sf http://127.0.0.1:9094/metrics >"$work/gateway.prom"
grep -q '^vpn_velmor_gateway_requests_total{code="502",route="terminal"} 1$' "$work/gateway.prom" ||
  fail "the 502 is not counted by route class and status"
grep -q '^vpn_velmor_gateway_upstream_failures_total{cause="no_socket"} 1$' "$work/gateway.prom" ||
  fail "the missing web terminal socket is not counted as its cause"
if grep -E '^# TYPE (vpn_derp_|vpn_agent_|vpn_velmor_relay_|vpn_velmor_devterm_)' "$work/gateway.prom"; then
  fail "gateway mode exports relay-mode families"
fi
grep -E '^(# (HELP|TYPE) )?vpn_velmor_gateway_' "$work/gateway.prom" | promtool check metrics ||
  fail "promtool check metrics: the gateway's families"
stop_and_check "$gw_pid" "$work/gateway.log" "velmor: stopped"
echo "gateway: served and stopped on SIGTERM"

echo "== relay mode from velmor-relay.service"
coord_port=$(free_port) derp_port=$(free_port) relay_metrics_port=$(free_port) wg_port=$(free_port)
mkdir -p "$work/coord" && chmod 755 "$work/coord"
echo "[{\"regionId\":\"local\",\"regionName\":\"Local\",\"hostname\":\"127.0.0.1\",\"port\":$derp_port}]" >"$work/regions.json"
"$VELMOR_DERP_BIN" --addr "127.0.0.1:$derp_port" --region local >"$work/derp.log" 2>&1 &
pids+=($!)
COORD_ADMIN_TOKEN=$(openssl rand -hex 16) "$VELMOR_COORD_BIN" --state-dir="$work/coord" \
  --listen="127.0.0.1:$coord_port" --console-listen="127.0.0.1:$(free_port)" --hostnames=127.0.0.1,localhost \
  --console-origin=https://127.0.0.1 --relay-page=https://127.0.0.1 --derp-regions="$work/regions.json" \
  --join-token-file="$work/join-token" >"$work/coord.log" 2>&1 &
pids+=($!)
until_ok 20 "coord did not come up" test -s "$work/join-token" -a -f "$work/coord/ca.crt"
chmod 644 "$work/coord/ca.crt"
r=/etc/kalto/velmor-relay.env
set_env $r VELMOR_RELAY_COORD "https://127.0.0.1:$coord_port"
set_env $r VELMOR_RELAY_COORD_CA "$work/coord/ca.crt"
set_env $r VELMOR_RELAY_HOME_REGION local
set_env $r VELMOR_RELAY_JOIN_TOKEN "$(cat "$work/join-token")"
set_env $r VELMOR_RELAY_METRICS_ADDR "127.0.0.1:$relay_metrics_port"
set_env $r VELMOR_RELAY_WG_PORT "$wg_port"
# What systemd makes from RuntimeDirectory= and StateDirectory= before it starts the unit.
user=$(unit_value velmor-relay User) group=$(unit_value velmor-relay Group)
install -d -o "$user" -g "$group" -m "$(unit_value velmor-relay RuntimeDirectoryMode)" \
  "/run/$(unit_value velmor-relay RuntimeDirectory)"
install -d -o "$user" -g "$group" -m "$(unit_value velmor-relay StateDirectoryMode)" \
  "/var/lib/$(unit_value velmor-relay StateDirectory)"
run_as_unit velmor-relay "$work/relay.log"
relay_pid=${pids[-1]}
sock=/run/kalto-velmor-relay/http.sock
# The front server's user reaches the socket through the unit's group; another user does not.
until_ok 30 "the relay did not serve /dt/ping on $sock to the user caddy" \
  runuser -u caddy -- curl -sf --unix-socket "$sock" http://relay/dt/ping
if runuser -u nobody -- curl -sf --unix-socket "$sock" http://relay/dt/ping >/dev/null 2>&1; then
  fail "the relay's socket is open to users outside its group"
fi
[[ $(stat -c '%U %G %a' "$sock") == "$user $group 660" ]] || fail "socket is $(stat -c '%U %G %a' "$sock")"
until_ok 10 "the relay's metrics" curl -sf "http://127.0.0.1:$relay_metrics_port/metrics"
curl -sf "http://127.0.0.1:$relay_metrics_port/metrics" >"$work/relay.prom"
if grep -E '^# TYPE (vpn_velmor_gateway_|vpn_velmor_auth_)' "$work/relay.prom"; then fail "relay mode exports gateway families"; fi
stop_and_check "$relay_pid" "$work/relay.log" "velmor relay: stopped"
[[ ! -e $sock ]] || fail "the relay left its socket behind"
rm -rf /run/kalto-velmor-relay  # as systemd does when the unit stops
echo "relay: served and stopped on SIGTERM"

echo "== the dashboard's queries name metrics that the program exports"
python3 "$src/tests/package/dashboard_metrics.py" "$src/deploy/grafana/velmor-grafana.json" \
  "$work/gateway.prom" "$work/relay.prom"

echo "== dpkg --purge"
dpkg --purge velmor >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
rm -f "$marker"
left=()
while IFS= read -r path; do
  [[ $path == /. ]] && continue
  # Directories the package shares with the system (/usr/sbin, /lib/systemd/system ...) stay.
  if [[ -e $path && ! -d $path ]] || [[ -d $path && $path == *velmor* ]]; then left+=("$path"); fi
done <"$work/files.txt"
for path in /etc/kalto /var/lib/kalto-velmor-relay /var/lib/systemd/deb-systemd-helper-enabled/velmor.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/velmor.service; do
  [[ -e $path ]] && left+=("$path")
done
getent passwd velmor-relay >/dev/null && left+=("user velmor-relay")
find /etc/systemd /var/lib/systemd -name '*velmor*' 2>/dev/null | grep -q . && left+=($(find /etc/systemd /var/lib/systemd -name '*velmor*'))
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
echo "purge: nothing left"
echo "package_deb: ok"
