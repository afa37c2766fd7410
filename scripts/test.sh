#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests: the
# native build (preset dev), then the 32-bit ARM cross build (preset
# linux-arm), whose tests run under qemu-user, the packaged executable's
# self-containment check among them. The front end (src/) is type-checked,
# built into dist/module.js and tested with jest and in a real browser.
# Usage: scripts/test.sh [--native-only] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

arm=1
ctestArgs=()
for arg in "$@"; do
  case "$arg" in
    --native-only) arm=0 ;;
    *) ctestArgs+=("$arg") ;;
  esac
done

if [ "$arm" = 1 ]; then
  bash scripts/install-deps.sh --arm
else
  bash scripts/install-deps.sh
fi

failed=()
run() {
  local preset=$1
  echo "=== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" "${ctestArgs[@]}" || failed+=("$preset")
}

frontend() {
  echo "=== front end" >&2
  npm run --silent typecheck &&
    npm run --silent build -- --no-stats &&
    npx jest --ci &&
    npm run --silent test:browser
}

frontend || failed+=(frontend)
run dev
if [ "$arm" = 1 ]; then
  run linux-arm
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "tests failed in: ${failed[*]}" >&2
  exit 1
fi
