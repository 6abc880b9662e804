"""The host-run benchmark of bench-host.sh: runs every case and floor of
bench/qtune_host_bench in fresh processes, in shuffled rounds, with glibc's
malloc and, when bench-host.sh found the scudo runtime, with scudo preloaded;
counts each one's peak heap with bench/qtune_host_heap (glibc only); and prints
the Markdown tables to stdout (progress to stderr). Exits 1 when a call failed
(listed under the tables), or with a message when there is no size to run or
no input could be written.

bench-host.sh builds the programs, makes a temporary folder for the inputs and
calls, from the project's root:

    python3 scripts/bench_host.py --bin-dir BUILD/bench --inputs TMPDIR \
        [--quick] [--shapes-only | --heap-only] [--baseline-lib DIR] --scudo PATH --rounds N \
        --min-time S --min-tracks N --max-tracks N --nproc N --cpu-model TEXT \
        --build-seconds N

(--scudo may be empty: the scudo runtime was not found, glibc only.) With
--baseline-lib, every library case also runs, in the same rounds and with
each heap, against the shared library in DIR (LD_LIBRARY_PATH), and a last
table sets the two builds side by side. The heap view (10^4 and 10^5
tracks; quick: 10^3) runs within the sizes' rounds; --heap-only runs it alone.
"""

import argparse
import os
import random
import subprocess
import sys
import time

from bench_report import (fmt_bytes, fmt_faults, fmt_time, heap_env, load_average, median,
                          remove_inputs, run_fields, write_inputs, write_shapes)

parser = argparse.ArgumentParser(description="Runs the host-run benchmark (see bench-host.sh).",
                                 allow_abbrev=False)
parser.add_argument("--bin-dir", required=True, help="folder of qtune_host_bench, qtune_host_heap and qtune_bench")
parser.add_argument("--inputs", required=True, help="empty folder for the inputs, one size at a time")
parser.add_argument("--quick", action="store_true", help="one round of two calls per case, sizes up to 10^3")
parser.add_argument("--shapes-only", action="store_true", help="only the input shapes, no sizes nor hostile lists")
parser.add_argument("--heap-only", action="store_true", help="only the heap view (the heap setting's two tables)")
parser.add_argument("--scudo", required=True, help="the scudo library to preload, or empty for glibc only")
parser.add_argument("--baseline-lib", default="", help="folder of another build of the shared library to compare")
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
shapes_only, heap_only, scudo, baseline = args.shapes_only, args.heap_only, args.scudo, args.baseline_lib
if shapes_only and heap_only:
    sys.exit("bench-host: --shapes-only and --heap-only exclude each other")
min_tracks, max_tracks = args.min_tracks, args.max_tracks
nproc, cpu_model, build_s = args.nproc, args.cpu_model, args.build_seconds
started = time.monotonic()

SIZES = [100, 1000, 10000, 100000, 1000000]
BIG = 1000000  # from here on: fewer rounds and calls, to keep time and memory in bounds
if quick:
    max_tracks = min(max_tracks, 1000)
sizes = [] if shapes_only else [n for n in SIZES if min_tracks <= n <= max_tracks]
if not sizes and not shapes_only:
    sys.exit("bench-host: no size between --min-tracks and --max-tracks (sizes: 10^2 to 10^6)")
# The heap view: these cases at these sizes, each heap as it comes and with
# the setting of docs/platforms.md (qtune_host_bench --keep-freed), scudo as
# Android ships it (--as-android=1: its largest kept block 2 MiB before the
# setting); and the resident set of one of them with 1 thread and 8.
HEAP_VIEW_SIZES = [1000] if quick else [10000, 100000]
heap_sizes = [n for n in HEAP_VIEW_SIZES if n in sizes]
if heap_only:
    sizes = heap_sizes
    if not sizes:
        sys.exit("bench-host: no heap view size between --min-tracks and --max-tracks (10^4 and 10^5)")
HEAP_VIEW_CASES = ["all_order2"] if quick else ["all_order0", "all_order2"]
MEMORY_CASE = "all_order2"
MEMORY_THREADS = [1, 8]
KEEP_BYTES = 256 << 20

# Every timed process runs with each of these heaps, as it starts.
HEAPS = ["glibc", "scudo"] if scudo else ["glibc"]
ENVS = {heap: heap_env(heap, scudo) for heap in HEAPS}
# The baseline's runs are keyed "HEAP@baseline": the same heap, the other
# build of the library (found first through LD_LIBRARY_PATH).
BASELINE = "@baseline"
if baseline:
    for heap in HEAPS:
        ENVS[heap + BASELINE] = dict(ENVS[heap], LD_LIBRARY_PATH=os.path.abspath(baseline))
