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
#
# --cpus LIST runs every process under `taskset -c LIST` (for example 0,1:
# the JVM's JIT and GC then share the call's cores, as on a phone).
# --cases LIST: only these cases (names separated by commas, as above:
# all_order0, all_order2, query_an_order1, cached_order0, normalize,
# ascii_order0).
# --jar NAME=PATH adds the String form of another build of the binding
# (a qtune-jvm.jar), for comparing a change; repeat for more.
# --quick (CI): 10^2 and 10^3 tracks, one fork, short runs; it checks that
# every form runs and agrees with C, never how fast.
# Needs a JDK and JNA (scripts/install-deps.sh jvm bench). Progress goes to
# stderr, the table to stdout. About fifteen minutes in full.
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
    --jar) jars+=("$2"); shift ;;
    --build-dir) build_dir=$2; shift ;;
    -h|--help) sed -n '2,39p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-jvm: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
bench_whole_numbers bench-jvm "$max_tracks" "$min_tracks" "$forks"
if [ "$forks" -lt 1 ]; then
  echo "bench-jvm: --forks must be at least 1" >&2
  exit 2
fi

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
python3 - "$build_dir" "$inputs" "$quick" "$forks" "$min_tracks" "$max_tracks" "$cpus" \
  "$cases" "$java" "$jna" "$(nproc)" "${cpu_model:-unknown}" "$((built - start))" "${jars[@]}" <<'PY'
import os
import random
import re
import subprocess
import sys
import time

sys.path.insert(0, "scripts")
from bench_report import fmt_time, fmt_faults, median  # noqa: E402

(build_dir, inputs, quick, forks, min_tracks, max_tracks, cpus, only_cases, java, jna, nproc, cpu_model,
 build_s, *extra_jars) = sys.argv[1:]
quick = quick == "1"
forks, min_tracks, max_tracks = int(forks), int(min_tracks), int(max_tracks)
started = time.monotonic()

SIZES = [100, 1000, 10000, 100000]
if quick:
    max_tracks = min(max_tracks, 1000)
    forks = 1
sizes = [n for n in SIZES if min_tracks <= n <= max_tracks]
if not sizes:
    sys.exit("bench-jvm: no size between --min-tracks and --max-tracks (sizes: 10^2 to 10^5)")

# name -> (the harnesses' case, the label, the inputs: as written, or made ASCII)
CASES = {
    "all_order0": ("all_order0", "filter: no query, no cached list, input order (0)", "mixed"),
    "all_order2": ("all_order2", "filter: no query, by artist (2)", "mixed"),
    "query_an_order1": ("query_an_order1", "filter: query \"an\", by title (1)", "mixed"),
    "cached_order0": ("cached_order0", "filter: cached list, no filter, input order (0)", "mixed"),
    "normalize": ("normalize", "normalise unified response", "mixed"),
    "ascii_order0": ("all_order0", "filter: no query, input order (0), ASCII-only list", "ascii"),
}
INPUT_DIRS = {"mixed": inputs, "ascii": os.path.join(inputs, "ascii")}
os.makedirs(INPUT_DIRS["ascii"], exist_ok=True)

if only_cases:
    unknown = [c for c in only_cases.split(",") if c not in CASES]
    if unknown:
        sys.exit(f"bench-jvm: unknown case {unknown[0]} (cases: {', '.join(CASES)})")
    CASES = {c: v for c, v in CASES.items() if c in only_cases.split(",")}

bench_dir = os.path.join(build_dir, "bench")
jvm_dir = os.path.join(build_dir, "bindings", "jvm")
binding_jar = os.path.join(jvm_dir, "qtune-jvm.jar")
harness_jar = os.path.join(jvm_dir, "qtune-jvm-bench.jar")
# name -> (form given to the harness, binding jar); "C" is the native call.
FORMS = {"C": None, "String": ("string", binding_jar), "byte[]": ("bytes", binding_jar),
         "buffer": ("buffer", binding_jar), "codec": ("codec", binding_jar)}
for jar_option in extra_jars:
    name, _, path = jar_option.partition("=")
    if not name or not os.path.isfile(path):
        sys.exit(f"bench-jvm: --jar {jar_option}: expected NAME=PATH of a qtune-jvm.jar")
    FORMS[f"String ({name})"] = ("string", os.path.abspath(path))

# The C process sees glibc's heap as it starts (qtune_host_bench refuses otherwise).
env = {k: v for k, v in os.environ.items()
       if k not in ("LD_PRELOAD", "GLIBC_TUNABLES") and not k.startswith("MALLOC_")}
pin = ["taskset", "-c", cpus] if cpus else []
if quick:
    native_args = ["--warmup=1", "--min-calls=2", "--min-time=0"]
    jvm_args = ["--warmup-time=0.2", "--warmup-calls=5", "--min-time=0.05", "--min-calls=3"]
else:
    native_args = ["--warmup=2", "--min-calls=5", "--min-time=1"]
    jvm_args = ["--warmup-time=2", "--warmup-calls=20", "--min-time=1", "--min-calls=5"]


def command(form, case, n):
    harness_case, _, input_set = CASES[case]
    common = [f"--inputs={INPUT_DIRS[input_set]}", f"--tracks={n}", f"--case={harness_case}"]
    if FORMS[form] is None:
        return [*pin, os.path.join(bench_dir, "qtune_host_bench"), *common, *native_args]
    harness_form, jar = FORMS[form]
    return [*pin, java, f"-Djna.library.path={os.path.abspath(build_dir)}",
            "-cp", os.pathsep.join([jar, harness_jar, jna]), "app.qtune.bench.QTuneBench",
            *common, f"--form={harness_form}", *jvm_args]


