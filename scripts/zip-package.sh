#!/usr/bin/env bash
# Checks a package folder by the catalogue's rules (scripts/check-package.js)
# and zips it the way the host's installer and the catalogue expect: one top
# folder named after the plug-in id, executables stored with mode 0755.
#   scripts/zip-package.sh DIST ZIP
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$1 zip=$2

node "$here/check-package.js" "$dist" --executables amd64,arm,arm64 --source "$here/.."
id=$(node -e 'process.stdout.write(require(require("path").resolve(process.argv[1], "plugin.json")).id)' "$dist")

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a "$dist" "$stage/$id"
mkdir -p "$(dirname "$zip")"
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
rm -f "$zip"
(cd "$stage" && zip -q -r -X "$zip" "$id")
