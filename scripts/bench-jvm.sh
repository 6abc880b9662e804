#!/usr/bin/env bash
# Builds and runs the JVM binding's benchmark and prints its results as a
# Markdown table: app.qtune.QTune timed as an app calls it, from the Java
# values it holds to the Java value it gets back, next to the same call made
# from C in the same run.
#
#   bench-jvm.sh [--quick] [--max-tracks N] [--min-tracks N] [--forks N]
#                [--cpus LIST] [--cases LIST] [--jar NAME=PATH]... [--build-dir DIR]
#
# Every measurement runs in a fresh process: the call from C in
# bench/qtune_host_bench (glibc's heap as it starts, as in bench-host.sh), each
# form of the binding in its own JVM (OpenJDK with its default options) running
# app.qtune.bench.QTuneBench. The forms:
#   String   String arguments, a String result
#   byte[]   byte[] arguments (the query stays a String), a byte[] result
#   buffer   direct ByteBuffers read in place, a byte[] result
#   codec    no call: the JDK's plain String.getBytes of the arguments and a
#            new String of the result, the conversions done the obvious way
# A JVM warms up for 2 s (at least 20 calls), then times calls one by one
# for at least 1 s and 5 calls; its median per call is one fork's result. Each
# size runs --forks rounds (default 3), every round all cases and forms in
# another order; the table shows the median over the forks. The ratio is a
# form's time over the call from C; "String over byte[]" the difference of
# the two forms, which is what the String form's conversions cost.
#
# Sizes 10^2 to 10^5 tracks; cases: the filter in input order and by artist,
# with the query "an" by title, with the cached list, and the normaliser; and
# the filter in input order on the same list made ASCII (every character and
# \u escape beyond ASCII replaced by "x"), which a JVM holds as Latin-1 and
# converts with its intrinsics, where the other lists, like most real ones,
# hold some text beyond Latin-1 and are held as UTF-16. The results of all
# forms must have the same length as the call from C, or the script fails.
# Typing (10^3 tracks up, a table of its own): "blue harbor", "an", and
# "blue harbor" with its h deleted and typed again, a key at a time, by artist:
# the whole typed query with one app.qtune.TypeAhead against one call per
# keystroke on the whole list, in the byte[] and String forms; and the most a
# TypeAhead kept, against the list's bytes. Every keystroke's TypeAhead result
# is compared with the call's bytes first.
#
# The heap view (10^4 and 10^5 tracks, a table of its own): the filter with
# no query, in input order and by artist, from C and in the byte[] and
# String forms, with each C heap as it comes and with the setting
# QTune.keepFreedBlocks(256 MiB) makes at the JVM's start (for C, the same
# mallopt calls: qtune_host_bench --keep-freed): glibc, and scudo preloaded
# the way Android ships it, its largest kept block set to Android's 2 MiB
# first (mallopt(-201), through JNA) and raised after. Time and minor faults
# per call side by side, and each setting's speedup. Needs the scudo runtime
# of bench-host.sh (clang's, or QTUNE_BENCH_SCUDO); without it, glibc only.
#
# --cpus LIST runs every process under `taskset -c LIST` (for example 0,1:
# the JVM's JIT and GC then share the call's cores, as on a phone).
# --cases LIST: only these cases (names separated by commas, as above:
# all_order0, all_order2, query_an_order1, cached_order0, normalize,
# ascii_order0, typing_blue_harbor, typing_an, typing_backspace, and the heap
# view's heap_all_order0, heap_all_order2).
# --jar NAME=PATH adds the String form of another build of the binding
# (a qtune-jvm.jar), for comparing a change; repeat for more.
# --quick (CI): 10^2 and 10^3 tracks, one fork, short runs, the heap view at
# 10^3 tracks by artist only; it checks that every form and heap runs and
# agrees with C, never how fast.
# Needs a JDK and JNA (scripts/install-deps.sh jvm bench). Progress goes to
# stderr, the tables to stdout. About twenty minutes in full, and six more for
# the heap view.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-common.sh

quick=0
forks=3
max_tracks=100000
min_tracks=0
cpus=
cases=
build_dir=build/bench
jars=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --max-tracks) max_tracks=$2; shift ;;
    --min-tracks) min_tracks=$2; shift ;;
    --forks) forks=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --cases) cases=$2; shift ;;
    --jar) jars+=("--jar=$2"); shift ;;
    --build-dir) build_dir=$2; shift ;;
    -h|--help) bench_help "$0"; exit 0 ;;
    *) echo "bench-jvm: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
bench_whole_numbers bench-jvm "$max_tracks" "$min_tracks" "$forks"
if [ "$forks" -lt 1 ]; then
  echo "bench-jvm: --forks must be at least 1" >&2
  exit 2
fi

scudo=$(bench_find_scudo bench-jvm) || exit 2

start=$SECONDS
{
  bench_configure "$build_dir"
  if ! grep -q '^QTUNE_JNA_JAR:FILEPATH=/' "$build_dir/CMakeCache.txt" ||
     ! grep -q '^Java_JAVA_EXECUTABLE:FILEPATH=/' "$build_dir/CMakeCache.txt"; then
    echo "bench-jvm: $build_dir has no JDK or JNA (scripts/install-deps.sh jvm installs them)" >&2
    exit 2
  fi
  cmake --build "$build_dir" --target qtune_bench qtune_host_bench qtune_jvm_bench
} >&2
built=$SECONDS

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
java=$(cache_value Java_JAVA_EXECUTABLE)
jna=$(cache_value QTUNE_JNA_JAR)

inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
quick_arg=()
[ "$quick" -eq 1 ] && quick_arg=(--quick)
python3 scripts/bench_jvm.py --build-dir="$build_dir" --inputs="$inputs" \
  ${quick_arg[@]+"${quick_arg[@]}"} --forks="$forks" --min-tracks="$min_tracks" \
  --max-tracks="$max_tracks" --cpus="$cpus" --cases="$cases" --java="$java" --jna="$jna" \
  --scudo="$scudo" \
  --nproc="$(nproc)" --cpu-model="${cpu_model:-unknown}" --build-seconds="$((built - start))" \
  ${jars[@]+"${jars[@]}"}
