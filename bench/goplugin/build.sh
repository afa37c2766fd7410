#!/usr/bin/env bash
# Builds the minimal Go plug-in (main.go) with Debian's Go toolchain and
# Debian's packaged Go libraries (GOPATH /usr/share/gocode, no module
# downloads), stripped as a release build would be.
#   bench/goplugin/build.sh <output> [amd64|arm|arm64]
# arm is built for ARMv7 (GOARM=7), like Grafana's own 32-bit ARM builds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:?usage: $0 <output> [amd64|arm|arm64]}")
arch=${2:-amd64}
packages=(golang-go golang-github-hashicorp-go-plugin-dev golang-google-grpc-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2
fi
gopath=$(mktemp -d)
trap 'rm -rf "$gopath"' EXIT
# The build cache beside the output, so that a second build is quick.
cache=$(dirname "$out")/go-build-cache
mkdir -p "$gopath/src/goplugin"
cp "$here/main.go" "$gopath/src/goplugin/"
cd "$gopath/src/goplugin"
GO111MODULE=off GOPATH="$gopath:/usr/share/gocode" GOCACHE="$cache" \
  CGO_ENABLED=0 GOOS=linux GOARCH="$arch" GOARM=7 go build -trimpath -ldflags='-s -w' -o "$out" .
