#!/usr/bin/env bash
# Link launcher for the self-contained plug-in executable (PLUGIN_STATIC_LINK).
#   self-contained-link.sh <readelf> <tail-file> -- <compiler> <link arguments...>
#
# Package configurations name shared libraries by path (libgrpc++.so.1.51.1);
# each one is linked from the static archive beside it (libgrpc++.a). The
# tail file ends the line with -static-pie (or -static), so the C library and
# the C++ runtime are linked in. The linked executable must need nothing at
# run time (cmake/self-contained-check.sh); if it does, the link fails and
# says what.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# <tail-file> holds, one a line, the arguments that complete the static
# archives (their dependencies); they go last.
readelf=$1
mapfile -t tail <"$2"
shift 2
[ "${1:-}" = "--" ] && shift

args=()
output=""
prev=""
for a in "$@"; do
  case "$a" in
    /*.so | /*.so.[0-9]*)
      base=${a##*/}
      stem=${base%%.so*}
      if [ -f "${a%/*}/$stem.a" ]; then
        a="${a%/*}/$stem.a"
      fi
      ;;
  esac
  [ "$prev" = "-o" ] && output=$a
  prev=$a
  args+=("$a")
done

args+=("${tail[@]}")
if [ -n "$output" ]; then
  # Every file the linker took code from (--trace), one a line, for the
  # third-party notices (scripts/third-party-notices.js).
  "${args[@]}" -Wl,--trace >"$output.link-inputs.tmp"
  mv "$output.link-inputs.tmp" "$output.link-inputs"
else
  "${args[@]}"
fi
if [ -n "$output" ] && ! bash "$here/self-contained-check.sh" "$readelf" "$output"; then
  rm -f "$output"
  exit 1
fi
