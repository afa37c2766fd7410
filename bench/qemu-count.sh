#!/usr/bin/env bash
# Prints how many guest instructions an armhf program runs under qemu-arm:
# with -singlestep every translated block is one instruction, and with
# "-d nochain,exec" qemu logs every block it executes, so the log's lines
# are the program's instructions. Slow (a few million a second); for the
# instruction counts of bench/callgrind.sh where valgrind cannot run:
#
#   DRIVER=build/arm-bench/json_decode_count COUNTER=bench/qemu-count.sh \
#     bench/callgrind.sh CHANNEL_FILE EVENT_FILE
set -euo pipefail
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/log"
grep -c '^Trace' <"$tmp/log" >"$tmp/count" &
counter=$!
qemu-arm -L / -singlestep -d nochain,exec -D "$tmp/log" "$@" >/dev/null
wait "$counter" || true
cat "$tmp/count"
