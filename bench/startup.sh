#!/usr/bin/env bash
# Start-up and idle memory of the packaged plug-in executable beside a minimal
# Go plug-in (bench/goplugin), in one run of interleaved starts.
#   bench/startup.sh [--arch amd64|arm|arm64] [--runs N] [--exe PATH]
#
# The executable is the package build's (build/linux-<arch>/pkg/..., stripped
# as `cmake --install --strip` does), unless --exe names another. The ARM ones
# run under qemu-user, the Go one too: compare those as ratios only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

arch=amd64 runs=30 exe=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    *) echo "usage: $0 [--arch amd64|arm|arm64] [--runs N] [--exe PATH]" >&2; exit 2 ;;
  esac
done

case "$arch" in
  amd64) preset=linux-amd64 emulator="" strip=strip ;;
  arm) preset=linux-arm emulator="qemu-arm -L /" strip=arm-linux-gnueabihf-strip ;;
  arm64) preset=linux-arm64 emulator="qemu-aarch64 -L /" strip=aarch64-linux-gnu-strip ;;
  *) echo "startup: unknown architecture $arch" >&2; exit 2 ;;
esac

out=$root/build/bench-startup
mkdir -p "$out"
if [ -z "$exe" ]; then
  built=$root/build/$preset/pkg/gpx_velmobinary_linux_$arch
  [ -x "$built" ] || { echo "startup: build $built first (cmake --preset $preset && cmake --build --preset $preset)" >&2; exit 1; }
  exe=$out/gpx_velmobinary_linux_$arch
  "$strip" -o "$exe" "$built"
fi
go=$out/goplugin_linux_$arch
bash "$root/bench/goplugin/build.sh" "$go" "$arch"

echo "sizes: $(stat -c %s "$exe") bytes ($(basename "$exe")), $(stat -c %s "$go") bytes (Go)"
python3 "$root/bench/startup_compare.py" --runs "$runs" ${emulator:+--emulator "$emulator"} \
  go="$go" cpp="$exe"
