#!/usr/bin/env bash
# Installs the plug-in package from a build tree and proves that its
# executable runs on a machine that has nothing but the C library: the
# executable starts under qemu-user in a private mount namespace where every
# target-architecture library folder is replaced by an empty one, with a root
# holding only the C library, from an empty working directory. It must write
# the handshake line, and, when the host tool and the demo asset server are
# given, answer a health check and a query through them.
#
#   package_test.sh --cmake CMAKE --build DIR --exe NAME --emulator QEMU
#                   --triplet TRIPLET [--readelf R]
#                   [--hostctl PATH --asset-server PATH --tool-emulator "QEMU -L ROOT"]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cmake=cmake readelf=readelf hostctl="" assetServer="" toolEmu=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cmake) cmake=$2 ;;
    --build) build=$2 ;;
    --exe) exe=$2 ;;
    --emulator) emulator=$2 ;;
    --triplet) triplet=$2 ;;
    --readelf) readelf=$2 ;;
    --hostctl) hostctl=$2 ;;
    --asset-server) assetServer=$2 ;;
    --tool-emulator) toolEmu=$2 ;;
    *) echo "package_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# 1. The package as `cmake --install` lays it out.
dist=$tmp/dist
"$cmake" --install "$build" --prefix "$dist" --strip >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }
[ -x "$dist/$exe" ] || fail "$exe missing from the package"
[ "$(stat -c %a "$dist/$exe")" = 755 ] || fail "$exe has mode $(stat -c %a "$dist/$exe"), not 755"
bash "$here/../cmake/needs-only-libc.sh" "$readelf" "$dist/$exe" ||
  fail "the executable needs more than the C library"
[ ! -e "$dist/lib" ] || fail "the package has a lib/ folder: $(find "$dist/lib" | tr '\n' ' ')"
# The example dashboards plugin.json includes, each asking on import for a
# data source of this plug-in.
pluginId=$(node -e 'process.stdout.write(require(process.argv[1]).id)' "$dist/plugin.json")
included=$(node -e '
  const m = require(process.argv[1]);
  process.stdout.write((m.includes || []).filter((i) => i.type === "dashboard").map((i) => i.path).join("\n"));
' "$dist/plugin.json")
[ -n "$included" ] || fail "plugin.json includes no dashboard"
for p in $included; do
  [ -s "$dist/$p" ] || fail "plugin.json includes $p, which the package lacks"
  grep -q "\"pluginId\": \"$pluginId\"" "$dist/$p" || fail "$p asks for no $pluginId data source"
done
echo "package: $(du -sh "$dist" | cut -f1) in all, executable $(stat -c %s "$dist/$exe") bytes"

# 2. A root holding the C library and nothing else.
root=$tmp/root
mkdir -p "$root/lib/$triplet"
libcDir=/usr/lib/$triplet
for f in "$libcDir"/ld-linux*.so.*; do cp -L "$f" "$root/lib/"; done
for so in libc.so.6 libm.so.6; do
  cp -L "$libcDir/$so" "$root/lib/$triplet/"
done

# The executable as the host starts it, but inside the namespace. Every place
# a target library could come from is masked: the multiarch folder (/lib is
# /usr/lib here), the cross C library.
masks="/usr/lib/$triplet /usr/$triplet /usr/local/lib/$triplet"
# A private mount namespace: as root directly, otherwise inside a user
# namespace where this user is root (unprivileged user namespaces).
if unshare --mount true 2>/dev/null; then
  unshareArgs="--mount"
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  unshareArgs="--user --map-root-user --mount"
else
  fail "neither unshare --mount nor a user namespace is permitted here; cannot isolate the libraries"
fi
cat >"$tmp/plugin" <<SH
#!/bin/sh
exec unshare $unshareArgs --propagation private sh -c '
  for d in $masks; do
    if [ -d "\$d" ]; then mount -t tmpfs -o size=64k,mode=0755 none "\$d" || exit 97; fi
  done
  if [ -n "\$(ls -A /usr/lib/$triplet)" ]; then exit 98; fi
  exec "\$@"' sh "$emulator" -L "$root" "$dist/$exe"
SH
chmod 0755 "$tmp/plugin"

mkdir "$tmp/empty"
cd "$tmp/empty"

# 3. Handshake line, and the time it takes under qemu.
start=$(date +%s%N)
coproc PLUGIN {
  grafana_plugin_type=datasource PLUGIN_PROTOCOL_VERSIONS=2 TMPDIR=$tmp exec "$tmp/plugin" 2>"$tmp/plugin.err"
}
pids+=("$PLUGIN_PID")
line=""
if ! IFS= read -r -t 60 line <&"${PLUGIN[0]}"; then
  cat "$tmp/plugin.err" >&2
  fail "no handshake line within 60 s"
fi
elapsed=$((($(date +%s%N) - start) / 1000000))
[[ "$line" =~ ^1\|2\|unix\|/[^|]+\|grpc\|$ ]] || { cat "$tmp/plugin.err" >&2; fail "handshake line: '$line'"; }
socket=$(cut -d'|' -f4 <<<"$line")
[ -S "$socket" ] || fail "announced socket $socket does not exist"
echo "handshake after ${elapsed} ms under qemu: $line"
kill "$PLUGIN_PID"
wait "$PLUGIN_PID" 2>/dev/null || true

if [ -z "$hostctl" ]; then
  echo "host tool not built: handshake checked only"
  exit 0
fi

# 4. Health check and a query through the host tool, against the demo server.
read -r -a toolEmuWords <<<"$toolEmu"
coproc ASSETS { exec "${toolEmuWords[@]}" "$assetServer" --port 0 2>"$tmp/assets.err"; }
pids+=("$ASSETS_PID")
IFS= read -r -t 60 url <&"${ASSETS[0]}" || { cat "$tmp/assets.err" >&2; fail "demo asset server did not start"; }
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "demo asset server address: '$url'"

"${toolEmuWords[@]}" "$hostctl" --plugin "$tmp/plugin" --cwd "$tmp/empty" \
  health --url "$url" --log-level error >"$tmp/health.out" 2>"$tmp/health.err" ||
  { cat "$tmp/health.out" "$tmp/health.err" >&2; fail "health check"; }
grep -qx "message: Data source is working" "$tmp/health.out" ||
  { cat "$tmp/health.out" >&2; fail "health check did not say the data source is working"; }

"${toolEmuWords[@]}" "$hostctl" --plugin "$tmp/plugin" --cwd "$tmp/empty" \
  query --json --log-level error --url "$url" --from now-1h --to now \
  --ref-id A --query '{"QueryAsset":"Boiler","QueryStyle":"Trend"}' \
  >"$tmp/query.out" 2>"$tmp/query.err" ||
  { cat "$tmp/query.out" "$tmp/query.err" >&2; fail "query"; }
# One time series frame with rows, status 200 and no error.
node -e '
  const a = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const r = (a.responses || {}).A;
  if (!r) throw new Error("no response for RefID A");
  if (r.status !== 200 || r.error) throw new Error("status " + r.status + ", error " + r.error);
  const f = (r.frames || [])[0];
  if (!f || !(f.rows > 0) || (f.fields || []).length !== 2) throw new Error("no time series frame with rows");
' <"$tmp/query.out" || { cat "$tmp/query.out" >&2; fail "query answer"; }
echo "health check and query answered by the packaged executable"
