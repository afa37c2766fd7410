#!/usr/bin/env bash
# Checks that an executable needs no shared library but the C library's:
# libc, libm and the dynamic loader, which every target machine has.
#   needs-only-libc.sh <readelf> <executable>
# Lists what else it needs and exits 1 if anything.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <readelf> <executable>" >&2; exit 2; }
readelf=$1 exe=$2
allowed='^(libc\.so\.6|libm\.so\.6|ld-linux[-.a-z0-9_]*\.so\.[0-9]+)$'
dynamic=$("$readelf" -d "$exe") || { echo "${exe##*/}: not an ELF file readable by $readelf" >&2; exit 1; }
bad=0
for so in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
  if [[ ! "$so" =~ $allowed ]]; then
    echo "${exe##*/} needs $so: only the C library (libc, libm, the dynamic loader) may be needed" >&2
    bad=1
  fi
done
if grep -q '(RPATH)\|(RUNPATH)' <<<"$dynamic"; then
  echo "${exe##*/} has a run path: $(grep '(RPATH)\|(RUNPATH)' <<<"$dynamic" | sed 's/.*\[\(.*\)\]/\1/')" >&2
  bad=1
fi
exit $bad
