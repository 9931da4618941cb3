#!/usr/bin/env bash
# The Debian package end to end, on this machine (as root): build it around the program that was
# just built (nothing is compiled again), lintian, dpkg -i, then each mode started from the
# installed files exactly as its unit would start it (the unit's user and group, environment file,
# command line and directories, inside the read-only file system of its sandboxing; systemd is not
# PID 1 here, so ExecStart runs under setpriv in a mount namespace of its own), checked to serve,
# to write its audit trail and to stop on SIGTERM, the dashboard's queries checked against both
# modes' real scrapes, and finally dpkg --purge, after which nothing the package installed may be
# left.
#
# Environment: VELMOR_SOURCE_DIR, VELMOR_BIN, VELMOR_COORD_BIN, VELMOR_DERP_BIN,
# VELMOR_PACKAGE_WORK (scratch directory; the .deb and the logs stay there), and optionally
# VELMOR_PACKAGE_FROM: a directory with the velmor .deb and .changes built elsewhere (from source,
# by source_build.sh) to test instead of packaging VELMOR_BIN.
set -euo pipefail
src=${VELMOR_SOURCE_DIR:?}
work=${VELMOR_PACKAGE_WORK:?}
[[ $(id -u) -eq 0 ]] || { echo "SKIP: installs a package: run as root"; exit 77; }
for tool in dpkg-buildpackage dh lintian setpriv runuser unshare findmnt curl python3 openssl promtool systemd-analyze; do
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
  rm -f /etc/kalto/coord-ca.pem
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

if [[ -n ${VELMOR_PACKAGE_FROM:-} ]]; then
  compgen -G "$VELMOR_PACKAGE_FROM/velmor_*.deb" >/dev/null || { echo "SKIP: no package in $VELMOR_PACKAGE_FROM (its build was skipped)"; exit 77; }
  deb=$(ls "$VELMOR_PACKAGE_FROM"/velmor_*.deb)
  changes=$(ls "$VELMOR_PACKAGE_FROM"/velmor_*.changes)
  echo "== the package built from source: $deb"
