#!/usr/bin/env bash
# The configurations that ship beside the program, checked by the tools that will read them:
# the Caddyfile and the nginx site for the relay's socket, and the Prometheus alerting rules with
# their unit tests.
set -euo pipefail
root=$1
for tool in caddy nginx promtool openssl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap.sh installs it)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
