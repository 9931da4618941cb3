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
  nginx wrk chromium fonts-wqy-microhei python3 lrzsz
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Services the packages start on install are not ours to run; the tests start what they need.
for svc in nginx coturn caddy prometheus; do
  systemctl disable --now "$svc" >/dev/null 2>&1 || true
done

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/web/devterm/package.json" ]]; then
  (cd "$root/web/devterm" && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
fi
echo "bootstrap: ok"
