#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12, as root, without
# questions. Safe to run again: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev liblwip-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  tmux openssl curl iproute2 procps util-linux passwd
  wireguard-go wireguard-tools coturn caddy prometheus python3-cryptography
  nginx wrk chromium fonts-wqy-microhei python3
  debhelper lintian adduser systemd
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere with its own npm; use Debian's only when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Services these packages would start on install (nginx, caddy, prometheus, coturn) are not ours
  # to run; the tests start what they need. A policy-rc.d keeps them from starting during the
  # install; services that were already on this host are left as they are.
  policy=/usr/sbin/policy-rc.d placed_policy=false
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# scripts/bootstrap.sh: no service starts while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed_policy=true
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if $placed_policy; then rm -f "$policy"; trap - EXIT; fi
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/web/devterm/package.json" ]]; then
  (cd "$root/web/devterm" && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
fi
echo "bootstrap: ok"
