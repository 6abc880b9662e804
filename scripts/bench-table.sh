#!/usr/bin/env bash
# Builds and runs both benchmarks and prints their results as Markdown tables,
# in two views of the same calls:
#   first view, host run (scripts/bench-host.sh): every case and its floor in
#     fresh processes with glibc's default heap and with scudo preloaded (when
#     clang's scudo runtime is found), as a host app runs the library, on the
#     sizes and on the input shapes;
#   second view, fixed heap (bench/qtune_bench, Google Benchmark): all cases in
#     one process whose heap tuning mallopt fixes, so that times depend less on
#     what the process did before.
#
#   bench-table.sh [--quick] [--repetitions N] [--build-dir DIR] [--json FILE]
#                  [-- BENCHMARK-ARGS...]
#
# Full mode: every size from 10^2 to 10^6 tracks, each benchmark repeated five
# times (--repetitions) with the repetitions of all benchmarks interleaved in
# random order, so that a burst of load elsewhere on the machine does not fall
# on one benchmark only; medians in the table. It needs about 2.5 GB of memory.
# The host run adds about sixteen minutes; it takes --repetitions as its
# number of rounds.
# --quick (CI): sizes up to 10^3 only, one short run of each benchmark; it
# checks that every benchmark runs and that no call fails, never how fast.
# --build-dir: where to build (default build/bench, the "bench" preset's).
# --json: also keep Google Benchmark's JSON output in FILE.
# Arguments after "--" go to the fixed-heap benchmark itself, for example
# --qtune_max_tracks=100000 or --benchmark_filter=normalize; the sizes chosen
# there (--qtune_max_tracks, --qtune_min_tracks, or the environment variable
# QTUNE_BENCH_MAX_TRACKS) also go to the host run.
#
# The table's ratio is a benchmark's median time over the median time of its
# floor: yyjson reading the same input and writing the read document back out.
# Exits non-zero when the build fails or a benchmark reports an error; the
# second view is printed even when a call of the first failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-common.sh

quick=0
repetitions=5
repetitions_given=0
build_dir=build/bench
keep_json=
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --repetitions) repetitions=$2; repetitions_given=1; shift ;;
    --build-dir) build_dir=$2; shift ;;
    --json) keep_json=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) bench_help "$0"; exit 0 ;;
    *) echo "bench-table: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# First view: the host run, with the sizes chosen for the second.
host_args=(--build-dir "$build_dir")
[ "$quick" -eq 1 ] && host_args+=(--quick)
[ "$repetitions_given" -eq 1 ] && host_args+=(--rounds "$repetitions")
[ -n "${QTUNE_BENCH_MAX_TRACKS:-}" ] && host_args+=(--max-tracks "$QTUNE_BENCH_MAX_TRACKS")
for arg in ${extra[@]+"${extra[@]}"}; do
  case "$arg" in
    --qtune_max_tracks=*) host_args+=(--max-tracks "${arg#*=}") ;;
    --qtune_min_tracks=*) host_args+=(--min-tracks "${arg#*=}") ;;
  esac
done
echo "## First view: host run"
echo
echo "Each case in a fresh process with glibc's default heap, and with scudo preloaded when its" \
     "runtime is found, as a host app calls the library; times include the heap's page faults."
echo
host_status=0
scripts/bench-host.sh "${host_args[@]}" || host_status=$?
echo
echo "## Second view: fixed heap"
echo
echo "All cases in one Google Benchmark process with the heap tuning fixed by mallopt" \
     "(blocks from 32 MiB mapped per call, smaller ones reused from an untrimmed heap)."
echo

start=$SECONDS
{
  bench_configure "$build_dir"
  cmake --build "$build_dir" --target qtune_bench
} >&2
built=$SECONDS

if [ "$quick" -eq 1 ]; then
  mode=(--qtune_max_tracks=1000 --benchmark_min_time=0.01 --benchmark_repetitions=1)
else
  mode=(--benchmark_min_time=0.25 --benchmark_repetitions="$repetitions"
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
fi

json=$(mktemp)
trap 'rm -f "$json"' EXIT
# The console report goes to stderr as progress; the table to stdout.
"$build_dir/bench/qtune_bench" "${mode[@]}" --benchmark_out="$json" --benchmark_out_format=json \
  ${extra[@]+"${extra[@]}"} >&2
ran=$SECONDS
[ -n "$keep_json" ] && cp "$json" "$keep_json"

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
quick_arg=()
[ "$quick" -eq 1 ] && quick_arg=(--quick)
python3 scripts/bench_table.py --json="$json" ${quick_arg[@]+"${quick_arg[@]}"} \
  --repetitions="$repetitions" --nproc="$(nproc)" --cpu-model="${cpu_model:-unknown}" \
  --build-seconds="$((built - start))" --run-seconds="$((ran - built))"
exit "$host_status"