if not scudo:
    print("bench-host: no scudo runtime found; glibc only", file=sys.stderr)
# The heap view's heaps: name -> (environment, --heap, the settings).
VIEW_HEAPS = {"glibc": ("glibc", []), "glibc, setting": ("glibc", [f"--keep-freed={KEEP_BYTES}"])}
if scudo:
    VIEW_HEAPS["scudo"] = ("scudo", ["--as-android=1"])
    VIEW_HEAPS["scudo, setting"] = ("scudo", ["--as-android=1", f"--keep-freed={KEEP_BYTES}"])

BENCH = os.path.join(bin_dir, "qtune_host_bench")
HEAP = os.path.join(bin_dir, "qtune_host_heap")
WRITER = os.path.join(bin_dir, "qtune_bench")

# name -> (floor name, label), in the program's order: the cases run at every
# size and on every shape, and apart from them those on the two hostile
# lists, by their input.
cases = {}
hostile = {"repetitive": {}, "numbers": {}}
for line in subprocess.run([BENCH, "--list"], check=True, capture_output=True, text=True,
                           env=ENVS["glibc"]).stdout.splitlines():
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


def describe(key):
    """The inputs of a key, for progress: "1,000 tracks" or "escapes (2,000)"."""
    group, n = key
    return f"{n:,} tracks" if group == "sized" else f"{group} ({n:,})"


def measure(group_cases, key, inputs_dir, n_rounds, timing_args, heap_args):
    """Times every case of one input with every heap in shuffled rounds, then
    counts each case's peak heap (glibc's)."""
    group, n = key
    common = [f"--inputs={inputs_dir}", f"--tracks={n}"]
    for r in range(n_rounds):
        order = [(name, heap) for name in group_cases for heap in HEAPS]
        if baseline:
            order += [(name, heap + BASELINE) for name, (floor, _) in group_cases.items() if name != floor
                      for heap in HEAPS]
        random.Random(f"{group}/{n}/{r}").shuffle(order)
        for name, heap in order:
            if (name, key, heap) in failed:
                continue
            f = run_fields([BENCH, *common, f"--case={name}", f"--heap={heap.removesuffix(BASELINE)}",
                            *timing_args], ENVS[heap], "case")
            if isinstance(f, str):
                failed[(name, key, heap)] = f
                print(f"bench-host: {name}, {describe(key)}, {heap}: FAILED", file=sys.stderr)
                continue
            timed.setdefault((name, key, heap), []).append(f)
            growth = f["peak_rss_growth_kb"]
            growth = fmt_bytes(int(growth) * 1024) if growth != "unknown" else "unknown"
            print(f"bench-host: {describe(key)}, round {r + 1}/{n_rounds}: {name} ({heap}): "
                  f"{fmt_time(float(f['median_s']))} per call and {fmt_time(float(f['release_median_s']))} "
                  f"release over {f['calls']} calls, {fmt_faults(float(f['minflt_per_call']))} minor faults "
                  f"per call, peak RSS growth {growth}", file=sys.stderr)
    for name in group_cases:
        if any((name, key, heap) in failed for heap in HEAPS):
            continue
        f = run_fields([HEAP, *common, f"--case={name}", *heap_args], ENVS["glibc"], "case")
        if isinstance(f, str):
            failed[(name, key, "heap run")] = f
            print(f"bench-host: {name}, {describe(key)}: heap run FAILED", file=sys.stderr)
            continue
        heap_peaks[(name, key)] = f
        print(f"bench-host: {describe(key)}: {name}: peak heap {int(f['peak_bytes']) / 1e6:.3g} MB"
              if f["peak_bytes"] != "unknown" else f"bench-host: {name}: no heap hook", file=sys.stderr)


