#!/usr/bin/env bash
# Carries the shared libraries a self-contained executable still needs.
#
#   carry-libs.sh [--readelf R] [--libdir D]... <executable> <lib-folder>
#       copies every library the executable needs, directly or through another
#       carried library, into <lib-folder>, except the C library's own.
#   carry-libs.sh --check [--readelf R] <executable> <lib-folder>
#       verifies that the executable and the libraries in <lib-folder> need
#       nothing beyond <lib-folder> and the C library; lists what is missing.
#
# The C library (libc, libm, libdl, libpthread, librt, libresolv, libutil,
# libanl, the dynamic loader) is the one thing a target machine provides.
set -euo pipefail

readelf=readelf
libdirs=()
check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --readelf) readelf=$2; shift 2 ;;
    --libdir) libdirs+=("$2"); shift 2 ;;
    --check) check=1; shift ;;
    --) shift; break ;;
    -*) echo "carry-libs: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: $0 [--check] [--readelf R] [--libdir D]... <executable> <lib-folder>" >&2; exit 2; }
exe=$1
dest=$2

systemRegex='^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|libanl\.so\.1|ld-linux[-.a-z0-9_]*\.so\.[0-9]+)$'

needed() {
  "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
machine() {
  "$readelf" -h "$1" | sed -n 's/^ *Machine: *//p'
}

if [ "$check" = 1 ]; then
  missing=0
  for f in "$exe" "$dest"/*.so*; do
    [ -e "$f" ] || continue
    for so in $(needed "$f"); do
      if [[ ! "$so" =~ $systemRegex ]] && [ ! -e "$dest/$so" ]; then
        echo "${f##*/} needs $so, which the package does not carry" >&2
        missing=1
      fi
    done
  done
  exit $missing
fi

want=$(machine "$exe")
queue=($(needed "$exe"))
declare -A done_
while [ ${#queue[@]} -gt 0 ]; do
  so=${queue[0]}
  queue=("${queue[@]:1}")
  [[ "$so" =~ $systemRegex ]] && continue
  [ -n "${done_[$so]:-}" ] && continue
  done_[$so]=1
  found=""
  for d in "${libdirs[@]}"; do
    if [ -e "$d/$so" ] && [ "$(machine "$d/$so")" = "$want" ]; then
      found="$d/$so"
      break
    fi
  done
  if [ -z "$found" ]; then
    echo "carry-libs: $so (needed by ${exe##*/}) not found in ${libdirs[*]}" >&2
    exit 1
  fi
  mkdir -p "$dest"
  install -m 0644 "$(readlink -f "$found")" "$dest/$so"
  echo "carried $so from ${found%/*}"
  queue+=($(needed "$found"))
done
