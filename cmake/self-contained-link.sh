#!/usr/bin/env bash
# Link launcher for the self-contained plug-in executable (PLUGIN_STATIC_LINK).
#   self-contained-link.sh <readelf> <tail-file> -- <compiler> <link arguments...>
#
# Package configurations name shared libraries by path (libgrpc++.so.1.51.1);
# each one with a static archive beside it (libgrpc++.a) is linked from that
# archive instead. Libraries without one stay shared and are carried in the
# package's lib/ folder at install. When one of those needs the shared C++
# runtime, the runtime stays shared too (and is carried): a process must not
# hold two copies of it. Otherwise the C++ runtime is linked in.
set -euo pipefail
# <tail-file> holds, one a line, the arguments that complete the static
# archives (their dependencies); they go last.
readelf=$1
mapfile -t tail <"$2"
shift 2
[ "${1:-}" = "--" ] && shift

args=()
cxxShared=""
for a in "$@"; do
  case "$a" in
    /*.so | /*.so.[0-9]*)
      base=${a##*/}
      stem=${base%%.so*}
      if [ -f "${a%/*}/$stem.a" ]; then
        a="${a%/*}/$stem.a"
      elif "$readelf" -d "$a" | grep -q 'NEEDED.*\[libstdc++\.so'; then
        cxxShared="$base"
      fi
      ;;
  esac
  args+=("$a")
done

args+=("${tail[@]}")
if [ -z "$cxxShared" ]; then
  args+=(-static-libstdc++ -static-libgcc)
else
  echo "self-contained link: $cxxShared has no static archive and needs the shared C++ runtime; carrying that runtime too" >&2
fi
exec "${args[@]}"
