#!/usr/bin/env bash
# Installs the plug-in package from a build tree and proves that its
# executable is self-contained and works in a bare system: a root holding
# nothing but the executable (and, for ARM, the static qemu-user that runs
# it) and an /etc with passwd, group, hosts, resolv.conf and a CA bundle; no
# dynamic loader, no shared library, no nsswitch.conf, no zone data. The
# test runs in a network and mount namespace of its own, with a DNS server
# (tests/package/name-server.mjs) on its loopback, the demo asset server over
# http and https, and the host tool outside the bare root driving the
# executable inside it through the real handshake and gRPC:
#   - the health check; queries by IP address, by localhost and another
#     name of /etc/hosts (IPv4 and IPv6; also when an nsswitch.conf names
#     modules), by DNS names (A, AAAA, through the search list), one the DNS
#     server refuses (a downstream error);
#   - https verified against the system bundle in the Debian, RHEL and SUSE
#     places, and refused without one;
#   - a name the DNS server never answers fails as downstream within the
#     exchange's time limit (or resolv.conf's, whichever ends first) while a
#     query of the same executable beside it is answered at once;
#   - every log line is a JSON object.
#
#   package_test.sh --cmake CMAKE --build DIR --exe NAME --readelf R
#                   [--emulator QEMU_STATIC]
#                   [--hostctl PATH --asset-server PATH --tool-emulator "QEMU -L ROOT"]
# --emulator is the statically linked qemu-user that runs an ARM executable
# inside the bare root; the tools run outside it (under --tool-emulator).
# Without the tools only the package and the handshake are checked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }

# Everything below runs in private network and mount namespaces: port 53 and
# the mounts are ours alone, and go when the test ends. As root directly,
# otherwise in a user namespace where this user is root.
if [ -z "${PACKAGE_TEST_NAMESPACE:-}" ]; then
  for ns in "--net --mount" "--user --map-root-user --net --mount"; do
    # shellcheck disable=SC2086
    if unshare $ns true 2>/dev/null; then
      PACKAGE_TEST_NAMESPACE=1 exec unshare $ns --propagation private bash "$0" "$@"
    fi
  done
  fail "neither unshare --net --mount nor a user namespace is permitted here"
fi
ip link set lo up || fail "cannot bring up the loopback of the test's network namespace"

cmake=cmake readelf=readelf emulator="" hostctl="" assetServer="" toolEmu=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cmake) cmake=$2 ;;
    --build) build=$2 ;;
    --exe) exe=$2 ;;
    --emulator) emulator=$2 ;;
    --readelf) readelf=$2 ;;
    --hostctl) hostctl=$2 ;;
    --asset-server) assetServer=$2 ;;
    --tool-emulator) toolEmu=$2 ;;
    *) fail "unknown argument $1" ;;
  esac
  shift 2
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The bind mounts go with the namespace; unmount first so rm stays inside.
  umount -R "$tmp/root/dev" "$tmp/root/proc" "$tmp/root$tmp/sock" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# 1. The package as `cmake --install` lays it out.
dist=$tmp/dist
"$cmake" --install "$build" --prefix "$dist" --strip >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }
[ -x "$dist/$exe" ] || fail "$exe missing from the package"
[ "$(stat -c %a "$dist/$exe")" = 755 ] || fail "$exe has mode $(stat -c %a "$dist/$exe"), not 755"
bash "$here/../cmake/self-contained-check.sh" "$readelf" "$dist/$exe" ||
  fail "the packaged executable is not self-contained"
[ ! -e "$dist/lib" ] || fail "the package has a lib/ folder: $(find "$dist/lib" | tr '\n' ' ')"
# Its third-party notices name every file the linker took code from (the
# link trace the build kept), each under a library with its version and its
# copyright text.
trace=$(find "$build" -name "$exe.link-inputs" | head -1)
[ -n "$trace" ] || fail "the build kept no link trace of $exe (cmake/self-contained-link.sh)"
[ -s "$dist/THIRD_PARTY_NOTICES" ] || fail "the package has no THIRD_PARTY_NOTICES"
node "$here/third-party-notices.js" check "$dist/THIRD_PARTY_NOTICES" "$trace" ||
  fail "THIRD_PARTY_NOTICES does not cover what $exe is linked from"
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

