#!/usr/bin/env bash
# Installs every package the build and the tests need on Debian 12.
# Idempotent and quick when everything is already there.
#   scripts/install-deps.sh          native build and tests
#   scripts/install-deps.sh --arm    also the ARM cross toolchains (armhf, arm64), their
#                                    libraries and qemu, and the static libcurl and
#                                    prometheus-cpp of every package architecture
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev zlib1g-dev libnghttp2-dev
  libflatbuffers-dev flatbuffers-compiler
  prometheus-cpp-dev
  openssl procps zip unzip
  # The package test's own network namespace (ip) and bare root (chroot).
  iproute2 coreutils util-linux
  # The amd64 and arm64 package executables are linked with lld 16 (start-up
  # code side by side, see scripts/startup-order.sh; packed relocations
  # glibc accepts).
  lld-16
  chromium
  # Only the benchmarks use these: simdjson is the reference the JSON reader's
  # speed is measured against, valgrind counts instructions (bench/callgrind.sh).
  libsimdjson-dev valgrind
)

# Node.js runs the independent Arrow reader in the tests; a machine that has
# it from elsewhere (with npm bundled) keeps that one.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

arm=0
for arg in "$@"; do
  case "$arg" in
    --arm) arm=1 ;;
    *) echo "usage: $0 [--arm]" >&2; exit 2 ;;
  esac
done

# The ARM targets of the package: Debian architecture and cross compiler.
cross_archs=(armhf arm64)
declare -A cross_gxx=([armhf]=g++-arm-linux-gnueabihf [arm64]=g++-aarch64-linux-gnu)

if [ "$arm" = 1 ]; then
  # Cross toolchains, qemu-user for the tests (no binfmt registration: the
  # build runs target programs through its emulator setting, never by luck),
  # and the statically linked qemu-user that runs the packaged executable in
  # the bare root of the package test, where the dynamic one cannot start.
  packages+=(qemu-user qemu-user-static)
  # Libraries for the cross builds, Multi-Arch: same beside the amd64 ones.
  # libcurl and prometheus-cpp are built from source (scripts/static-deps.sh),
  # from these and nghttp2.
  arm_dev=(
    libc6-dev libgrpc++-dev libprotobuf-dev libssl-dev libnghttp2-dev
    zlib1g-dev libflatbuffers-dev libgtest-dev libgmock-dev libbenchmark-dev
  )
  for a in "${cross_archs[@]}"; do
    packages+=("${cross_gxx[$a]}")
    for p in "${arm_dev[@]}"; do packages+=("$p:$a"); done
  done
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  if [ "$arm" = 1 ]; then
    for a in "${cross_archs[@]}"; do
      if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
        $SUDO dpkg --add-architecture "$a"
      fi
    done
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages, each folder pinned by its lock file: the plug-in's front end
# (repository root: build, component and browser tests), the shared packages
# of Grafana 13.2 the browser test also runs the module with, and the
# independent Arrow reader used by the sdk/data tests. A folder is skipped
# while its node_modules was installed from the current lock file.
root="$(cd "$(dirname "$0")/.." && pwd)"
for npm_dir in "$root" "$root/tests/browser/grafana-13.2" "$root/sdk/data/testdata/arrow-reader"; do
  [ -f "$npm_dir/package-lock.json" ] || continue
  lock_sum="$(sha256sum "$npm_dir/package-lock.json" | cut -d' ' -f1)"
  stamp="$npm_dir/node_modules/.installed-from-lock"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    label=${npm_dir#"$root"/}
    if [ "$npm_dir" = "$root" ]; then label="the front end"; fi
    echo "installing the npm packages of $label" >&2
    (cd "$npm_dir" && npm ci --no-audit --no-fund)
    echo "$lock_sum" > "$stamp"
  fi
done

# The package executables link libcurl (HTTP and HTTPS only) and
# prometheus-cpp statically, built from Debian's sources once per
# architecture into build/deps/ (PLUGIN_STATIC_LINK); amd64 for its package
# test (preset linux-amd64).
if [ "$arm" = 1 ]; then
  bash "$(dirname "$0")/static-deps.sh" amd64 "${cross_archs[@]}"
fi
