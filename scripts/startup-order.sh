#!/usr/bin/env bash
# Writes pkg/startup-order.txt: the functions of the plug-in executable that
# run from exec to its handshake line, by their link names. The package
# link (lld, --symbol-ordering-file) puts their code side by side, so start-up
# faults in a few neighbouring pages of code instead of pages all over the
# executable, and the idle plug-in keeps less of it mapped.
#
#   scripts/startup-order.sh [EXECUTABLE]
#
# EXECUTABLE is an unstripped build of the plug-in (default: the amd64
# package build, build/linux-amd64/pkg/gpx_velmobinary_linux_amd64). It is
# started as the host starts it, under valgrind's callgrind, and ended one
# second after its handshake line. Run again after a change of the start-up
# path or of Debian's gRPC; names that no longer exist are ignored by the
# link, so a stale list only orders less.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/linux-amd64/pkg/gpx_velmobinary_linux_amd64}")
[ -x "$exe" ] || { echo "startup-order: build $exe first (cmake --build --preset linux-amd64)" >&2; exit 1; }
tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/stdin"
grafana_plugin_type=datasource PLUGIN_PROTOCOL_VERSIONS=2 PLUGIN_MIN_PORT=10000 \
  PLUGIN_MAX_PORT=25000 TMPDIR="$tmp" \
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$tmp/callgrind.out" "$exe" >"$tmp/stdout" 2>"$tmp/stderr" <"$tmp/stdin" &
pid=$!
exec 3>"$tmp/stdin"  # the host keeps the plug-in's standard input open
for _ in $(seq 1 600); do
  grep -q '|grpc' "$tmp/stdout" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/stderr" >&2; exit 1; }
  sleep 0.1
done
grep -q '|grpc' "$tmp/stdout" || { echo "startup-order: no handshake line within 60 s" >&2; exit 1; }
sleep 1
kill -TERM "$pid"
wait "$pid" || true
pid=""
exec 3>&-

# fn= lines name the functions run, each after the ob= line of its object.
# Sorted, so that a new list differs from the old by what changed; the order
# within the list matters little, only that they lie together.
awk -v exe="$exe" '
  /^ob=/ { ob = substr($0, 4) }
  /^fn=/ { if (ob == exe && !seen[$0]++) print substr($0, 4) }
' "$tmp/callgrind.out" | grep -v '^0x\|^(below main)' | LC_ALL=C sort >"$tmp/order.txt"
[ -s "$tmp/order.txt" ] || { echo "startup-order: no functions of $exe recorded" >&2; exit 1; }
mv "$tmp/order.txt" "$root/pkg/startup-order.txt"
echo "startup-order: $(wc -l <"$root/pkg/startup-order.txt") functions in pkg/startup-order.txt"