# 2. The bare root. The socket folder is the same path inside and outside,
# so the handshake line names a socket the host tool can reach.
root=$tmp/root
mkdir -p "$root/plugin" "$root/etc" "$root/tmp" "$root/dev" "$root/proc" "$root$tmp/sock" "$tmp/sock"
cp "$dist/$exe" "$root/plugin/"
run=(/plugin/"$exe")
if [ -n "$emulator" ]; then
  bash "$here/../cmake/self-contained-check.sh" readelf "$emulator" >/dev/null ||
    fail "$emulator cannot run in the bare root (qemu-user-static: scripts/install-deps.sh --arm)"
  cp "$emulator" "$root/qemu"
  run=(/qemu /plugin/"$exe")
fi
mount --rbind /dev "$root/dev"
mount --rbind /proc "$root/proc"
mount --bind "$tmp/sock" "$root$tmp/sock"
printf 'root:x:0:0:root:/root:/sbin/nologin\nnobody:x:65534:65534:nobody:/:/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost ip6-localhost
127.0.0.1 historian.plant.test
::1 historian6.plant.test
EOF
# Without these options a silent name server holds a lookup 2 x 5 s.
cat >"$root/etc/resolv.conf" <<'EOF'
nameserver 127.0.0.1
search dns.test
options timeout:6 attempts:1
EOF
[ ! -e "$root/lib" ] && [ ! -e "$root/usr" ] && [ ! -e "$root/etc/nsswitch.conf" ] || fail "the bare root is not bare"

cat >"$tmp/plugin" <<SH
#!/bin/sh
# The packaged executable in the bare root, as the host would start it.
exec chroot "$root" ${run[*]} "\$@"
SH
chmod 0755 "$tmp/plugin"
mkdir "$tmp/empty"
cd "$tmp/empty"
export TMPDIR=$tmp/sock
# A bare system's environment names no CA bundle and no time zone: the
# executable must find the bundle placed in /etc by itself, and, with no
# zone data there, log in UTC.
unset SSL_CERT_FILE SSL_CERT_DIR TZ

# 3. Handshake line. This instance also serves the concurrent queries below;
# its log is checked at the end.
coproc PLUGIN {
  grafana_plugin_type=datasource PLUGIN_PROTOCOL_VERSIONS=2 exec "$tmp/plugin" 2>"$tmp/plugin.err"
}
pluginPid=$PLUGIN_PID  # bash unsets PLUGIN_PID once the coprocess is reaped
pids+=("$pluginPid")
line=""
if ! IFS= read -r -t 60 line <&"${PLUGIN[0]}"; then
  cat "$tmp/plugin.err" >&2
  fail "no handshake line within 60 s from the executable in the bare root"
fi
[[ "$line" =~ ^1\|2\|unix\|/[^|]+\|grpc\|$ ]] || { cat "$tmp/plugin.err" >&2; fail "handshake line: '$line'"; }
socket=$(cut -d'|' -f4 <<<"$line")
[ -S "$socket" ] || fail "announced socket $socket does not exist outside the bare root"
echo "handshake from the bare root: $line"

if [ -z "$hostctl" ]; then
  echo "host tool not built: handshake checked only"
  exit 0
fi
read -r -a toolEmuWords <<<"$toolEmu"

# 4. The servers: a CA and a certificate for the https asset server, the
# asset server over http and https, the DNS server and the IPv6 relay.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Plant Test Root CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>"$tmp/openssl.err" || { cat "$tmp/openssl.err" >&2; fail "openssl: CA"; }
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=historian.plant.test" \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>"$tmp/openssl.err" || { cat "$tmp/openssl.err" >&2; fail "openssl: key"; }
printf 'subjectAltName=DNS:historian.plant.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tmp/server.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>"$tmp/openssl.err" ||
  { cat "$tmp/openssl.err" >&2; fail "openssl: certificate"; }

