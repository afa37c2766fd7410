#!/usr/bin/env python3
"""Start-up and idle memory of plug-in executables, side by side.

Starts each program the way the host does (handshake environment, an empty
working directory, stdin/stdout/stderr pipes), takes the time from the spawn
to the handshake line on standard output, waits, reads the resident memory
and the page faults from /proc, and ends the program. The programs take turns
in every round (the order alternates), so a load change on the machine hits
them alike. Prints medians per program and the ratios to the first.

  startup_compare.py [--runs N] [--idle S] [--emulator "qemu-aarch64 -L /"] NAME=PATH...

With --emulator every program runs under it (a cross build); the figures then
include the emulator's own time and memory and are comparable only as ratios.
"""
import argparse
import os
import select
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def proc_figures(pid):
    """Resident memory (kB: total, anonymous, file-backed) and minor faults."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    kb = lambda k: int(status.get(k, "0 kB").split()[0])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    minflt = int(fields[7])  # field 10 of stat, counted after the ")"
    return {"rss": kb("VmRSS"), "anon": kb("RssAnon"), "file": kb("RssFile"),
            "faults": minflt, "threads": int(status.get("Threads", "0"))}


def run_once(argv, env, cwd, idle, timeout):
    start = time.perf_counter_ns()
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        fd = p.stdout.fileno()
        buf = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"{argv[-1]}: no handshake line within {timeout} s")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"{argv[-1]}: exited before the handshake line")
            buf += chunk
        elapsed_ms = (time.perf_counter_ns() - start) / 1e6
        line = buf.split(b"\n", 1)[0].decode(errors="replace")
        if not line.startswith("1|2|"):
            raise RuntimeError(f"{argv[-1]}: handshake line {line!r}")
        at_handshake = proc_figures(p.pid)
        time.sleep(idle)
        idle_figures = proc_figures(p.pid)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return {"ms": elapsed_ms, "faults_at_handshake": at_handshake["faults"], **idle_figures}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--idle", type=float, default=1.0, help="seconds after the handshake before memory is read")
    ap.add_argument("--emulator", default="", help="command prefix that runs the programs")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("programs", nargs="+", metavar="NAME=PATH")
    args = ap.parse_args()

    programs = []
    for spec in args.programs:
        name, sep, path = spec.partition("=")
        if not sep or not os.access(path, os.X_OK):
            ap.error(f"{spec}: want NAME=PATH of an executable")
        programs.append((name, os.path.abspath(path)))
    emulator = shlex.split(args.emulator)

    env = dict(os.environ)
    env.update({"grafana_plugin_type": "datasource", "PLUGIN_PROTOCOL_VERSIONS": "2",
                "PLUGIN_MIN_PORT": "10000", "PLUGIN_MAX_PORT": "25000"})
    results = {name: [] for name, _ in programs}
    with tempfile.TemporaryDirectory() as cwd:
        env["TMPDIR"] = cwd
        for i in range(args.runs):
            order = programs if i % 2 == 0 else list(reversed(programs))
            for name, path in order:
                results[name].append(run_once(emulator + [path], env, cwd, args.idle, args.timeout))

    med = lambda name, key: statistics.median(r[key] for r in results[name])
    keys = [("ms", "to handshake, ms", "{:.1f}"), ("rss", "idle RSS, kB", "{:.0f}"),
            ("anon", "  anonymous, kB", "{:.0f}"), ("file", "  file-backed, kB", "{:.0f}"),
            ("faults_at_handshake", "page faults to handshake", "{:.0f}"),
            ("faults", "page faults at idle", "{:.0f}"), ("threads", "threads", "{:.0f}")]
    print(f"{args.runs} interleaved runs, medians; memory {args.idle:g} s after the handshake"
          + (f"; under {args.emulator}" if emulator else "") + f"; load {os.getloadavg()[0]:.2f}")
    names = [n for n, _ in programs]
    print(f"{'':28}" + "".join(f"{n:>16}" for n in names)
          + "".join(f"{n + '/' + names[0]:>16}" for n in names[1:]))
    for key, label, fmt in keys:
        row = f"{label:28}" + "".join(f"{fmt.format(med(n, key)):>16}" for n in names)
        base = med(names[0], key)
        for n in names[1:]:
            row += f"{(med(n, key) / base if base else float('nan')):>16.2f}"
        print(row)
    p90 = lambda name: sorted(r["ms"] for r in results[name])[int(0.9 * (len(results[name]) - 1))]
    print(f"{'to handshake p90, ms':28}" + "".join(f"{p90(n):>16.1f}" for n in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
