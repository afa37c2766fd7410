#!/usr/bin/env bash
# Builds the installable plug-in package.
#   scripts/package.sh [--skip-deps]
#
# dist/ is the folder the host loads: what the front-end build writes
# (plugin.json, module.js and its source map, README.md, CHANGELOG.md,
# LICENSE, the logos and screenshots, the example dashboard) and the
# executables gpx_velmobinary_linux_amd64, _linux_arm and _linux_arm64, each
# self-contained (no interpreter, no shared library: cmake/self-contained-check.sh).
# build/<id>-<version>.zip holds it in a top
# folder named after the plug-in id, as the host's installer expects, with the
# executables stored with mode 0755, once scripts/check-package.js finds it
# fit for the plug-in catalogue.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--skip-deps" ]; then
  bash scripts/install-deps.sh --arm
fi

presets=(linux-amd64 linux-arm linux-arm64)
# libcurl and prometheus-cpp as static archives, per architecture (cached).
bash scripts/static-deps.sh amd64 armhf arm64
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
  bash cmake/self-contained-check.sh "${readelf:-readelf}" "dist/$exe"
done

# dist/THIRD_PARTY_NOTICES: the libraries linked into the three executables,
# with their versions and copyright files, from the linker's trace of each
# link (each install wrote the notices of its own executable only).
traces=()
for preset in "${presets[@]}"; do
  exe=$(sed -n 's/^PLUGIN_EXECUTABLE:INTERNAL=//p' "build/$preset/CMakeCache.txt")
  trace=$(find "build/$preset" -name "$exe.link-inputs" | head -1)
  [ -n "$trace" ] || { echo "package: build/$preset kept no link trace of $exe" >&2; exit 1; }
  traces+=("$trace")
done
node scripts/third-party-notices.js write dist/THIRD_PARTY_NOTICES "${traces[@]}"
node scripts/third-party-notices.js check dist/THIRD_PARTY_NOTICES "${traces[@]}"

id=$(sed -n 's/^ *"id": *"\([^"]*\)".*/\1/p' dist/plugin.json | head -1)
version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' dist/plugin.json | head -1)
base=$(sed -n 's/^ *"executable": *"\([^"]*\)".*/\1/p' dist/plugin.json | head -1)
for preset in "${presets[@]}"; do
  exe=$(sed -n 's/^PLUGIN_EXECUTABLE:INTERNAL=//p' "build/$preset/CMakeCache.txt")
  case "$exe" in "${base}_linux_"*) ;; *) echo "package: $exe does not match plugin.json's executable $base" >&2; exit 1 ;; esac
  chmod 0755 "dist/$exe"
done

zip=build/$id-$version.zip
bash scripts/zip-package.sh dist "$zip"

echo "dist/:"
(cd dist && find . -type f -printf '  %m %10s %p\n' | sort -k3)
echo "$zip: $(stat -c %s "$zip") bytes"