# serve <name> <command...>: starts a server in the background; its first
# line of standard output (its address, or "ready") lands in $served.
serve() {
  local name=$1 i
  shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=("$!")
  for ((i = 0; i < 600; i++)); do
    if served=$(head -n1 "$tmp/$name.out") && [ -n "$served" ]; then return 0; fi
    kill -0 "$!" 2>/dev/null || break
    sleep 0.1
  done
  cat "$tmp/$name.err" >&2
  fail "$name did not start"
}
serve assets "${toolEmuWords[@]}" "$assetServer" --port 0
[[ "$served" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || fail "demo asset server address: '$served'"
url=$served port=${BASH_REMATCH[1]}
serve tls-assets "${toolEmuWords[@]}" "$assetServer" --port 0 --tls-cert "$tmp/server.pem" --tls-key "$tmp/server.key"
[[ "$served" =~ ^https://127\.0\.0\.1:([0-9]+)$ ]] || fail "https demo asset server address: '$served'"
tlsPort=${BASH_REMATCH[1]}
serve names node "$here/../tests/package/name-server.mjs" --relay6 "$port"
[ "$served" = ready ] || fail "the DNS server said '$served'"

hostctl() { "${toolEmuWords[@]}" "$hostctl" "$@"; }
trend='{"QueryAsset":"Boiler","QueryStyle":"Trend"}'

# check_query <label> <ok|downstream> <file> [text]: one answer for RefID A,
# either a time series frame with rows, or a downstream error (saying text)
# and no frame.
check_query() {
  node -e '
    const [want, text] = process.argv.slice(1);
    const a = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const r = (a.responses || {}).A;
    if (!r) throw new Error("no response for RefID A");
    if (want === "ok") {
      if (r.status !== 200 || r.error) throw new Error("status " + r.status + ", error " + r.error);
      const f = (r.frames || [])[0];
      if (!f || !(f.rows > 0) || (f.fields || []).length !== 2) throw new Error("no time series frame with rows");
    } else {
      if (r.status === 200 || !r.error) throw new Error("answered (status " + r.status + "), not refused");
      if (r.errorSource !== "downstream") throw new Error("error source " + JSON.stringify(r.errorSource) + ": " + r.error);
      if ((r.frames || []).length) throw new Error("frames beside the error");
      if (text && !r.error.includes(text)) throw new Error("the error does not say " + JSON.stringify(text) + ": " + r.error);
    }
  ' "$2" "${4:-}" <"$3" || { cat "$3" >&2; fail "$1"; }
}

# query <label> <ok|downstream> <url> [text]: one plug-in start.
query() {
  local label=$1 want=$2 target=$3 text=${4:-}
  hostctl --plugin "$tmp/plugin" --cwd "$tmp/empty" query --json --log-level error \
    --url "$target" --ref-id A --query "$trend" >"$tmp/query.out" 2>"$tmp/query.err" ||
    { cat "$tmp/query.out" "$tmp/query.err" >&2; fail "$label: hostctl"; }
  check_query "$label" "$want" "$tmp/query.out" "$text"
  echo "ok: $label"
}

# 5. Health check and names.
hostctl --plugin "$tmp/plugin" --cwd "$tmp/empty" health --url "$url" --log-level error \
  >"$tmp/health.out" 2>"$tmp/health.err" || { cat "$tmp/health.out" "$tmp/health.err" >&2; fail "health check"; }
grep -qx "message: Data source is working" "$tmp/health.out" ||
  { cat "$tmp/health.out" >&2; fail "health check did not say the data source is working"; }
echo "ok: health check"

query "by IP address" ok "$url"
query "localhost from /etc/hosts" ok "http://localhost:$port"
query "a name from /etc/hosts" ok "http://historian.plant.test:$port"
query "an IPv6-only name from /etc/hosts" ok "http://historian6.plant.test:$port"
query "a DNS name (A)" ok "http://historian.dns.test:$port"
query "a DNS name through resolv.conf's search list" ok "http://historian:$port"
query "an IPv6-only DNS name (AAAA)" ok "http://v6only.dns.test:$port"
query "a name the DNS server refuses" downstream "http://nosuch.dns.test:$port" nosuch.dns.test
grep -q "query v6only.dns.test type 28" "$tmp/names.err" || fail "the DNS server was never asked for AAAA"
# An nsswitch.conf naming modules (none exists here) and not naming files:
# the executable never looks for modules and still reads /etc/hosts first.
echo 'hosts: mymachines resolve [!UNAVAIL=return] myhostname dns' >"$root/etc/nsswitch.conf"
query "a name from /etc/hosts, nsswitch.conf naming modules" ok "http://historian.plant.test:$port"
rm "$root/etc/nsswitch.conf"

# 6. https against the system's CA bundle wherever the distribution keeps it.
for bundle in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/ca-bundle.pem; do
  mkdir -p "$root${bundle%/*}"
  cp "$tmp/ca.pem" "$root$bundle"
  query "https verified against $bundle" ok "https://historian.plant.test:$tlsPort"
  rm -rf "$root/etc/ssl" "$root/etc/pki"
done
query "https without a system CA bundle" downstream "https://historian.plant.test:$tlsPort" \
  "no system CA bundle found"

# 7. Names the DNS server never answers, on the instance of step 3, beside a
# query that must not wait for them: one ends with the exchange's 2 s, the
# other with resolv.conf's 6 s (the C library's default would hold it 10 s,
# its exchange allows 30). The bounds leave room for a loaded machine and
# qemu. Each call is another data source (--ds-id), as
# the host would send them.
attach() { hostctl --attach "unix:$socket" query --json --log-level error --ref-id A --query "$trend" "$@"; }
timed() { # timed <name> <command...>: runs it, writing <name>.out, <name>.err and <name>.ms
  local name=$1 start
  shift
  start=$(date +%s%N)
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || true
  echo $((($(date +%s%N) - start) / 1000000)) >"$tmp/$name.ms"
}
timed silent-exchange attach --ds-id 2 --url "http://silent.dns.test:$port" --http-timeout 2 &
silentExchange=$!
timed silent-resolver attach --ds-id 3 --url "http://silent.dns.test:$port" --http-timeout 30 &
silentResolver=$!
sleep 0.5
timed beside attach --ds-id 4 --url "http://localhost:$port"
check_query "a query beside the unanswered names" ok "$tmp/beside.out"
wait "$silentExchange" "$silentResolver"
check_query "an unanswered name, 2 s exchange" downstream "$tmp/silent-exchange.out"
check_query "an unanswered name, 30 s exchange" downstream "$tmp/silent-resolver.out"
besideMs=$(cat "$tmp/beside.ms") exchangeMs=$(cat "$tmp/silent-exchange.ms") resolverMs=$(cat "$tmp/silent-resolver.ms")
echo "unanswered names: ${exchangeMs} ms (2 s exchange), ${resolverMs} ms (resolv.conf); beside them ${besideMs} ms"
[ "$besideMs" -lt 2000 ] || fail "the query beside the unanswered names took $besideMs ms"
[ "$exchangeMs" -ge 1500 ] && [ "$exchangeMs" -lt 5000 ] ||
  fail "the unanswered name with a 2 s exchange failed after $exchangeMs ms"
[ "$resolverMs" -ge 5500 ] && [ "$resolverMs" -lt 9500 ] ||
  fail "the unanswered name failed after $resolverMs ms, not after resolv.conf's 6 s"
echo "ok: unanswered names fail alone, in time"

# 8. The log of that instance: one JSON object a line, with level, message
# and time stamp, the latter in UTC ("Z": the bare root has no zone data).
kill -0 "$pluginPid" 2>/dev/null || { cat "$tmp/plugin.err" >&2; fail "the executable in the bare root ended by itself"; }
kill "$pluginPid"
wait "$pluginPid" 2>/dev/null || true
node -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter((l) => l !== "");
  if (lines.length < 3) throw new Error("only " + lines.length + " log lines");
  for (const l of lines) {
    let e;
    try { e = JSON.parse(l); } catch (err) { throw new Error("not JSON: " + l); }
    if (typeof e !== "object" || e === null || Array.isArray(e)) throw new Error("not an object: " + l);
    for (const k of ["@level", "@message", "@timestamp"]) {
      if (typeof e[k] !== "string" || e[k] === "") throw new Error("no " + k + ": " + l);
    }
    if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/.test(e["@timestamp"])) throw new Error("time stamp: " + l);
  }
  console.log("ok: " + lines.length + " log lines, each a JSON object");
' "$tmp/plugin.err" || { cat "$tmp/plugin.err" >&2; fail "the log of the executable in the bare root"; }
echo "the packaged executable works in a bare system"
