#!/usr/bin/env bash
# The configurations that ship beside the program, checked by the tools that will read them:
# the systemd units (with the paths their environment files name), the Caddyfile and the nginx
# site for the relay's socket, and the Prometheus alerting rules with their unit tests.
set -euo pipefail
root=$1
for tool in caddy nginx promtool openssl systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap.sh installs it)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== the units: systemd-analyze verify and security"
# The units as cmake --install writes them, with a stand-in for each program (verify wants an
# executable; the package test verifies the installed units with the real one).
stand_in=$(command -v true)
for unit in velmor velmor-relay velmor-ttyd; do
  sed -e "s|@VELMOR_CONF_DIR@|/etc/kalto|; s|@VELMOR_LIBEXEC_DIR@|/usr/libexec/velmor|" \
      -e "s|@VELMOR_BIN@|$stand_in|; s|^ExecStart=/usr/bin/ttyd |ExecStart=$stand_in |" \
      "$root/deploy/$unit.service.in" >"$work/$unit.service"
  systemd-analyze verify --man=no "$work/$unit.service" 2>&1 |
    { grep -vE 'Failed to (connect to|create bus connection)|System has not been booted with systemd|/dev/kmsg' || true; } |
    tee "$work/verify.log"
  [[ ! -s $work/verify.log ]] || { echo "systemd-analyze verify $unit.service"; exit 1; }
  systemd-analyze security --offline=yes "$work/$unit.service" 2>/dev/null | grep 'Overall exposure' || true
done
# The sandboxing as tight as each mode allows, as systemd-analyze scores it (0-100): the gateway
# keeps root with the capabilities to switch to the accounts, the relay keeps nothing. A change
# that loosens either must move these figures on purpose.
systemd-analyze security --offline=yes --threshold=24 "$work/velmor.service" >/dev/null ||
  { echo "velmor.service: exposure above 2.4"; exit 1; }
systemd-analyze security --offline=yes --threshold=11 "$work/velmor-relay.service" >/dev/null ||
  { echo "velmor-relay.service: exposure above 1.1"; exit 1; }

echo "== the units may write every path their environment files name"
# Under ProtectSystem=strict a service writes only in its StateDirectory=, RuntimeDirectory=,
# LogsDirectory= and ReadWritePaths=: an audit trail, recording directory or socket that the
# environment file suggests elsewhere would fail the start.
for unit in velmor velmor-relay; do
  u=$work/$unit.service
  grep -qx 'ProtectSystem=strict' "$u" || { echo "$unit.service: not ProtectSystem=strict"; exit 1; }
  writable=$(sed -nE 's|^StateDirectory=|/var/lib/|p; s|^RuntimeDirectory=|/run/|p; s|^LogsDirectory=|/var/log/|p;
                     s|^ReadWritePaths=-?||p' "$u" | tr ' ' '\n')
  env=$root/deploy/$(basename "$(sed -n 's/^EnvironmentFile=//p' "$u")").example
  paths=$(grep -oE '/(var|run|tmp|srv|opt)/[A-Za-z0-9._/-]*[A-Za-z0-9_]' "$env" | sort -u)
  [[ -n $paths ]] || { echo "no path found in $env"; exit 1; }
  for path in $paths; do
    ok=false
    for dir in $writable; do [[ $path == "$dir" || $path == "$dir"/* ]] && ok=true; done
    $ok || { echo "$unit.service cannot write $path (named in $(basename "$env")); it writes: $writable"; exit 1; }
    echo "$unit.service writes $path"
  done
done

echo "== caddy validate deploy/Caddyfile"
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
  caddy validate --config "$root/deploy/Caddyfile" --adapter caddyfile 2>&1 | tail -3

echo "== caddy validate: the README's Caddyfile"
sed -n '/^    relay.example.com {$/,/^    }$/s/^    //p' "$root/README.md" >"$work/README.Caddyfile"
grep -q reverse_proxy "$work/README.Caddyfile" || { echo "no Caddyfile found in README.md"; exit 1; }
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
  caddy validate --config "$work/README.Caddyfile" --adapter caddyfile 2>&1 | tail -1

echo "== nginx -t with deploy/nginx-velmor-relay.conf as a site"
# The site names Debian's snakeoil certificate: a throw-away one stands in for it here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=relay.example.com \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
sed -e "s|/etc/ssl/certs/ssl-cert-snakeoil.pem|$work/cert.pem|" \
    -e "s|/etc/ssl/private/ssl-cert-snakeoil.key|$work/key.pem|" \
    "$root/deploy/nginx-velmor-relay.conf" >"$work/site.conf"
cat >"$work/nginx.conf" <<NGINX
pid $work/nginx.pid;
error_log stderr;
events {}
http {
	access_log off;
	include $work/site.conf;
}
NGINX
nginx -t -q -p "$work" -c "$work/nginx.conf"

echo "== promtool check rules / test rules"
promtool check rules "$root/deploy/prometheus/velmor-rules.yml"
promtool test rules "$root/deploy/prometheus/velmor-rules.test.yml"
echo "configs: ok"
