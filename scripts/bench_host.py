"""The host-run benchmark of bench-host.sh: runs every case and floor of
bench/qtune_host_bench in fresh processes, in shuffled rounds, counts each
one's peak heap with bench/qtune_host_heap, and prints the Markdown tables to
stdout (progress to stderr). Exits 1 when a call failed (listed under the
tables), or with a message when there is no size to run or no input could be
written.

bench-host.sh builds the programs, makes a temporary folder for the inputs and
calls, from the project's root:

    python3 scripts/bench_host.py --bin-dir BUILD/bench --inputs TMPDIR \
        [--quick] --rounds N --min-time S --min-tracks N --max-tracks N \
        --nproc N --cpu-model TEXT --build-seconds N
"""

import argparse
import os
import random
import subprocess
import sys
import time

from bench_report import (default_heap_env, fmt_faults, fmt_time, load_average, median,
                          remove_inputs, run_fields, write_inputs)

parser = argparse.ArgumentParser(description="Runs the host-run benchmark (see bench-host.sh).",
                                 allow_abbrev=False)
parser.add_argument("--bin-dir", required=True, help="folder of qtune_host_bench, qtune_host_heap and qtune_bench")
parser.add_argument("--inputs", required=True, help="empty folder for the inputs, one size at a time")
parser.add_argument("--quick", action="store_true", help="one round of two calls per case, sizes up to 10^3")
parser.add_argument("--rounds", type=int, required=True)
# Kept as given: it goes to the program and into the table's text unchanged.
parser.add_argument("--min-time", required=True, help="timed seconds per process")
parser.add_argument("--min-tracks", type=int, required=True)
parser.add_argument("--max-tracks", type=int, required=True)
parser.add_argument("--nproc", required=True, help="the machine's CPUs, for the table's text")
parser.add_argument("--cpu-model", required=True, help="the machine's CPU, for the table's text")
parser.add_argument("--build-seconds", required=True, help="how long the build took, for the table's text")
args = parser.parse_args()
bin_dir, inputs, quick, rounds, min_time = args.bin_dir, args.inputs, args.quick, args.rounds, args.min_time
min_tracks, max_tracks = args.min_tracks, args.max_tracks
nproc, cpu_model, build_s = args.nproc, args.cpu_model, args.build_seconds
started = time.monotonic()

SIZES = [100, 1000, 10000, 100000, 1000000]
BIG = 1000000  # from here on: fewer rounds and calls, to keep time and memory in bounds
if quick:
    max_tracks = min(max_tracks, 1000)
sizes = [n for n in SIZES if min_tracks <= n <= max_tracks]
if not sizes:
    sys.exit("bench-host: no size between --min-tracks and --max-tracks (sizes: 10^2 to 10^6)")

# The timed processes see glibc's heap as it starts.
env = default_heap_env()

BENCH = os.path.join(bin_dir, "qtune_host_bench")
HEAP = os.path.join(bin_dir, "qtune_host_heap")
WRITER = os.path.join(bin_dir, "qtune_bench")

# name -> (floor name, label), in the program's order: the cases run at every
# size, and apart from them those on the two hostile lists, by their input.
cases = {}
hostile = {"repetitive": {}, "numbers": {}}
for line in subprocess.run([BENCH, "--list"], check=True, capture_output=True, text=True,
                           env=env).stdout.splitlines():
    name, floor, label, group = line.split("\t")
    (cases if group == "sized" else hostile[group])[name] = (floor, label)
# Tracks (or numbers) in each hostile list, and how each is written.
HOSTILE_SIZE = {"repetitive": 1000 if quick else 10000, "numbers": 100000 if quick else 10000000}


def write_hostile(group, n):
    path = os.path.join(inputs, f"{group}-{n}.json")
    if group == "repetitive":
        item = '{"title":"' + "a" * 1000 + '","artist":"' + "a" * 1000 + '"}'
    else:
        item = "0"
    with open(path, "w") as f:
        f.write("[" + ",".join([item] * n) + "]")
    return path


