#!/usr/bin/env bash
# Instructions per input byte of one decode (valgrind's callgrind: exact and
# repeatable, unlike timings on a shared machine), for our JSON reader and for
# simdjson's On-Demand API reading the same members.
#
#   bench/callgrind.sh CHANNEL_FILE EVENT_FILE    (build the bench preset first)
#
# Per decode = (instructions of 2 decodes - instructions of 1 decode), so the
# process start-up, file reading and first-use set-up cancel out. simdjson
# picks its AVX2 kernel under valgrind, which cannot run AVX-512.
#
# DRIVER names another build of the driver (json_decode_count), e.g. an
# armhf one; COUNTER a command that prints the instruction count of the
# command line it is given, used instead of valgrind (bench/qemu-count.sh
# for an armhf driver). Counted that way, simdjson is left out unless
# WITH_SIMDJSON is set (the armhf build has none).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
driver="${DRIVER:-$root/build/bench/sdk/json/json_decode_count}"
[ "$#" = 2 ] || { echo "usage: $0 CHANNEL_FILE EVENT_FILE" >&2; exit 2; }
[ -x "$driver" ] || { echo "$driver: not built (cmake --build --preset bench)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

count() {  # count N WHO SHAPE FILE: instructions of the whole run
  local n=$1 who=$2 shape=$3 file=$4
  if [ -n "${COUNTER:-}" ]; then
    $COUNTER "$driver" "$who" "$shape" "$file" "$n"
  else
    valgrind --tool=callgrind --callgrind-out-file="$tmp/out" \
      "$driver" "$who" "$shape" "$file" "$n" >"$tmp/check.$who.$shape.$n" 2>"$tmp/log"
    sed -n 's/^summary: //p' "$tmp/out"
  fi
}

perByte() {  # perByte WHO SHAPE FILE
  local who=$1 shape=$2 file=$3 a b
  a=$(count 1 "$who" "$shape" "$file")
  b=$(count 2 "$who" "$shape" "$file")
  echo "scale=2; ($b - $a) / $(wc -c <"$file")" | bc
}

printf '%-9s %-14s %10s %10s %8s\n' shape file ours simdjson ratio
for pair in "channels $1" "events $2"; do
  set -- $pair
  ours=$(perByte ours "$1" "$2")
  if [ -n "${COUNTER:-}" ] && [ -z "${WITH_SIMDJSON:-}" ]; then
    printf '%-9s %-14s %10s %10s %8s\n' "$1" "$(basename "$2")" "$ours" - -
    continue
  fi
  ref=$(perByte simdjson "$1" "$2")
  printf '%-9s %-14s %10s %10s %8s\n' "$1" "$(basename "$2")" "$ours" "$ref" \
    "$(echo "scale=2; $ours / $ref" | bc)"
  if [ -z "${COUNTER:-}" ] && ! cmp -s "$tmp/check.ours.$1.1" "$tmp/check.simdjson.$1.1"; then
    echo "  the two decoders read different values:" >&2
    cat "$tmp/check.ours.$1.1" "$tmp/check.simdjson.$1.1" >&2
  fi
done