def measure_heap_view(n, n_rounds, timing_args):
    """The heap view at one size: every case with every heap and setting, and
    the memory case on 8 threads (its 1-thread runs are the time runs), in
    shuffled rounds."""
    common = [f"--inputs={inputs}", f"--tracks={n}"]
    order = [(name, heap, 1) for name in HEAP_VIEW_CASES for heap in VIEW_HEAPS]
    order += [(MEMORY_CASE, heap, t) for heap in VIEW_HEAPS for t in MEMORY_THREADS if t > 1]
    for r in range(n_rounds):
        random.Random(f"heap/{n}/{r}").shuffle(order)
        for name, heap, threads in order:
            key = (name, n, heap, threads)
            if key in view_failed:
                continue
            host_heap, settings = VIEW_HEAPS[heap]
            # Several threads: each makes --min-calls calls, the time is not used.
            args = timing_args if threads == 1 else ["--warmup=2", f"--min-calls={2 if quick else 5}", "--min-time=0"]
            f = run_fields([BENCH, *common, f"--case={name}", f"--heap={host_heap}", *settings,
                            f"--threads={threads}", *args], ENVS[host_heap], "case")
            if isinstance(f, str):
                view_failed[key] = f
                print(f"bench-host: heap view, {name}, {n:,} tracks, {heap}, {threads} threads: FAILED",
                      file=sys.stderr)
                continue
            view_timed.setdefault(key, []).append(f)
            print(f"bench-host: heap view, {n:,} tracks, round {r + 1}/{n_rounds}: {name} ({heap}, {threads} "
                  f"thread{'s' if threads > 1 else ''}): {fmt_time(float(f['median_s']))} per call, "
                  f"{fmt_faults(float(f['minflt_per_call']))} minor faults per call, resident "
                  f"{f['rss_before_kb']} kB before the first call, {f['rss_after_kb']} kB after the last, "
                  f"{f['rss_after_trim_kb']} kB after give-back", file=sys.stderr)


load_start = load_average()
view_timed = {}   # (case, n, heap, threads) -> list of the processes' fields
view_failed = {}  # (case, n, heap, threads) -> what failed
timed = {}       # (case, key, heap) -> list of the processes' fields; key: (group, n)
heap_peaks = {}  # (case, key) -> fields of the heap run
failed = {}      # (case, key, heap or "heap run") -> what failed
used_rounds = {}
for n in sizes:
    n_rounds, timing_args, heap_args = plan(n)
    used_rounds[n] = n_rounds
    print(f"bench-host: writing the inputs of {n:,} tracks", file=sys.stderr)
    if not write_inputs(WRITER, inputs, n):
        sys.exit(f"bench-host: qtune_bench could not write the inputs of {n:,} tracks")
    if not heap_only:
        measure(cases, ("sized", n), inputs, n_rounds, timing_args, heap_args)
    if n in heap_sizes:
        measure_heap_view(n, n_rounds, timing_args)
    remove_inputs(inputs, n)
shapes = {}
if not heap_only:
    print("bench-host: writing the input shapes", file=sys.stderr)
    shapes_dir = os.path.join(inputs, "shapes")
    shapes = write_shapes(WRITER, shapes_dir)
    if not shapes:
        sys.exit("bench-host: qtune_bench could not write the input shapes")
for shape, (n, _) in shapes.items():
    measure(cases, (shape, n), os.path.join(shapes_dir, shape), *plan(n))
if not shapes_only and not heap_only:
    for group, group_cases in hostile.items():
        n = HOSTILE_SIZE[group]
        print(f"bench-host: writing the hostile list {group} of {n:,}", file=sys.stderr)
        path = write_hostile(group, n)
        measure(group_cases, (group, n), inputs, *plan(n))
        os.remove(path)
load_end = load_average()
run_s = time.monotonic() - started


def result(name, key, heap):
    """Medians over the rounds of one case with one heap (times, faults per
    call, peak RSS growth in bytes or None when unknown), its input bytes and
    its peak heap (glibc's, or None)."""
    runs = timed.get((name, key, heap))
    if not runs:
        return None
    growth = [int(f["peak_rss_growth_kb"]) * 1024 for f in runs if f["peak_rss_growth_kb"] != "unknown"]
    peak = heap_peaks.get((name, key), {}).get("peak_bytes", "unknown")
    return dict(seconds=median(float(f["median_s"]) for f in runs),
                release=median(float(f["release_median_s"]) for f in runs),
                faults=median(float(f["minflt_per_call"]) for f in runs),
                rss=median(growth) if growth else None,
                input_bytes=int(runs[0]["input_bytes"]),
                peak=None if peak == "unknown" else int(peak))


def fmt_peak_x(r):
    return f"{r['peak'] / r['input_bytes']:.2f}×" if r and r["peak"] is not None else "–"


def fmt_rss(r):
    if not r:
        return "–"
    return fmt_bytes(r["rss"]) if r["rss"] is not None else "unknown"


