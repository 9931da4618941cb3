#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12, as root, without
# questions. Safe to run again: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev libfmt-dev dpkg-dev debian-archive-keyring
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  tmux openssl curl iproute2 procps util-linux passwd
  wireguard-go wireguard-tools coturn caddy prometheus python3-cryptography
  nginx wrk chromium fonts-wqy-microhei python3 lrzsz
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

# lwIP's source, which CMake builds with the project's own options (src/netstack/lwip_port/):
# Debian's source package, fetched through a private apt configuration (the host's sources stay
# as they are; apt checks it against Debian's signed indexes) into a cache outside the repository.
# CMake looks in the same place; VELMOR_LWIP_SRC overrides both.
lwip_dir=${VELMOR_LWIP_SRC:-$HOME/.cache/velmor/lwip-2.1.3}
if [[ ! -f "$lwip_dir/src/core/tcp.c" ]]; then
  echo "bootstrap: fetching lwIP's source package into $lwip_dir"
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
  # apt downloads as its unprivileged user where it can.
  chmod 755 "$apt_dir" && chown _apt "$apt_dir/lists/partial" "$apt_dir/src" 2>/dev/null || true
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
    >"$apt_dir/sources/debian-src.sources"
  apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
  apt-get "${apt_private[@]}" update -qq
  (cd "$apt_dir/src" && apt-get "${apt_private[@]}" source -qq lwip >/dev/null)
  unpacked=$(find "$apt_dir/src" -mindepth 1 -maxdepth 1 -type d -name 'lwip-2.1.3*')
  if [[ -z "$unpacked" || ! -f "$unpacked/src/core/tcp.c" || ! -f "$unpacked/port/sys_arch.c" ]]; then
    echo "bootstrap: lwIP 2.1.3's source package did not unpack" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$lwip_dir")"
  rm -rf "$lwip_dir.partial"
  mv "$unpacked" "$lwip_dir.partial"
  mv -T "$lwip_dir.partial" "$lwip_dir"
  rm -rf "$apt_dir"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/web/devterm/package.json" ]]; then
  (cd "$root/web/devterm" && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
fi
echo "bootstrap: ok"