def plan(n):
    """Rounds, timing arguments and heap-run arguments for one size."""
    if quick:
        return 1, ["--warmup=1", "--min-calls=2", "--min-time=0"], ["--warmup=1"]
    if n >= BIG:
        # The large blocks of these calls are above glibc's largest mmap
        # threshold (32 MiB), so they are mapped anew on every call whatever
        # came before: the heap count needs no warm-up, the times one call.
        return min(rounds, 3), ["--warmup=1", "--min-calls=2", "--min-time=0"], ["--warmup=0"]
    return rounds, ["--warmup=2", "--min-calls=5", f"--min-time={min_time}"], ["--warmup=1"]


def run(cmd):
    """Runs one process: its key=value fields, or the reason it failed (a str)."""
    return run_fields(cmd, env, "case")


def measure(group_cases, n, n_rounds, timing_args, heap_args):
    """Times every case of one input size in shuffled rounds, then counts each one's peak heap."""
    common = [f"--inputs={inputs}", f"--tracks={n}"]
    for r in range(n_rounds):
        order = list(group_cases)
        random.Random(f"{n}/{r}").shuffle(order)
        for name in order:
            if (name, n) in failed:
                continue
            f = run([BENCH, *common, f"--case={name}", *timing_args])
            if isinstance(f, str):
                failed[(name, n)] = f
                print(f"bench-host: {name}, {n:,} tracks: FAILED", file=sys.stderr)
                continue
            timed.setdefault((name, n), []).append(f)
            print(f"bench-host: {n:,} tracks, round {r + 1}/{n_rounds}: {name}: "
                  f"{fmt_time(float(f['median_s']))} per call over {f['calls']} calls, "
                  f"{fmt_faults(float(f['minflt_per_call']))} minor faults per call", file=sys.stderr)
    for name in group_cases:
        if (name, n) in failed:
            continue
        f = run([HEAP, *common, f"--case={name}", *heap_args])
        if isinstance(f, str):
            failed[(name, n)] = f"heap run: {f}"
            print(f"bench-host: {name}, {n:,} tracks: heap run FAILED", file=sys.stderr)
            continue
        heap[(name, n)] = f
        print(f"bench-host: {n:,} tracks: {name}: peak heap {int(f['peak_bytes']) / 1e6:.3g} MB"
              if f["peak_bytes"] != "unknown" else f"bench-host: {name}: no heap hook", file=sys.stderr)


load_start = load_average()
timed = {}    # (case, n) -> list of the processes' fields
heap = {}     # (case, n) -> fields of the heap run
failed = {}   # (case, n) -> what failed
used_rounds = {}
for n in sizes:
    n_rounds, timing_args, heap_args = plan(n)
    used_rounds[n] = n_rounds
    print(f"bench-host: writing the inputs of {n:,} tracks", file=sys.stderr)
    if not write_inputs(WRITER, inputs, n):
        sys.exit(f"bench-host: qtune_bench could not write the inputs of {n:,} tracks")
    measure(cases, n, n_rounds, timing_args, heap_args)
    remove_inputs(inputs, n)
for group, group_cases in hostile.items():
    n = HOSTILE_SIZE[group]
    print(f"bench-host: writing the hostile list {group} of {n:,}", file=sys.stderr)
    path = write_hostile(group, n)
    measure(group_cases, n, *plan(n))
    os.remove(path)
load_end = load_average()
run_s = time.monotonic() - started


def result(name, n):
    """Median time, median faults per call, input bytes and peak heap of one case."""
    runs = timed.get((name, n))
    if not runs:
        return None
    h = heap.get((name, n), {})
    peak = h.get("peak_bytes", "unknown")
    return dict(seconds=median(float(f["median_s"]) for f in runs),
                faults=median(float(f["minflt_per_call"]) for f in runs),
                input_bytes=int(runs[0]["input_bytes"]),
                peak=None if peak == "unknown" else int(peak))


def fmt_peak_x(r):
    return f"{r['peak'] / r['input_bytes']:.2f}×" if r and r["peak"] is not None else "–"


print(f"Machine: {nproc} CPUs (nproc), {cpu_model}; load average "
      f"{', '.join(load_start)} at start, {', '.join(load_end)} at the end.")
