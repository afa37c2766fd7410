#!/usr/bin/env bash
# Installs every package the build and the tests need on Debian 12.
# Idempotent and quick when everything is already there.
#   scripts/install-deps.sh          native build and tests
#   scripts/install-deps.sh --arm    also the armhf cross toolchain, libraries and qemu
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libflatbuffers-dev flatbuffers-compiler
  prometheus-cpp-dev
  openssl procps zip unzip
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

if [ "$arm" = 1 ]; then
  # Cross toolchain, qemu-user for the tests (no binfmt registration: the
  # build runs target programs through its emulator setting, never by luck).
  packages+=(g++-arm-linux-gnueabihf qemu-user)
  # Libraries for the armhf build, Multi-Arch: same beside the amd64 ones.
  # prometheus-cpp-dev and libsasl2-dev are not co-installable across
  # architectures, and libgcrypt20-dev / libgpg-error-dev would remove the
  # amd64 ones: the self-contained link takes those from the runtime packages.
  arm_dev=(
    libc6-dev libgrpc++-dev libprotobuf-dev libcurl4-openssl-dev libssl-dev
    zlib1g-dev libflatbuffers-dev libgtest-dev libgmock-dev libbenchmark-dev
    libcivetweb-dev
  )
  # Static archives that libcurl.a and friends call for, for both
  # architectures the package ships (PLUGIN_STATIC_LINK).
  static_dev=(
    libnghttp2-dev libidn2-dev librtmp-dev libssh2-1-dev libpsl-dev
    libkrb5-dev libldap-dev libzstd-dev libbrotli-dev libunistring-dev
    libgnutls28-dev libgmp-dev nettle-dev libp11-kit-dev libtasn1-6-dev libffi-dev
  )
  for p in "${arm_dev[@]}" "${static_dev[@]}"; do packages+=("$p:armhf"); done
  packages+=("${static_dev[@]}")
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
  if [ "$arm" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages, each folder pinned by its lock file: the plug-in's front end
# (repository root: build, component and browser tests) and the independent
# Arrow reader used by the sdk/data tests. A folder is skipped while its
# node_modules was installed from the current lock file.
root="$(cd "$(dirname "$0")/.." && pwd)"
for npm_dir in "$root" "$root/sdk/data/testdata/arrow-reader"; do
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

# prometheus-cpp-dev cannot be installed for armhf beside the amd64 one (its
# civetweb dependency is not Multi-Arch), so its armhf packages are unpacked
# into a root of their own that the armhf toolchain file searches as well.
if [ "$arm" = 1 ]; then
  extra_root=/opt/armhf-extra
  extra_pkgs=(prometheus-cpp-dev libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0 libprometheus-cpp-push1.0)
  version=$(apt-cache policy prometheus-cpp-dev | sed -n 's/^ *Candidate: *//p')
  stamp="$extra_root/.prometheus-cpp-$version"
  if [ ! -e "$stamp" ]; then
    echo "unpacking ${extra_pkgs[*]} (armhf) into $extra_root" >&2
    tmp=$(mktemp -d)
    if id _apt >/dev/null 2>&1; then $SUDO chown _apt "$tmp"; fi
    (cd "$tmp" && apt-get download "${extra_pkgs[@]/%/:armhf}" >/dev/null)
    $SUDO rm -rf "$extra_root"
    $SUDO mkdir -p "$extra_root"
    for deb in "$tmp"/*.deb; do $SUDO dpkg-deb -x "$deb" "$extra_root"; done
    $SUDO touch "$stamp"
    rm -rf "$tmp"
  fi
fi
