#!/usr/bin/env bash
# Builds the two libraries whose Debian archives do not suit the packaged
# executables, from Debian's own source packages (the versions Debian ships,
# with Debian's patches), as static, position-independent archives:
#
#   libcurl        Debian's libcurl.a calls for every protocol and library
#                  curl can use (Kerberos, LDAP, SASL, SSH, RTMP, IDN, PSL,
#                  brotli, zstd, GnuTLS...); here only HTTP and HTTPS, with
#                  OpenSSL, zlib (gzip replies) and nghttp2 (HTTP/2 over TLS).
#   prometheus-cpp Debian ships it shared only; here its core (the metrics
#                  registry and the text exposition) as a static archive.
#
#   scripts/static-deps.sh <debian-arch>...     e.g. amd64 armhf arm64
#
# Each architecture gets build/deps/<triplet>/ (include/, lib/, lib/cmake/,
# lib/pkgconfig/), which the package presets name as PLUGIN_DEPS_PREFIX. A
# stamp there records the source versions and this script's checksum:
# nothing is fetched or built again while they match. The cross builds use
# the project's toolchain files, so their compilers and target libraries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build/deps
jobs=${PLUGIN_DEPS_JOBS:-2}

[ $# -gt 0 ] || { echo "usage: $0 <debian-arch>..." >&2; exit 2; }

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: *//p'; }
curl_version=$(candidate libcurl4-openssl-dev)
prom_version=$(candidate prometheus-cpp-dev)
[ -n "$curl_version" ] && [ "$curl_version" != "(none)" ] || { echo "static-deps: no libcurl4-openssl-dev candidate" >&2; exit 1; }
[ -n "$prom_version" ] && [ "$prom_version" != "(none)" ] || { echo "static-deps: no prometheus-cpp-dev candidate" >&2; exit 1; }
stamp_text="curl $curl_version; prometheus-cpp $prom_version; $(sha256sum "$0" | cut -d' ' -f1)"

todo=()
for arch in "$@"; do
  triplet=$(dpkg-architecture -q DEB_HOST_MULTIARCH -a "$arch" 2>/dev/null)
  stamp=$deps/$triplet/.built-from
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$stamp_text" ]; then todo+=("$arch"); fi
done
[ ${#todo[@]} -gt 0 ] || exit 0

# Debian's sources: a deb-src entry for the same archives and suites as the
# binary entries, added once.
if ! grep -q '^Package: curl' <<<"$(apt-cache showsrc curl 2>/dev/null)"; then
  list=/etc/apt/sources.list.d/plugin-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    list=/etc/apt/sources.list.d/plugin-deb-src.list
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee "$list" >/dev/null
  else
    echo "static-deps: no Debian sources list to derive a deb-src entry from" >&2
    exit 1
  fi
  echo "static-deps: added $list" >&2
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
fi

# fetch <source package> <version>: unpacked (patches applied) under
# build/deps/src/<package>-<version>; echoes that folder.
fetch() {
  local dir=$deps/src/$1-$2
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    (cd "$dir.tmp" && apt-get source -q --only-source "$1=$2" >"$dir.tmp/fetch.log" 2>&1) ||
      { cat "$dir.tmp/fetch.log" >&2; exit 1; }
    local unpacked
    unpacked=$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -1)
    [ -n "$unpacked" ] || { echo "static-deps: apt-get source $1=$2 unpacked nothing" >&2; exit 1; }
    mv "$unpacked" "$dir"
    rm -rf "$dir.tmp"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}
curl_src=$(fetch curl "$curl_version")
prom_src=$(fetch prometheus-cpp "$prom_version")

# cmake_lib <source> <build> <prefix> <toolchain args> -- <options>
cmake_lib() {
  local src=$1 build=$2 prefix=$3
  shift 3
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DCMAKE_CXX_FLAGS="-ffunction-sections -fdata-sections" \
    "$@" >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -50 "$build.log" >&2; exit 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -50 "$build.log" >&2; exit 1; }
}

for arch in "${todo[@]}"; do
  triplet=$(dpkg-architecture -q DEB_HOST_MULTIARCH -a "$arch")
  prefix=$deps/$triplet
  work=$deps/build/$triplet
  toolchain=()
  case "$arch" in
    amd64) ;;
    *) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake") ;;
  esac
  echo "static-deps: building curl $curl_version and prometheus-cpp $prom_version for $arch" >&2
  start=$(date +%s)
  rm -rf "$prefix"
  mkdir -p "$work"

  # HTTP and HTTPS only; the CA bundle where Debian's libcurl and the boards'
  # Debian-based systems keep it.
  cmake_lib "$curl_src" "$work/curl" "$prefix" "${toolchain[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_CURL_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_LIBRTMP=OFF -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    -DCURL_LTO=OFF -DPICKY_COMPILER=OFF
  # curl's CMake writes the compiler's own libraries and the shared paths of
  # the dependencies into libcurl.pc; a static link wants their -l names.
  sed -i -e 's|^Libs:.*|Libs: -L${libdir} -lcurl|' \
         -e 's|^Libs.private:.*|Libs.private: -lnghttp2 -lssl -lcrypto -lz -pthread|' \
         "$prefix/lib/pkgconfig/libcurl.pc"

  cmake_lib "$prom_src" "$work/prometheus-cpp" "$prefix" "${toolchain[@]}" \
    -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=ON

  rm -rf "$work"
  echo "$stamp_text" >"$prefix/.built-from"
  echo "static-deps: $arch done in $(($(date +%s) - start)) s" >&2
done
