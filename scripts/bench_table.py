"""The fixed-heap view of bench-table.sh: reads the JSON report of
bench/qtune_bench (Google Benchmark) and prints its Markdown tables to stdout,
each benchmark's median over the repetitions next to its floor's. Exits 1 when
a benchmark reported an error (listed under the tables).

bench-table.sh runs the benchmark, then calls, from the project's root:

    python3 scripts/bench_table.py --json REPORT.json [--quick] \
        --repetitions N --nproc N --cpu-model TEXT \
        --build-seconds N --run-seconds N
"""

import argparse
import json
import sys

from bench_report import fmt_time

parser = argparse.ArgumentParser(description="Prints the fixed-heap benchmark's tables (see bench-table.sh).",
                                 allow_abbrev=False)
parser.add_argument("--json", required=True, help="Google Benchmark's JSON output")
parser.add_argument("--quick", action="store_true", help="the run was one short run per benchmark")
parser.add_argument("--repetitions", required=True, help="repetitions per benchmark, for the table's text")
parser.add_argument("--nproc", required=True, help="the machine's CPUs, for the table's text")
parser.add_argument("--cpu-model", required=True, help="the machine's CPU, for the table's text")
parser.add_argument("--build-seconds", required=True, help="how long the build took, for the table's text")
parser.add_argument("--run-seconds", required=True, help="how long the benchmark ran, for the table's text")
args = parser.parse_args()
path, nproc, cpu_model, quick = args.json, args.nproc, args.cpu_model, args.quick
repetitions, build_s, run_s = args.repetitions, args.build_seconds, args.run_seconds
with open(path) as f:
    data = json.load(f)

SCENARIOS = {
    "filter_all_order0": "filter: no query, no cached list, input order (0)",
    "filter_query_an_order1": 'filter: query "an", by title (1)',
    "filter_downloaded_order5": "filter: downloaded only, cached first (5)",
    "filter_all_order2": "filter: no query, by artist (2)",
    "filter_all_order3": "filter: no query, newest first (3)",
    "filter_cached_order0": "filter: cached list, no filter, input order (0)",
    "normalize": "normalise unified response",
}
FLOORS = {
    "floor_tracks": "track list",
    "floor_tracks_cached": "track list + cached list",
    "floor_unified": "unified response",
}
FLOOR_OF = {name: "floor_tracks" for name in SCENARIOS}
FLOOR_OF.update(filter_downloaded_order5="floor_tracks_cached",
                filter_cached_order0="floor_tracks_cached",
                normalize="floor_unified")
TO_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# One result per benchmark: the median over the repetitions, or the only run.
results, errors = {}, []
for b in data["benchmarks"]:
    if b.get("error_occurred"):
        errors.append(f'{b["run_name"]}: {b.get("error_message", "error")}')
        continue
    median = b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"
    if not median and b.get("run_type") != "iteration":
        continue
    name, tracks = b["run_name"].split("/")[:2]
    key = (name, int(tracks))
    if median or key not in results:
        results[key] = dict(b, seconds=b["real_time"] * TO_SECONDS[b["time_unit"]])


def fmt_mbs(b):
    return f'{b["input_bytes"] / b["seconds"] / 1e6:.0f}'


def fmt_peak(b):
    return f'{b["peak_x"]:.2f}×' if "peak_x" in b else "–"


ctx = data.get("context", {})
print(f"Machine: {nproc} CPUs (nproc), {cpu_model}; load average at start "
      f"{', '.join(f'{x:.1f}' for x in ctx.get('load_avg', [])) or 'unknown'}.")
reps = ("one short run per benchmark (quick mode)" if quick
        else f"median of {repetitions} repetitions")
print(f"Times are wall time per call, {reps}; build {build_s} s, benchmark run {run_s} s.")
if ctx.get("cpu_scaling_enabled"):
    print("CPU frequency scaling is enabled: times may vary between runs.")
print()
print("| Scenario | Tracks | Time per call | Floor time | Ratio | MB/s | Peak heap / input |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name, label in SCENARIOS.items():
    for (n, tracks) in sorted(k for k in results if k[0] == name):
        b = results[(n, tracks)]
        floor = results.get((FLOOR_OF[name], tracks))
        floor_t = fmt_time(floor["seconds"]) if floor else "–"
        ratio = f'{b["seconds"] / floor["seconds"]:.2f}' if floor else "–"
        print(f"| {label} | {tracks:,} | {fmt_time(b['seconds'])} | {floor_t} | {ratio} | "
              f"{fmt_mbs(b)} | {fmt_peak(b)} |")
print()
print("Floors: yyjson_read of the input, then yyjson_write of the read document (both freed).")
print()
print("| Input | Tracks | Input size | Time per call | MB/s | Peak heap / input |")
print("|---|---:|---:|---:|---:|---:|")
for name, label in FLOORS.items():
    for (n, tracks) in sorted(k for k in results if k[0] == name):
        b = results[(n, tracks)]
        print(f"| {label} | {tracks:,} | {b['input_bytes'] / 1e6:.3g} MB | {fmt_time(b['seconds'])} | "
              f"{fmt_mbs(b)} | {fmt_peak(b)} |")
if errors:
    print()
    print("Benchmarks that failed:")
    for e in errors:
        print(f"- {e}")
    sys.exit(1)