else
  echo "== dpkg-buildpackage -b around $VELMOR_BIN"
  # A source tree of links (its debian/ a copy, which the build writes into) keeps the checkout and
  # its parent directory clean; the .deb lands in $work.
  # Files are copied, not linked: cmake --install would put a link to the checkout in the package.
  for f in "$src"/* "$src"/.[!.]*; do
    case $(basename "$f") in
      debian | build* | .git) ;;
      *) if [[ -f $f ]]; then cp "$f" "$work/src/"; else ln -s "$f" "$work/src/"; fi ;;
    esac
  done
  cp -r "$src/debian" "$work/src/debian"
  # -d: nothing is compiled, so the compilers and libraries of Build-Depends are not needed.
  (cd "$work/src" && VELMOR_PREBUILT_PROGRAM=$VELMOR_BIN dpkg-buildpackage -b -d -uc -us) >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; fail "dpkg-buildpackage"; }
  deb=$(ls "$work"/velmor_*.deb)
  changes=$(ls "$work"/velmor_*.changes)
fi
version=$(dpkg-deb -f "$deb" Version)
# Every file is in the package itself (no link that would lead off it).
if dpkg-deb -c "$deb" | grep '^l'; then fail "the package holds symbolic links"; fi
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

echo "== lintian"
lintian --info --display-info --pedantic "$changes" >"$work/lintian.log" 2>&1 || true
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
# The files it names are where it says (those under /run and /var come from the units).
while read -r path; do
  case $path in /run/* | /var/*) ;; *) [[ -e $path ]] || fail "velmor(8) names $path, which the package does not install" ;; esac
done < <(sed -n '/^\.SH FILES/,/^\.SH EXIT/s/^\.I //p' "$work/velmor.8" | sed 's/\\-/-/g')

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
# unit_dirs UNIT: makes what systemd makes before it starts the unit from StateDirectory=,
# RuntimeDirectory= and LogsDirectory= (owned by the unit's user and group, in the unit's mode) and
# prints them, with the unit's ReadWritePaths= that exist: what the service may write.
unit_dirs() {
  local unit=$1 user group kind name mode path
  user=$(unit_value "$unit" User)
  user=${user:-root}
  group=$(unit_value "$unit" Group)
  group=${group:-$(id -gn "$user")}
  for kind in State:/var/lib Runtime:/run Logs:/var/log; do
    name=$(unit_value "$unit" "${kind%%:*}Directory")
    [[ -n $name ]] || continue
    mode=$(unit_value "$unit" "${kind%%:*}DirectoryMode")
    path=${kind#*:}/$name
    install -d -o "$user" -g "$group" -m "${mode:-0755}" "$path"
    echo "$path"
  done
  for path in $(sed -n 's/^ReadWritePaths=//p' "$unitdir/$unit.service"); do
    [[ -e ${path#-} ]] && echo "${path#-}"
  done
  return 0
}
# sandbox PRIVATE_TMP WRITABLE...: run as root inside the service's own mount namespace, the part
# of the units' sandboxing that decides what the service can write: ProtectSystem=strict (every
# mount read-only but /dev, /proc, /sys and the WRITABLE paths), ProtectHome=yes and PrivateTmp=.
sandbox() {
  [[ $(readlink /proc/self/ns/mnt) != "$(readlink /proc/1/ns/mnt)" ]] || { echo "sandbox: not in a mount namespace of its own"; exit 1; }
  local private_tmp=$1 d m
  shift
  for d in "$@"; do mount --bind "$d" "$d"; done
  if [[ $private_tmp == yes ]]; then
    for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$d"; done
  fi
  for d in /home /root /run/user; do
    if [[ -d $d ]]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$d"; fi
  done
  # Namespace handles (nsfs) are no file systems; a mount that other tests on this machine remove
  # while this runs may be gone by its turn.
  findmnt -rno TARGET,FSTYPE | sort -u | while read -r m type; do
    case $m in /dev | /dev/* | /proc | /proc/* | /sys | /sys/*) continue ;; esac
    for d in "$@"; do [[ $m == "$d" ]] && continue 2; done
    [[ $type == nsfs || ($private_tmp == yes && ($m == /tmp || $m == /var/tmp)) ]] && continue
    mount -o remount,bind,ro "$m" 2>/dev/null || [[ ! -e $m ]] || mount -o remount,bind,ro "$m"
  done
}
# run_as_unit UNIT LOG: starts ExecStart as the unit would (user, group, umask, environment file,
# systemd's own PATH, its directories and its read-only file system) in the background; the pid
# is appended to pids.
run_as_unit() {
  local unit=$1 log=$2 user group umask envfile private_tmp
  user=$(unit_value "$unit" User) group=$(unit_value "$unit" Group) umask=$(unit_value "$unit" UMask)
  envfile=$(unit_value "$unit" EnvironmentFile) private_tmp=$(unit_value "$unit" PrivateTmp)
  [[ $(unit_value "$unit" ProtectSystem) == strict && $(unit_value "$unit" ProtectHome) == yes ]] ||
    fail "$unit.service: the test emulates ProtectSystem=strict and ProtectHome=yes, the unit has others"
  local -a env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin) cmd writable
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] || env+=("$line")
  done <"$envfile"
  read -r -a cmd <<<"$(unit_value "$unit" ExecStart)"
  mapfile -t writable < <(unit_dirs "$unit")
  local -a as=()
  if [[ -n $user ]]; then
    as=(setpriv --reuid="$user" --regid="${group:-$user}" --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs)
  fi
  (umask "${umask:-0022}" && exec unshare --mount --propagation private bash -c \
    "set -euo pipefail; $(declare -f sandbox); sandbox ${private_tmp:-no} ${writable[*]@Q}; exec \"\$@\"" sandbox \
    env -i "${env[@]}" "${as[@]}" "${cmd[@]}") >"$log" 2>&1 &
  pids+=($!)
}
# read_only_root PID: the process sees / read-only (the sandbox above took effect).
read_only_root() { awk '$5 == "/" { print $6 }' "/proc/$1/mountinfo" | grep -q '^ro'; }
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
# The audit trail in a file: where velmor.env and velmor(8) say the unit lets it write.
gw_audit=/var/log/$(unit_value velmor LogsDirectory)/audit.log
set_env /etc/kalto/velmor.env VELMOR_AUDIT_LOG "$gw_audit"
run_as_unit velmor "$work/gateway.log"
gw_pid=${pids[-1]}
until_ok 20 "the gateway did not listen on $gw_port" curl -s -o /dev/null "http://127.0.0.1:$gw_port/open"
read_only_root "$gw_pid" || fail "the gateway does not run on a read-only file system"
[[ $(stat -c '%U %a' "$gw_audit") == "root 600" ]] || fail "the gateway's audit trail $gw_audit is not a root-only file"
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
# The coordination server's CA where the environment file expects it (the operator's file, not
# the package's: removed before the purge).
install -m 0644 "$work/coord/ca.crt" /etc/kalto/coord-ca.pem
set_env $r VELMOR_RELAY_COORD "https://127.0.0.1:$coord_port"
set_env $r VELMOR_RELAY_COORD_CA /etc/kalto/coord-ca.pem
set_env $r VELMOR_RELAY_HOME_REGION local
set_env $r VELMOR_RELAY_JOIN_TOKEN "$(cat "$work/join-token")"
set_env $r VELMOR_RELAY_METRICS_ADDR "127.0.0.1:$relay_metrics_port"
set_env $r VELMOR_RELAY_WG_PORT "$wg_port"
# The audit trail and recordings in the unit's logs directory, as velmor-relay.env suggests.
relay_logs=/var/log/$(unit_value velmor-relay LogsDirectory)
set_env $r VELMOR_RELAY_AUDIT_LOG "$relay_logs/audit.log"
set_env $r VELMOR_RELAY_RECORD_DIR "$relay_logs/casts"
user=$(unit_value velmor-relay User) group=$(unit_value velmor-relay Group)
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
read_only_root "$relay_pid" || fail "the relay does not run on a read-only file system"
[[ $(stat -c '%U %a' "$relay_logs/audit.log") == "$user 600" ]] || fail "the relay's audit trail is not its own 0600 file"
[[ $(stat -c '%U %a' "$relay_logs/casts") == "$user 700" ]] || fail "the relay made no private recordings directory"
# Rotation as logrotate does it (docs/audit.md): the file moved away, SIGHUP, a new file.
mv "$relay_logs/audit.log" "$relay_logs/audit.log.1"
kill -HUP "$relay_pid"
until_ok 10 "the relay did not open a new audit trail on SIGHUP" test -f "$relay_logs/audit.log"
kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.log"; fail "the relay stopped on SIGHUP"; }
until_ok 10 "the relay's metrics" curl -sf "http://127.0.0.1:$relay_metrics_port/metrics"
curl -sf "http://127.0.0.1:$relay_metrics_port/metrics" >"$work/relay.prom"
if grep -E '^# TYPE (vpn_velmor_gateway_|vpn_velmor_auth_)' "$work/relay.prom"; then fail "relay mode exports gateway families"; fi
stop_and_check "$relay_pid" "$work/relay.log" "velmor relay: stopped"
[[ ! -e $sock ]] || fail "the relay left its socket behind"
rm -rf /run/kalto-velmor-relay  # as systemd does when the unit stops
rm /etc/kalto/coord-ca.pem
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
for path in /etc/kalto /var/lib/kalto-velmor-relay /var/log/kalto-velmor /var/log/kalto-velmor-relay /var/lib/systemd/deb-systemd-helper-enabled/velmor.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/velmor.service; do
  [[ -e $path ]] && left+=("$path")
done
getent passwd velmor-relay >/dev/null && left+=("user velmor-relay")
find /etc/systemd /var/lib/systemd -name '*velmor*' 2>/dev/null | grep -q . && left+=($(find /etc/systemd /var/lib/systemd -name '*velmor*'))
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
echo "purge: nothing left"
echo "package_deb: ok"