def run(cmd):
    """Runs one process: its key=value fields, or the reason it failed (a str)."""
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    sys.stderr.write(p.stderr)
    fields = dict(f.split("=", 1) for f in p.stdout.split() if "=" in f)
    if p.returncode == 0 and "median_s" in fields:
        return fields
    why = p.stderr.strip().splitlines()
    return why[-1] if why else f"exit status {p.returncode}"


load_start = open("/proc/loadavg").read().split()[:3]
timed = {}   # (form, case, n) -> list of the forks' fields
failed = {}  # (form, case, n) -> what failed
for n in sizes:
    print(f"bench-jvm: writing the inputs of {n:,} tracks", file=sys.stderr)
    if subprocess.run([os.path.join(bench_dir, "qtune_bench"), f"--qtune_write_inputs={inputs}",
                       f"--qtune_min_tracks={n}", f"--qtune_max_tracks={n}"],
                      stdout=sys.stderr).returncode != 0:
        sys.exit(f"bench-jvm: qtune_bench could not write the inputs of {n:,} tracks")
    with open(os.path.join(inputs, f"tracks-{n}.json"), encoding="utf-8") as f:
        ascii_tracks = re.sub(r"\\u[0-9a-fA-F]{4}", "x", re.sub(r"[^\x00-\x7f]", "x", f.read()))
    with open(os.path.join(INPUT_DIRS["ascii"], f"tracks-{n}.json"), "w", encoding="ascii") as f:
        f.write(ascii_tracks)
    for r in range(forks):
        order = [(form, case) for form in FORMS for case in CASES]
        random.Random(f"{n}/{r}").shuffle(order)
        for form, case in order:
            key = (form, case, n)
            if key in failed:
                continue
            f = run(command(form, case, n))
            if isinstance(f, str):
                failed[key] = f
                print(f"bench-jvm: {form}, {case}, {n:,} tracks: FAILED", file=sys.stderr)
                continue
            timed.setdefault(key, []).append(f)
            print(f"bench-jvm: {n:,} tracks, fork {r + 1}/{forks}: {form}, {case}: "
                  f"{fmt_time(float(f['median_s']))} per call over {f['calls']} calls, "
                  f"{fmt_faults(float(f['minflt_per_call']))} minor faults per call", file=sys.stderr)
    for stem in ("tracks", "cached", "unified"):
        os.remove(os.path.join(inputs, f"{stem}-{n}.json"))
    os.remove(os.path.join(INPUT_DIRS["ascii"], f"tracks-{n}.json"))
load_end = open("/proc/loadavg").read().split()[:3]
run_s = time.monotonic() - started

# Every form must give what the call from C gives (the codec form decodes the
# library's own result).
for (form, case, n), runs in timed.items():
    c = timed.get(("C", case, n))
    if form != "C" and c and runs[0]["result_bytes"] != c[0]["result_bytes"]:
        failed[(form, case, n)] = (f"a result of {runs[0]['result_bytes']} bytes, "
                                   f"against {c[0]['result_bytes']} from C")


def seconds(form, case, n):
    runs = timed.get((form, case, n))
    if not runs or (form, case, n) in failed:
        return None
    return median(float(f["median_s"]) for f in runs)


print(f"Machine: {nproc} CPUs (nproc), {cpu_model}; "
      + (f"every process pinned to CPUs {cpus} (taskset); " if cpus else "")
      + f"load average {', '.join(load_start)} at start, {', '.join(load_end)} at the end.")
java_version = subprocess.run([java, "-version"], capture_output=True, text=True).stderr.splitlines()
print(f"JVM: {java_version[0] if java_version else java}, default options; JNA: {os.path.basename(os.path.realpath(jna))}.")
if quick:
    how = "one fork of a few calls per form (quick mode: checks that the forms run and agree, not how fast)"
else:
    how = (f"median over {forks} forks (a fresh process each) of each process's median per call; "
           "a JVM warms up for 2 s, then times at least 1 s and 5 calls")
print(f"Times are wall time per call, {how}; build {build_s} s, benchmark run {run_s:.0f} s.")
print()
jvm_forms = [f for f in FORMS if f not in ("C", "codec")]
head = " | ".join(f"{f} | Ratio" for f in jvm_forms)
print(f"| Scenario | Tracks | From C | {head} | String over byte[] | getBytes + new String |")
print("|---|---:|---:|" + "---:|---:|" * len(jvm_forms) + "---:|---:|")
for case, (_, label, _) in CASES.items():
    for n in sizes:
        c = seconds("C", case, n)
        cells = []
        for form in jvm_forms:
            t = seconds(form, case, n)
            cells.append(f"{fmt_time(t) if t else 'failed'} | {t / c:.2f}" if t and c else
                         f"{fmt_time(t) if t else 'failed'} | –")
        s, b, codec = seconds("String", case, n), seconds("byte[]", case, n), seconds("codec", case, n)
        over = fmt_time(s - b) if s and b and s > b else ("≤ 0" if s and b else "–")
        print(f"| {label} | {n:,} | {fmt_time(c) if c else 'failed'} | {' | '.join(cells)} | {over} | "
              f"{fmt_time(codec) if codec else '–'} |")
if failed:
    print()
    print("Runs that failed:")
    for (form, case, n), what in failed.items():
        print(f"- {form}, {case}, {n:,} tracks: {what}")
    sys.exit(1)
PY