def cell(r, what):
    """One figure of a result, "–" without one."""
    if not r:
        return "–"
    return {"time": lambda: fmt_time(r["seconds"]), "release": lambda: fmt_time(r["release"]),
            "faults": lambda: fmt_faults(r["faults"]), "rss": lambda: fmt_rss(r),
            "peak_x": lambda: fmt_peak_x(r), "peak": lambda: (f"{r['peak'] / 1e6:.3g} MB" if r["peak"] is not None
                                                              else "–"),
            "mb_s": lambda: f"{r['input_bytes'] / r['seconds'] / 1e6:.0f}"}[what]()


# The columns of a case against its floor: glibc's, then scudo's when it ran.
CASE_HEAD = {"glibc": ["Time per call", "Floor time", "Ratio", "Minor faults / call (library / floor)",
                       "Peak RSS growth (library / floor)", "Peak heap / input (library / floor)",
                       "Release (library / floor)"],
             "scudo": ["scudo: time per call", "scudo: floor time", "scudo: ratio",
                       "scudo: minor faults / call (library / floor)",
                       "scudo: peak RSS growth (library / floor)", "scudo: release (library / floor)"]}


def case_cells(name, floor, key):
    cells = []
    for heap in HEAPS:
        r, fl = result(name, key, heap), result(floor, key, heap)
        if r is None:
            cells += ["failed"] + ["–"] * (len(CASE_HEAD[heap]) - 1)
            continue
        cells += [cell(r, "time"), cell(fl, "time"),
                  f"{r['seconds'] / fl['seconds']:.2f}" if fl else "–",
                  f"{cell(r, 'faults')} / {cell(fl, 'faults')}", f"{cell(r, 'rss')} / {cell(fl, 'rss')}"]
        if heap == "glibc":
            cells.append(f"{cell(r, 'peak_x')} / {cell(fl, 'peak_x')}")
        cells.append(f"{cell(r, 'release')} / {cell(fl, 'release')}")
    return cells


def table(head, rows, text_columns):
    """A Markdown table: the first text_columns columns left-aligned, the others right."""
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * text_columns + "---:|" * (len(head) - text_columns))
    for row in rows:
        print("| " + " | ".join(row) + " |")


print(f"Machine: {nproc} CPUs (nproc), {cpu_model}; load average "
      f"{', '.join(load_start)} at start, {', '.join(load_end)} at the end.")
glibc_version = os.confstr("CS_GNU_LIBC_VERSION") if "CS_GNU_LIBC_VERSION" in os.confstr_names else "glibc"
if scudo:
    print(f"Heaps: {glibc_version}'s malloc as a process starts (no mallopt, GLIBC_TUNABLES or MALLOC_*), and "
          f"scudo, Android's allocator ({os.path.basename(scudo)} preloaded, default options); the columns "
          "marked \"scudo:\" are with scudo, the others with glibc.")
else:
    print(f"Heaps: {glibc_version}'s malloc as a process starts (no mallopt, GLIBC_TUNABLES or MALLOC_*); "
          "no scudo runtime found (clang's libclang_rt.scudo_standalone, or QTUNE_BENCH_SCUDO), so glibc only.")
if quick:
    how = "one round of two calls per case (quick mode: checks that the calls run, not how fast)"
else:
    big = f"; 10^6: {used_rounds[BIG]} rounds of 2 calls after 1 warm-up call" if BIG in used_rounds else ""
    how = (f"medians over {rounds} round{'s' if rounds != 1 else ''} of each process's median per call, each process "
           f"2 warm-up calls and then at least 5 calls and {min_time} s{big}")
print("Each case in a fresh process; times are the call alone, the release apart; faults are minor faults "
      "per call in the timed loop; RSS is the process's peak resident set growth over its calls (warm-up and "
      "timed), from its resident set once the inputs are read. Peak heap: the most bytes malloc handed out "
      "at once during one call (qtune_host_heap, glibc only).")
