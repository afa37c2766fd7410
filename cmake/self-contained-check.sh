#!/usr/bin/env bash
# Checks that an executable is self-contained: no program interpreter
# (PT_INTERP), no shared library it needs (NEEDED) and no run path, so it
# starts on any Linux whose kernel is recent enough, whatever C library the
# machine has, or none.
#   self-contained-check.sh <readelf> <executable>
# Prints "<name>: no interpreter, no NEEDED (static-pie|static)" and exits 0,
# or says what it would need and exits 1.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <readelf> <executable>" >&2; exit 2; }
readelf=$1 exe=$2
name=${exe##*/}
header=$("$readelf" -hW "$exe" 2>/dev/null) || { echo "$name: not an ELF file readable by $readelf" >&2; exit 1; }
programs=$("$readelf" -lW "$exe")
dynamic=$("$readelf" -dW "$exe")
bad=0
if grep -q '^ *INTERP ' <<<"$programs"; then
  echo "$name asks for a program interpreter: $(sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p' <<<"$programs")" >&2
  bad=1
fi
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | paste -sd' ')
if [ -n "$needed" ]; then
  echo "$name needs shared libraries: $needed" >&2
  bad=1
fi
if grep -q '(RPATH)\|(RUNPATH)' <<<"$dynamic"; then
  echo "$name has a run path: $(grep '(RPATH)\|(RUNPATH)' <<<"$dynamic" | sed 's/.*\[\(.*\)\]/\1/')" >&2
  bad=1
fi
[ "$bad" = 0 ] || exit 1
case "$(sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p' <<<"$header")" in
  DYN) kind=static-pie ;;
  EXEC) kind=static ;;
  *) echo "$name is not an executable" >&2; exit 1 ;;
esac
echo "$name: no interpreter, no NEEDED ($kind)"
