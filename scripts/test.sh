#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests: the
# native build (preset dev), the unit and end-to-end tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (preset asan), the
# concurrency tests under ThreadSanitizer (preset tsan), then the 32-bit ARM
# cross build (preset linux-arm), whose tests run under qemu-user, the
# packaged executable's self-containment check among them. The front end
# (src/) is type-checked, built into dist/module.js and tested with jest and
# in a real browser.
# Usage: scripts/test.sh [--native-only] [extra ctest arguments]
#   --native-only  the dev preset alone (no sanitizers, no ARM)
set -euo pipefail
cd "$(dirname "$0")/.."

full=1
ctestArgs=()
for arg in "$@"; do
  case "$arg" in
    --native-only) full=0 ;;
    *) ctestArgs+=("$arg") ;;
  esac
done

if [ "$full" = 1 ]; then
  bash scripts/install-deps.sh --arm
else
  bash scripts/install-deps.sh
fi

failed=()
run() {
  local preset=$1
  shift
  echo "=== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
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
if [ "$full" = 1 ]; then
  run asan
  # ThreadSanitizer runs the concurrency tests only: build just what they need.
  run tsan --target sdk_backend_test sdk_log_test sdk_httpclient_test plugin_datasource_test \
    pkg_main_test pkg_load_test
  run linux-arm
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "tests failed in: ${failed[*]}" >&2
  exit 1
fi
