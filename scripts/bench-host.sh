#!/usr/bin/env bash
# Builds and runs the host-run benchmark and prints its results as Markdown
# tables: the track filter and the unified-results normaliser measured the way
# a host app runs them, with glibc's malloc and with scudo's.
#
#   bench-host.sh [--quick] [--shapes-only | --heap-only] [--max-tracks N] [--min-tracks N]
#                 [--rounds N] [--min-time S] [--build-dir DIR]
#                 [--baseline-lib DIR]
#
# Every case (and every floor: yyjson reading the same input, writing the read
# document back out and freeing the document) runs in a fresh process of
# bench/qtune_host_bench, once with glibc's malloc as it starts (no mallopt;
# LD_PRELOAD, GLIBC_TUNABLES, MALLOC_* and SCUDO_OPTIONS are removed from the
# environment) and once with scudo, the allocator of Android's libc, preloaded
# with its default options. A process reads its inputs, makes a few warm-up
# calls, then times calls for --min-time seconds and at least five calls. The
# processes of all cases and heaps of one input run in rounds, each round in
# another order, so that a burst of load elsewhere on the machine spreads over
# the cases; the tables show the median over the rounds. For each case and
# heap, beside its floor's: the call's time alone and its result's release
# (qtune_free, or free of the floor's written text) apart; minor page faults
# per call in the timed loop; and the process's peak resident set growth over
# its calls (VmHWM, reset once the inputs are read, over VmRSS then). Peak heap
# comes from separate runs of bench/qtune_host_heap, which counts one call
# through the heap hook, with glibc only; no time is taken there.
#
# scudo is the runtime that clang ships, libclang_rt.scudo_standalone-ARCH.so
# (ARCH from uname -m), found with `clang -print-file-name` or under
# `clang -print-resource-dir`; on Debian 12 it is in the package
# libclang-rt-14-dev (scripts/install-deps.sh clang). The environment variable
# QTUNE_BENCH_SCUDO=PATH names another build of it (its file name must contain
# "scudo"). Without any, one line says so and the tables show glibc only.
#
# After the sizes come the input shapes of `qtune_bench --qtune_write_shapes`:
# lists in the shapes public JSON takes (small records, long strings, nested
# posts, arrays of numbers, texts full of escapes), made into track lists of
# their own element counts, each with its cached list and unified response;
# every case of the sizes runs on each, one table a shape.
#
# Two hostile lists follow: 10^4 tracks whose title and artist are 1,000 times
# "a", searched for "b" and for 254 "a" then "b"; and 10^7 numbers sorted by
# title and by duration (nothing is selected; the floor is reading the list).
# The table gives the worst query's time over the one-byte query's and each
# call's peak heap over the read's.
#
# Full mode: sizes 10^2 to 10^6 tracks, 5 rounds (--rounds); 10^6 runs at most
# 3 rounds of one warm-up and two timed calls per process. It takes about
# sixteen minutes on a recent x86-64 machine (eight without scudo), one more
# for the heap view, and needs
# about 2 GB of memory, plus 0.7 GB of inputs in the temporary directory
# (TMPDIR), one size at a time, and 70 MB for the shapes.
# --quick (CI): sizes up to 10^3 (hostile lists of 10^3 tracks and 10^5
# numbers) and every shape, one round of two short calls per case and heap,
# the heap view at 10^3 by artist only; it checks that every case runs and that no call fails, never how fast.
# The heap view, at 10^4 and 10^5 tracks within the sizes' rounds: the filter
# with no query in input order and by artist, with each heap as it comes and
# with the setting of docs/platforms.md made before the first call
# (qtune_host_bench --keep-freed=256 MiB), scudo as Android ships it (its
# largest kept block set to Android's 2 MiB first, --as-android=1); time and
# minor faults per call side by side. Then the resident set of the call by
# artist, before the first call, after the last and after the kept blocks are
# given back, with and without the setting, on 1 thread and on 8 at once.
# --shapes-only: the input shapes alone, no sizes and no hostile lists.
# --heap-only: the heap view alone (about two minutes).
# --max-tracks, --min-tracks: leave out the sizes above or below N (the
# shapes keep their own element counts).
# --min-time: timed seconds per process (default 0.3; sizes below 10^6 and
# the shapes).
# --build-dir: where to build (default build/bench, the "bench" preset's).
# --baseline-lib: a folder holding another build of the shared library (say,
# the last release's, copied out of its build folder): every library case
# also runs against it, in the same rounds and with each heap, through
# LD_LIBRARY_PATH, and a last table gives both builds' ratios to the floor
# and minor faults side by side. The floors run once.
#
# Inputs are those of `qtune_bench --qtune_write_inputs` and
# `--qtune_write_shapes`. Progress goes to stderr, the tables to stdout. Exits
# non-zero when the build fails, QTUNE_BENCH_SCUDO names no file, or a call
# returns NULL (the failed calls are listed under the tables).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-common.sh

quick=0
shapes_only=0
heap_only=0
rounds=5
min_time=0.3
max_tracks=1000000
min_tracks=0
build_dir=build/bench
baseline_lib=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --shapes-only) shapes_only=1 ;;
    --heap-only) heap_only=1 ;;
    --max-tracks) max_tracks=$2; shift ;;
    --min-tracks) min_tracks=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --min-time) min_time=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    --baseline-lib) baseline_lib=$2; shift ;;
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

scudo=$(bench_find_scudo bench-host) || exit 2

start=$SECONDS
{
  bench_configure "$build_dir"
  cmake --build "$build_dir" --target qtune_bench qtune_host_bench qtune_host_heap
} >&2
built=$SECONDS

inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
mode_args=()
[ "$quick" -eq 1 ] && mode_args+=(--quick)
[ "$shapes_only" -eq 1 ] && mode_args+=(--shapes-only)
[ "$heap_only" -eq 1 ] && mode_args+=(--heap-only)
if [ -n "$baseline_lib" ]; then
  if ! ls "$baseline_lib"/lib*.so >/dev/null 2>&1; then
    echo "bench-host: --baseline-lib $baseline_lib holds no shared library" >&2
    exit 2
  fi
  mode_args+=(--baseline-lib="$(realpath "$baseline_lib")")
fi
python3 scripts/bench_host.py --bin-dir="$build_dir/bench" --inputs="$inputs" \
  ${mode_args[@]+"${mode_args[@]}"} --scudo="$scudo" --rounds="$rounds" --min-time="$min_time" \
  --min-tracks="$min_tracks" --max-tracks="$max_tracks" --nproc="$(nproc)" \
  --cpu-model="${cpu_model:-unknown}" --build-seconds="$((built - start))"
