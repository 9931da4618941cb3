#!/usr/bin/env bash
# Every "docs/operations.md §N" that the program's texts cite names a section that exists, and no
# text points at the old documents that never were in the repository.
set -euo pipefail
root=$1
doc=$root/docs/operations.md
rc=0
mapfile -t cited < <({
  grep -rhoE 'docs/operations\.md §[0-9]+(\.[0-9]+)?' "$root/src" | sed 's/.*§//'
  grep -hoE 'operations\.md \\\(sc[0-9.]*[0-9]' "$root/docs/velmor.8.in" | sed 's/.*(sc//'
} | sort -u)
[[ ${#cited[@]} -gt 0 ]] || { echo "no citation found: the pattern is out of date"; exit 1; }
for n in "${cited[@]}"; do
  if ! grep -qE "^#+ ${n//./\\.}\.? " "$doc"; then
    echo "cited section §$n is not a heading of docs/operations.md"
    rc=1
  fi
done
if grep -rnE 'spec (S-|§)|deploy/velmor/|kalto-velmor\.service|\(#[0-9]{4}\)' "$root/src" "$root/deploy" "$root/docs"; then
  echo "texts above cite documents that do not exist"
  rc=1
fi
echo "checked sections: ${cited[*]}"
exit $rc
