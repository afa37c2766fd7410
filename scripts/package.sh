#!/usr/bin/env bash
# Builds the installable plug-in package.
#   scripts/package.sh [--skip-deps]
#
# dist/ is the folder the host loads (plugin.json, logos, the front end's
# module.js, the executables gpx_velmobinary_linux_amd64 and
# gpx_velmobinary_linux_arm, and under lib/<arch>/ the few shared libraries
# they carry). build/<id>-<version>.zip holds it in a
# top folder named after the plug-in id, as the host's installer expects, with
# the executables stored with mode 0755.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--skip-deps" ]; then
  bash scripts/install-deps.sh --arm
fi

presets=(linux-amd64 linux-arm)
rm -rf dist
# The front end first: webpack writes dist/module.js, the installs add the rest.
npm run --silent build -- --no-stats
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  exe=$(sed -n 's/^PLUGIN_EXECUTABLE:INTERNAL=//p' "build/$preset/CMakeCache.txt")
  [ -n "$exe" ] || { echo "package: build/$preset names no plug-in executable" >&2; exit 1; }
  cmake --build --preset "$preset" --target "$exe"
  cmake --install "build/$preset" --prefix dist --strip >/dev/null
  readelf=$(sed -n 's/^PLUGIN_READELF:FILEPATH=//p' "build/$preset/CMakeCache.txt")
  bash cmake/carry-libs.sh --check --readelf "${readelf:-readelf}" "dist/$exe" "dist/lib/${exe##*_linux_}"
done

id=$(sed -n 's/^ *"id": *"\([^"]*\)".*/\1/p' dist/plugin.json | head -1)
version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' dist/plugin.json | head -1)
base=$(sed -n 's/^ *"executable": *"\([^"]*\)".*/\1/p' dist/plugin.json | head -1)
for preset in "${presets[@]}"; do
  exe=$(sed -n 's/^PLUGIN_EXECUTABLE:INTERNAL=//p' "build/$preset/CMakeCache.txt")
  case "$exe" in "${base}_linux_"*) ;; *) echo "package: $exe does not match plugin.json's executable $base" >&2; exit 1 ;; esac
  chmod 0755 "dist/$exe"
done

[ -s dist/module.js ] || { echo "package: the front-end build left no dist/module.js" >&2; exit 1; }

zip=build/$id-$version.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a dist "$stage/$id"
rm -f "$zip"
(cd "$stage" && zip -q -r -X "$OLDPWD/$zip" "$id")

echo "dist/:"
(cd dist && find . -type f -printf '  %m %10s %p\n' | sort -k3)
echo "$zip: $(stat -c %s "$zip") bytes"
