#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests: the
# native build (preset dev), then the package builds: linux-amd64 (the
# packaged executable in a bare system, natively) and the ARM cross builds
# (presets linux-arm, 32-bit, and linux-arm64), whose tests run under
# qemu-user, the packaged executable's bare-system test among them. The native tests run
# again under AddressSanitizer and UndefinedBehaviorSanitizer (preset asan),
# and the tests of our own threads under ThreadSanitizer (preset tsan). The
# front end (src/) is type-checked, linted (ESLint, Prettier), built into
# dist/ and tested with jest, by the plug-in catalogue's rules (the package
# with stand-in executables) and in a real browser.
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
    npm run --silent lint &&
    npm run --silent build -- --no-stats &&
    npx jest --ci &&
    npm run --silent test:package &&
    npm run --silent test:browser
}

frontend || failed+=(frontend)
run dev
run asan
run tsan
if [ "$arm" = 1 ]; then
  run linux-amd64
  run linux-arm
  run linux-arm64
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "tests failed in: ${failed[*]}" >&2
  exit 1
fi