print(f"Times are wall time per call, {how}; build {build_s} s, benchmark run {run_s:.0f} s.")
if sizes and not heap_only:
    print()
    table(["Scenario", "Tracks"] + [h for heap in HEAPS for h in CASE_HEAD[heap]],
          [[label, f"{n:,}", *case_cells(name, floor, ("sized", n))]
           for name, (floor, label) in cases.items() if name != floor for n in sizes], 1)
    print()
    print("Floors: yyjson_read_opts of the input, yyjson_write_opts of the read document and "
          "yyjson_doc_free, then free of the written text as the release. A minor fault is a page the "
          "process gets anew from the kernel.")
    print()
    head = ["Input", "Tracks", "Input size", "Time per call", "MB/s", "Minor faults / call",
            "Peak RSS growth", "Peak heap", "Peak heap / input", "Release"]
    if "scudo" in HEAPS:
        head += ["scudo: time per call", "scudo: MB/s", "scudo: minor faults / call", "scudo: peak RSS growth",
                 "scudo: release"]
    rows = []
    for name, (floor, label) in cases.items():
        if name != floor:
            continue
        for n in sizes:
            row = [label, f"{n:,}"]
            for heap in HEAPS:
                r = result(name, ("sized", n), heap)
                if heap == "glibc":
                    row.append(fmt_bytes(r["input_bytes"]) if r else "–")
                whats = ["time", "mb_s", "faults", "rss"] + (["peak", "peak_x"] if heap == "glibc" else [])
                row += [cell(r, w) for w in whats + ["release"]] if r else ["failed"] + ["–"] * len(whats)
            rows.append(row)
    table(head, rows, 1)

if shapes:
    print()
    print("Input shapes: lists in the shapes public JSON takes, made into track lists (generated, fixed seed), "
          "each element with the members the filter reads besides its own. One table a shape, each case against "
          "its floor, on the shape's list, its cached list (a third of its stream URLs, in another order) and its "
          "unified response (the list, a quarter of it as albums and a tenth as artists).")
for shape, (n, file_sizes) in shapes.items():
    print()
    print(f"Shape {shape}: {n:,} elements; track list {fmt_bytes(file_sizes['tracks'])}, cached list "
          f"{fmt_bytes(file_sizes['cached'])}, unified response {fmt_bytes(file_sizes['unified'])}.")
    print()
    table(["Scenario"] + [h for heap in HEAPS for h in CASE_HEAD[heap]],
          [[label, *case_cells(name, floor, (shape, n))] for name, (floor, label) in cases.items()
           if name != floor], 1)

if not shapes_only and not heap_only:
    print()
    print("Hostile inputs: a list of tracks whose title and artist are each 1,000 times \"a\" (the "
          "costliest texts for a search that starts over after a partial match), and a list of "
          "numbers, which no call selects. Ratio: the case's time over the first case's of its list, "
          "with the same heap; peak heap over the floor's.")
    print()
    head = ["List", "Scenario", "Size", "Input size", "Time per call", "Ratio", "Peak RSS growth", "Peak heap",
            "Peak heap / floor's"]
    if "scudo" in HEAPS:
        head += ["scudo: time per call", "scudo: ratio", "scudo: peak RSS growth"]
    rows = []
    for group, group_cases in hostile.items():
        key = (group, HOSTILE_SIZE[group])
        for name, (floor, label) in group_cases.items():
            row = [group, label, f"{key[1]:,}"]
            for heap in HEAPS:
                first = result(next(iter(group_cases)), key, heap)
                r, fl = result(name, key, heap), result(floor, key, heap)
                if heap == "glibc":
                    row.append(fmt_bytes(r["input_bytes"]) if r else "–")
                cells = [cell(r, "time"), f"{r['seconds'] / first['seconds']:.2f}" if r and first else "–",
                         cell(r, "rss")]
                if heap == "glibc":
                    cells += [cell(r, "peak"), f"{r['peak'] / fl['peak']:.2f}×"
                              if r and fl and r["peak"] is not None and fl["peak"] else "–"]
                row += cells if r else ["failed"] + ["–"] * (len(cells) - 1)
            rows.append(row)
    table(head, rows, 2)
if baseline and not heap_only:
    print()
    print(f"This build against the baseline build of the library ({baseline}), in the same rounds: each case's "
          "time per call over its floor's, and its minor faults per call, with each heap.")
    print()
    head = ["Input", "Scenario"]
    for heap in HEAPS:
        prefix = "" if heap == "glibc" else f"{heap}: "
        head += [f"{prefix}ratio (baseline / this)", f"{prefix}time, this / baseline",
                 f"{prefix}minor faults / call (baseline / this / floor)"]
    rows = []
    keys = [("sized", n) for n in sizes] + [(shape, n) for shape, (n, _) in shapes.items()]
    if not shapes_only:
        keys += [(group, HOSTILE_SIZE[group]) for group in hostile]
    for key in keys:
        group_cases = hostile[key[0]] if key[0] in hostile else cases
        for name, (floor, label) in group_cases.items():
            if name == floor:
                continue
            row = [describe(key), label]
            for heap in HEAPS:
                r, b, fl = result(name, key, heap), result(name, key, heap + BASELINE), result(floor, key, heap)
                if not (r and b and fl):
                    row += ["–", "–", "–"]
                    continue
                row += [f"{b['seconds'] / fl['seconds']:.2f} / {r['seconds'] / fl['seconds']:.2f}",
                        f"{r['seconds'] / b['seconds']:.2f}",
                        f"{cell(b, 'faults')} / {cell(r, 'faults')} / {cell(fl, 'faults')}"]
            rows.append(row)
    table(head, rows, 2)


