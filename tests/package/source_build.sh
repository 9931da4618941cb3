#!/usr/bin/env bash
# The package as an operator builds it: `dpkg-buildpackage -b -us -uc` in a clean tree of the
# checkout (what `git archive` gives), the program compiled from source with Debian's flags. The
# .deb and .changes land in VELMOR_PACKAGE_WORK, for deb_test.sh (VELMOR_PACKAGE_FROM).
#
# debian/rules compiles through ccache only with a cache named in CCACHE_DIR; the tree's path
# stays the same from run to run, so a warm cache serves every object that did not change.
set -euo pipefail
src=${VELMOR_SOURCE_DIR:?}
work=${VELMOR_PACKAGE_WORK:?}
[[ $(id -u) -eq 0 ]] || { echo "SKIP: the package test that follows installs it: run as root"; exit 77; }
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: $src is not a git checkout"; exit 77; }
command -v dpkg-buildpackage >/dev/null || { echo "FAIL: dpkg-buildpackage missing (scripts/bootstrap.sh installs it)"; exit 1; }

rm -rf "$work" && mkdir -p "$work/velmor"
# Edits not yet committed are built too, through a commit of the working tree that
# `git stash create` makes without touching the checkout; the archive carries that commit for
# --version.
rev=$(git -C "$src" stash create)
rev=${rev:-HEAD}
git -C "$src" archive "$rev" | tar -x -C "$work/velmor"

echo "== dpkg-buildpackage -b -us -uc, commit $(git -C "$src" rev-parse --short=12 "$rev")${CCACHE_DIR:+, ccache $CCACHE_DIR}"
start=$SECONDS
(cd "$work/velmor" && DEB_BUILD_OPTIONS="parallel=2 ${DEB_BUILD_OPTIONS:-}" nice -n 10 dpkg-buildpackage -b -us -uc) \
  >"$work/build.log" 2>&1 || { tail -60 "$work/build.log"; echo "FAIL: dpkg-buildpackage (log: $work/build.log)"; exit 1; }
rm -rf "$work/velmor"
ls -l "$work"/*.deb
echo "built in $((SECONDS - start)) s"
