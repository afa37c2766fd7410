#!/usr/bin/env bash
# Runs the demo on a fresh Debian 12 machine: installs the packages, builds
# the dev preset, starts the demo asset server on a free loopback port, runs
# a time-series query and an "Events" query through the host tool against the
# built plug-in executable, prints the frames, and stops what it started.
#   scripts/run-demo.sh [extra hostctl options, e.g. --json or --mtls]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev

build=build/dev
plugin=$(ls "$build"/pkg/gpx_velmobinary_linux_* 2>/dev/null | head -n 1 || true)
hostctl=$build/tools/hostctl/hostctl
server=$build/tools/demo-asset-server/demo-asset-server
if [ -z "$plugin" ] || [ ! -x "$hostctl" ] || [ ! -x "$server" ]; then
  echo "run-demo: the build did not produce the plug-in, hostctl and demo-asset-server" >&2
  exit 1
fi

# The plug-in runs in a scratch directory: it leaves its diagnostic dumps in
# its working directory.
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$server" --port 0 >"$work/url" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/url" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/server.log" >&2
    echo "run-demo: the demo asset server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
url=$(head -n 1 "$work/url")
if [ -z "$url" ]; then
  echo "run-demo: the demo asset server did not say where it listens" >&2
  exit 1
fi
echo "== demo asset server at $url (pid $server_pid)"

run() {
  "$hostctl" --plugin "$plugin" --cwd "$work" --url "$url" --log-level info "$@"
}

echo "== time series: the last 6 hours of every asset"
run query --from now-6h --to now \
  --ref-id A --query '{"QueryAsset":"","QueryProperty":"","QueryStyle":"Trend","RefId":"A"}' "$@"

echo "== events: the last day"
run query --from now-24h --to now \
  --ref-id B --query '{"QueryStyle":"Events","QueryText":"demo","RefId":"B"}' "$@"

echo "== asset server log"
cat "$work/server.log"