def view(name, n, heap, threads, field):
    """The median over the rounds of one field of a heap view's runs, or None."""
    runs = view_timed.get((name, n, heap, threads))
    if not runs or (name, n, heap, threads) in view_failed:
        return None
    values = [float(f[field]) for f in runs if float(f[field]) >= 0]
    return median(values) if values else None


if heap_sizes:
    base_heaps = [h for h in VIEW_HEAPS if not h.endswith(", setting")]
    print()
    print(f"The heap setting: each heap as it comes and with the setting of docs/platforms.md made before the "
          f"first call (the largest freed block kept: {KEEP_BYTES >> 20} MiB; glibc's mmap and trim thresholds "
          "and top pad, scudo's M_CACHE_SIZE_MAX; qtune_host_bench --keep-freed)"
          + (", scudo as Android ships it: its largest kept block set to Android's 2 MiB first (mallopt(-201), "
             "--as-android=1), then raised by the setting" if scudo else "; no scudo runtime found, glibc only")
          + ". Time per call and minor faults per call, medians over the rounds; Speedup: the time as it comes "
          "over the time with the setting.")
    print()
    head = ["Scenario", "Tracks"]
    for heap in base_heaps:
        head += [f"{heap}: time", f"{heap}: faults", f"{heap}, setting: time", f"{heap}, setting: faults",
                 f"{heap}: speedup"]
    rows = []
    for name in HEAP_VIEW_CASES:
        for n in heap_sizes:
            row = [cases[name][1], f"{n:,}"]
            for heap in base_heaps:
                t0, t1 = view(name, n, heap, 1, "median_s"), view(name, n, heap + ", setting", 1, "median_s")
                f0 = view(name, n, heap, 1, "minflt_per_call")
                f1 = view(name, n, heap + ", setting", 1, "minflt_per_call")
                row += [fmt_time(t0) if t0 else "failed", fmt_faults(f0) if f0 is not None else "–",
                        fmt_time(t1) if t1 else "failed", fmt_faults(f1) if f1 is not None else "–",
                        f"{t0 / t1:.2f}×" if t0 and t1 else "–"]
            rows.append(row)
    table(head, rows, 1)
    print()
    print(f"Resident memory of {cases[MEMORY_CASE][1]!r}, each heap as it comes and with the setting: VmRSS "
          "once the inputs are read (before the first call), and over that after the last call and after the "
          "kept blocks are given back (scudo's M_PURGE_ALL or M_PURGE, glibc's malloc_trim(0) and, with the "
          "setting, each thread's heap top), medians over the rounds. With 8 threads, all 8 call at once, "
          f"{2 if quick else 5} calls each after 2 warm-up calls.")
    print()
    head = ["Heap", "Tracks", "Threads", "Before the first call", "After the last call", "After give-back",
            "Setting: before the first call", "Setting: after the last call", "Setting: after give-back"]
    rows = []
    for heap in base_heaps:
        for n in heap_sizes:
            for threads in MEMORY_THREADS:
                row = [heap, f"{n:,}", str(threads)]
                for h in (heap, heap + ", setting"):
                    before = view(MEMORY_CASE, n, h, threads, "rss_before_kb")
                    after = view(MEMORY_CASE, n, h, threads, "rss_after_kb")
                    trimmed = view(MEMORY_CASE, n, h, threads, "rss_after_trim_kb")
                    row.append(fmt_bytes(before * 1024) if before is not None else "–")
                    row += [("+" if v >= before else "−") + fmt_bytes(abs(v - before) * 1024)
                            if v is not None and before is not None else "–" for v in (after, trimmed)]
                rows.append(row)
    table(head, rows, 1)
if failed or view_failed:
    print()
    print("Calls that failed:")
    for (name, key, heap), what in failed.items():
        print(f"- {name}, {describe(key)}, {heap}: {what}")
    for (name, n, heap, threads), what in view_failed.items():
        print(f"- heap view: {name}, {n:,} tracks, {heap}, {threads} threads: {what}")
    sys.exit(1)