if quick:
    how = "one round of two calls per case (quick mode: checks that the calls run, not how fast)"
else:
    big = f"; 10^6: {used_rounds[BIG]} rounds of 2 calls after 1 warm-up call" if BIG in used_rounds else ""
    how = (f"median over {rounds} rounds of each process's median per call, each process "
           f"2 warm-up calls and then at least 5 calls and {min_time} s{big}")
print("Each case and each floor in its own fresh process with glibc's default heap "
      "(no mallopt, GLIBC_TUNABLES or LD_PRELOAD).")
print(f"Times are wall time per call (the call and the release of its result), {how}; "
      f"build {build_s} s, benchmark run {run_s:.0f} s.")
print()
print("| Scenario | Tracks | Time per call | Floor time | Ratio | Minor faults / call "
      "(library / floor) | Peak heap / input (library / floor) |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name, (floor, label) in cases.items():
    if name == floor:
        continue
    for n in sizes:
        r, fl = result(name, n), result(floor, n)
        if r is None:
            print(f"| {label} | {n:,} | failed | – | – | – | – |")
            continue
        floor_t = fmt_time(fl["seconds"]) if fl else "–"
        ratio = f"{r['seconds'] / fl['seconds']:.2f}" if fl else "–"
        faults = f"{fmt_faults(r['faults'])} / {fmt_faults(fl['faults']) if fl else '–'}"
        print(f"| {label} | {n:,} | {fmt_time(r['seconds'])} | {floor_t} | {ratio} | {faults} | "
              f"{fmt_peak_x(r)} / {fmt_peak_x(fl)} |")
print()
print("Floors: yyjson_read_opts of the input, then yyjson_write_opts of the read document "
      "(both freed). A minor fault is a page the process gets anew from the kernel.")
print()
print("| Input | Tracks | Input size | Time per call | MB/s | Minor faults / call | Peak heap | "
      "Peak heap / input |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for name, (floor, label) in cases.items():
    if name != floor:
        continue
    for n in sizes:
        r = result(name, n)
        if r is None:
            print(f"| {label} | {n:,} | – | failed | – | – | – | – |")
            continue
        peak = f"{r['peak'] / 1e6:.3g} MB" if r["peak"] is not None else "–"
        print(f"| {label} | {n:,} | {r['input_bytes'] / 1e6:.3g} MB | {fmt_time(r['seconds'])} | "
              f"{r['input_bytes'] / r['seconds'] / 1e6:.0f} | {fmt_faults(r['faults'])} | {peak} | "
              f"{fmt_peak_x(r)} |")
print()
print("Hostile inputs: a list of tracks whose title and artist are each 1,000 times \"a\" (the "
      "costliest texts for a search that starts over after a partial match), and a list of "
      "numbers, which no call selects. Ratio: the case's time over the first case's of its list; "
      "peak heap over the floor's.")
print()
print("| List | Scenario | Size | Input size | Time per call | Ratio | Peak heap | Peak heap / floor's |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
for group, group_cases in hostile.items():
    n = HOSTILE_SIZE[group]
    first = result(next(iter(group_cases)), n)
    for name, (floor, label) in group_cases.items():
        r, fl = result(name, n), result(floor, n)
        if r is None:
            print(f"| {group} | {label} | {n:,} | – | failed | – | – | – |")
            continue
        ratio = f"{r['seconds'] / first['seconds']:.2f}" if first else "–"
        peak = f"{r['peak'] / 1e6:.3g} MB" if r["peak"] is not None else "–"
        vs_floor = (f"{r['peak'] / fl['peak']:.2f}×" if fl and r["peak"] is not None and fl["peak"]
                    else "–")
        print(f"| {group} | {label} | {n:,} | {r['input_bytes'] / 1e6:.3g} MB | {fmt_time(r['seconds'])} | "
              f"{ratio} | {peak} | {vs_floor} |")
if failed:
    print()
    print("Calls that failed:")
    for (name, n), what in failed.items():
        print(f"- {name}, {n:,} tracks: {what}")
    sys.exit(1)
