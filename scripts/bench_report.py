"""Formatting, statistics and process helpers shared by the benchmark scripts'
Python (bench_host.py, bench_jvm.py, bench_table.py). Those are run as
`python3 scripts/NAME.py ...`, so this folder is first on Python's path and
`from bench_report import ...` finds this module; it is not run by itself."""

import os
import re
import subprocess
import sys


def fmt_time(s):
    """A time in seconds with three significant digits and a fitting unit."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_faults(x):
    """Minor page faults per call: whole numbers from 100 on."""
    return f"{x:,.0f}" if x >= 100 else f"{x:.1f}"


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2


def default_heap_env():
    """This process's environment without what would change glibc's heap (or
    scudo's options), so that a timed process sees the heap as it starts
    (qtune_host_bench refuses to run otherwise)."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "GLIBC_TUNABLES", "SCUDO_OPTIONS") and not k.startswith("MALLOC_")}


def heap_env(heap, scudo=None):
    """The environment of a process of qtune_host_bench --heap=HEAP: the
    default heap's, with the scudo library `scudo` preloaded for "scudo"."""
    env = default_heap_env()
    if heap == "scudo":
        env["LD_PRELOAD"] = scudo
    return env


def fmt_bytes(n):
    """A size in bytes with three significant digits: B, kB, MB or GB (powers of 1,000)."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(n) >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n:.0f} B"


def run_fields(cmd, env, required):
    """Runs one benchmark process, passing its stderr on: the key=value fields
    of its stdout, or the reason it failed (a str) when it exits non-zero or
    prints no field named `required`."""
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    sys.stderr.write(p.stderr)
    fields = dict(f.split("=", 1) for f in p.stdout.split() if "=" in f)
    if p.returncode == 0 and required in fields:
        return fields
    why = p.stderr.strip().splitlines()
    return why[-1] if why else f"exit status {p.returncode}"


def load_average():
    """The 1, 5 and 15 minute load averages, as the kernel writes them."""
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


INPUT_STEMS = ("tracks", "cached", "unified")


def write_inputs(writer, inputs, n):
    """Has qtune_bench (`writer`) write the inputs of n tracks into the folder
    `inputs`, its output going to stderr as progress; True when it succeeded."""
    return subprocess.run([writer, f"--qtune_write_inputs={inputs}", f"--qtune_min_tracks={n}",
                           f"--qtune_max_tracks={n}"], stdout=sys.stderr).returncode == 0


def remove_inputs(inputs, n):
    """Removes the inputs write_inputs wrote for n tracks."""
    for stem in INPUT_STEMS:
        os.remove(os.path.join(inputs, f"{stem}-{n}.json"))


def write_shapes(writer, inputs):
    """Has qtune_bench (`writer`) write the input shapes into the folder
    `inputs`, one folder each, echoing its output to stderr as progress:
    {shape: (element count, {stem: bytes})} in the order written, or None when
    it failed."""
    p = subprocess.run([writer, f"--qtune_write_shapes={inputs}"], capture_output=True, text=True)
    sys.stderr.write(p.stdout + p.stderr)
    if p.returncode != 0:
        return None
    shapes = {}
    # Each line: DIR/<shape>/<stem>-<N>.json: <bytes> bytes
    for m in re.finditer(r"^.*/([^/]+)/([a-z]+)-(\d+)\.json: (\d+) bytes$", p.stdout, re.M):
        shape, stem, n, size = m.group(1), m.group(2), int(m.group(3)), int(m.group(4))
        shapes.setdefault(shape, (n, {}))[1][stem] = size
    return shapes
