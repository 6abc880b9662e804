#!/usr/bin/env bash
# Builds and runs the host-run benchmark and prints its results as a Markdown
# table: the track filter and the unified-results normaliser measured the way
# a host app runs them.
#
#   bench-host.sh [--quick] [--max-tracks N] [--min-tracks N] [--rounds N]
#                 [--min-time S] [--build-dir DIR]
#
# Every case (and every floor: yyjson reading the same input and writing the
# read document back out) runs in a fresh process of bench/qtune_host_bench
# with glibc's malloc as it starts: no mallopt, and LD_PRELOAD, GLIBC_TUNABLES
# and the MALLOC_* variables are removed from the environment. A process makes
# a few warm-up calls, then times calls for --min-time seconds and at least five
# calls. The processes of all cases of one size run in rounds, each round in
# another order, so that a burst of load elsewhere on the machine spreads over
# the cases; the table shows the median over the rounds. Peak heap comes from
# separate runs of bench/qtune_host_heap, which counts one call through the
# heap hook; no time is taken there.
#
# Two hostile lists follow the sizes: 10^4 tracks whose title and artist are
# 1,000 times "a", searched for "b" and for 254 "a" then "b"; and 10^7 numbers
# sorted by title and by duration (nothing is selected; the floor is reading
# the list). The table gives the worst query's time over the one-byte query's
# and each call's peak heap over the read's.
#
# Full mode: sizes 10^2 to 10^6 tracks, 5 rounds (--rounds); 10^6 runs at most
# 3 rounds of one warm-up and two timed calls per process. It takes about ten
# minutes on a recent x86-64 machine and needs about 2 GB of memory, plus
# 0.7 GB of inputs in the temporary directory (TMPDIR), one size at a time.
# --quick (CI): sizes up to 10^3 (hostile lists of 10^3 tracks and 10^5
# numbers), one round of two short calls per case; it
# checks that every case runs and that no call fails, never how fast.
# --max-tracks, --min-tracks: leave out the sizes above or below N.
# --min-time: timed seconds per process (default 0.3; sizes below 10^6).
# --build-dir: where to build (default build/bench, the "bench" preset's).
#
# Inputs are those of `qtune_bench --qtune_write_inputs`. Progress goes to
# stderr, the table to stdout. Exits non-zero when the build fails or a call
# returns NULL (the failed calls are listed under the table).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-common.sh

quick=0
rounds=5
min_time=0.3
max_tracks=1000000
min_tracks=0
build_dir=build/bench
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --max-tracks) max_tracks=$2; shift ;;
    --min-tracks) min_tracks=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --min-time) min_time=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    -h|--help) bench_help "$0"; exit 0 ;;
    *) echo "bench-host: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
bench_whole_numbers bench-host "$max_tracks" "$min_tracks" "$rounds"
if [ "$rounds" -lt 1 ]; then
  echo "bench-host: --rounds must be at least 1" >&2
  exit 2
fi

start=$SECONDS
{
  bench_configure "$build_dir"
  cmake --build "$build_dir" --target qtune_bench qtune_host_bench qtune_host_heap
} >&2
built=$SECONDS

inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
quick_arg=()
[ "$quick" -eq 1 ] && quick_arg=(--quick)
python3 scripts/bench_host.py --bin-dir="$build_dir/bench" --inputs="$inputs" \
  ${quick_arg[@]+"${quick_arg[@]}"} --rounds="$rounds" --min-time="$min_time" \
  --min-tracks="$min_tracks" --max-tracks="$max_tracks" --nproc="$(nproc)" \
  --cpu-model="${cpu_model:-unknown}" --build-seconds="$((built - start))"
