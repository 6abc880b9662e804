"""The JVM binding's benchmark of bench-jvm.sh: times every case at every
size from C (bench/qtune_host_bench) and in each form of the binding, a fresh
JVM running app.qtune.bench.QTuneBench per measurement, in shuffled forks;
checks that every form's result has the length of the call from C (a typing
case's: of the call per keystroke, byte[] form); prints the
Markdown table to stdout (progress to stderr). Exits 1 when a run failed or
disagreed with C (listed under the table), or with a message on a bad --cases
or --jar, when there is no size to run, or when no input could be written.

bench-jvm.sh builds the programs and the jars, makes a temporary folder for
the inputs and calls, from the project's root:

    python3 scripts/bench_jvm.py --build-dir BUILD --inputs TMPDIR [--quick] \
        --forks N --min-tracks N --max-tracks N --cpus LIST --cases LIST \
        --java JAVA --jna JNA_JAR --scudo PATH --nproc N --cpu-model TEXT \
        --build-seconds N [--jar NAME=PATH]...

(--cpus and --cases may be empty: no pinning, all cases; --scudo empty: the
heap view with glibc only.)
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time

from bench_report import (default_heap_env, fmt_faults, fmt_time, load_average, median,
                          remove_inputs, run_fields, write_inputs)

parser = argparse.ArgumentParser(description="Runs the JVM binding's benchmark (see bench-jvm.sh).",
                                 allow_abbrev=False)
parser.add_argument("--build-dir", required=True, help="the bench build, with bench/ and bindings/jvm/")
parser.add_argument("--inputs", required=True, help="empty folder for the inputs, one size at a time")
parser.add_argument("--quick", action="store_true", help="one fork of a few calls, sizes up to 10^3")
parser.add_argument("--forks", type=int, required=True)
parser.add_argument("--min-tracks", type=int, required=True)
parser.add_argument("--max-tracks", type=int, required=True)
parser.add_argument("--cpus", required=True, help="taskset CPU list for every process, or empty")
parser.add_argument("--cases", required=True, help="cases separated by commas, or empty for all")
parser.add_argument("--java", required=True, help="the java launcher")
parser.add_argument("--jna", required=True, help="JNA's jar")
parser.add_argument("--scudo", required=True, help="the scudo library to preload, or empty for glibc only")
parser.add_argument("--nproc", required=True, help="the machine's CPUs, for the table's text")
parser.add_argument("--cpu-model", required=True, help="the machine's CPU, for the table's text")
parser.add_argument("--build-seconds", required=True, help="how long the build took, for the table's text")
parser.add_argument("--jar", action="append", default=[], metavar="NAME=PATH",
                    help="another qtune-jvm.jar whose String form to time too; repeatable")
args = parser.parse_args()
build_dir, inputs, quick, forks = args.build_dir, args.inputs, args.quick, args.forks
min_tracks, max_tracks, cpus, only_cases = args.min_tracks, args.max_tracks, args.cpus, args.cases
java, jna, nproc, cpu_model, build_s = args.java, args.jna, args.nproc, args.cpu_model, args.build_seconds
scudo = args.scudo
extra_jars = args.jar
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
# Typing cases: a query typed a key at a time, by artist, from 10^3 tracks up;
# name -> the label. One call is the whole typed query.
TYPING = {
    "typing_blue_harbor": "\"blue harbor\"",
    "typing_an": "\"an\"",
    "typing_backspace": "\"blue h⌫harbor\" (a backspace, the h typed again)",
}
TYPING_MIN_TRACKS = 1000
# The heap view: cases of their own, name -> (the harnesses' case, the label),
# at these sizes (quick: 10^3, by artist only).
HEAP_CASES = {
    "heap_all_order0": ("all_order0", "filter: no query, input order (0)"),
    "heap_all_order2": ("all_order2", "filter: no query, by artist (2)"),
}
HEAP_SIZES = [1000] if quick else [10000, 100000]
if quick:
    del HEAP_CASES["heap_all_order0"]
KEEP_BYTES = 256 << 20
heap_sizes = [n for n in HEAP_SIZES if n in sizes]
INPUT_DIRS = {"mixed": inputs, "ascii": os.path.join(inputs, "ascii")}
os.makedirs(INPUT_DIRS["ascii"], exist_ok=True)

if only_cases:
    unknown = [c for c in only_cases.split(",") if c not in CASES and c not in TYPING and c not in HEAP_CASES]
    if unknown:
        sys.exit(f"bench-jvm: unknown case {unknown[0]} (cases: {', '.join([*CASES, *TYPING, *HEAP_CASES])})")
    CASES = {c: v for c, v in CASES.items() if c in only_cases.split(",")}
    TYPING = {c: v for c, v in TYPING.items() if c in only_cases.split(",")}
    HEAP_CASES = {c: v for c, v in HEAP_CASES.items() if c in only_cases.split(",")}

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
# The typing cases' forms: one call per keystroke on the whole list, or a TypeAhead.
TYPING_FORMS = {"byte[]": ("bytes", binding_jar), "byte[] TypeAhead": ("bytes-typeahead", binding_jar),
                "String": ("string", binding_jar), "String TypeAhead": ("string-typeahead", binding_jar)}

# The C process sees glibc's heap as it starts (qtune_host_bench refuses otherwise).
env = default_heap_env()
# The heap view's heaps: name -> (environment, heap name for qtune_host_bench,
# the settings made at the start, the same options for both programs).
keep_args = [f"--keep-freed={KEEP_BYTES}"]
HEAPS = {"glibc": (env, "glibc", []), "glibc, setting": (env, "glibc", keep_args)}
if scudo:
    scudo_env = dict(env, LD_PRELOAD=scudo)
    HEAPS["scudo"] = (scudo_env, "scudo", ["--as-android=1"])
    HEAPS["scudo, setting"] = (scudo_env, "scudo", ["--as-android=1", *keep_args])
else:
    print("bench-jvm: no scudo runtime found; the heap view with glibc only", file=sys.stderr)
HEAP_FORMS = ["C", "byte[]", "String"]
pin = ["taskset", "-c", cpus] if cpus else []
if quick:
    native_args = ["--warmup=1", "--min-calls=2", "--min-time=0"]
    jvm_args = ["--warmup-time=0.2", "--warmup-calls=5", "--min-time=0.05", "--min-calls=3"]
else:
    native_args = ["--warmup=2", "--min-calls=5", "--min-time=1"]
    jvm_args = ["--warmup-time=2", "--warmup-calls=20", "--min-time=1", "--min-calls=5"]
# A typed query is a dozen calls, seconds at 10^5 tracks: fewer of them.
typing_jvm_args = jvm_args if quick else ["--warmup-time=2", "--warmup-calls=3", "--min-time=1", "--min-calls=3"]


def heap_key(case, heap):
    """The heap view's case name in the keys of timed and failed."""
    return f"{case}@{heap}"


def heap_command(form, case, heap, n):
    """A heap view's process: its command and environment."""
    heap_env, host_heap, settings = HEAPS[heap]
    common = [f"--inputs={inputs}", f"--tracks={n}", f"--case={HEAP_CASES[case][0]}"]
    if form == "C":
        return [*pin, os.path.join(bench_dir, "qtune_host_bench"), *common, f"--heap={host_heap}", *settings,
                *native_args], heap_env
    return [*pin, java, f"-Djna.library.path={os.path.abspath(build_dir)}",
            "-cp", os.pathsep.join([binding_jar, harness_jar, jna]), "app.qtune.bench.QTuneBench",
            *common, f"--form={FORMS[form][0]}", *settings, *jvm_args], heap_env


def command(form, case, n):
    typing = case in TYPING
    harness_case, _, input_set = (case, None, "mixed") if typing else CASES[case]
    common = [f"--inputs={INPUT_DIRS[input_set]}", f"--tracks={n}", f"--case={harness_case}"]
    if not typing and FORMS[form] is None:
        return [*pin, os.path.join(bench_dir, "qtune_host_bench"), *common, *native_args]
    harness_form, jar = TYPING_FORMS[form] if typing else FORMS[form]
    return [*pin, java, f"-Djna.library.path={os.path.abspath(build_dir)}",
            "-cp", os.pathsep.join([jar, harness_jar, jna]), "app.qtune.bench.QTuneBench",
            *common, f"--form={harness_form}", *(typing_jvm_args if typing else jvm_args)]


def run(cmd, cmd_env=None):
    """Runs one process: its key=value fields, or the reason it failed (a str)."""
    return run_fields(cmd, env if cmd_env is None else cmd_env, "median_s")


def per_call(form, f):
    """One process's median time per call. A JVM form's call releases its
    result inside, so the call from C counts its release too."""
    return float(f["with_release_median_s"] if form == "C" else f["median_s"])


load_start = load_average()
timed = {}   # (form, case, n) -> list of the forks' fields
failed = {}  # (form, case, n) -> what failed
for n in sizes:
    if not CASES and not (TYPING and n >= TYPING_MIN_TRACKS) and not (HEAP_CASES and n in heap_sizes):
        continue  # nothing chosen runs at this size
    print(f"bench-jvm: writing the inputs of {n:,} tracks", file=sys.stderr)
    if not write_inputs(os.path.join(bench_dir, "qtune_bench"), inputs, n):
        sys.exit(f"bench-jvm: qtune_bench could not write the inputs of {n:,} tracks")
    with open(os.path.join(inputs, f"tracks-{n}.json"), encoding="utf-8") as f:
        ascii_tracks = re.sub(r"\\u[0-9a-fA-F]{4}", "x", re.sub(r"[^\x00-\x7f]", "x", f.read()))
    with open(os.path.join(INPUT_DIRS["ascii"], f"tracks-{n}.json"), "w", encoding="ascii") as f:
        f.write(ascii_tracks)
    for r in range(forks):
        order = [(form, case) for form in FORMS for case in CASES]
        if n >= TYPING_MIN_TRACKS:
            order += [(form, case) for form in TYPING_FORMS for case in TYPING]
        if n in heap_sizes:
            order += [(form, heap_key(case, heap)) for form in HEAP_FORMS for case in HEAP_CASES for heap in HEAPS]
        random.Random(f"{n}/{r}").shuffle(order)
        for form, case in order:
            key = (form, case, n)
            if key in failed:
                continue
            if "@" in case:
                f = run(*heap_command(form, *case.split("@"), n))
            else:
                f = run(command(form, case, n))
            if isinstance(f, str):
                failed[key] = f
                print(f"bench-jvm: {form}, {case}, {n:,} tracks: FAILED", file=sys.stderr)
                continue
            timed.setdefault(key, []).append(f)
            print(f"bench-jvm: {n:,} tracks, fork {r + 1}/{forks}: {form}, {case}: "
                  f"{fmt_time(per_call(form, f))} per call over {f['calls']} calls, "
                  f"{fmt_faults(float(f['minflt_per_call']))} minor faults per call", file=sys.stderr)
    remove_inputs(inputs, n)
    os.remove(os.path.join(INPUT_DIRS["ascii"], f"tracks-{n}.json"))
load_end = load_average()
run_s = time.monotonic() - started

# Every form must give what the call from C gives (the codec form decodes the
# library's own result).
for (form, case, n), runs in timed.items():
    c = timed.get(("byte[]" if case in TYPING else "C", case, n))
    if form != "C" and c and runs[0]["result_bytes"] != c[0]["result_bytes"]:
        failed[(form, case, n)] = (f"a result of {runs[0]['result_bytes']} bytes, "
                                   f"against {c[0]['result_bytes']} from C")


def seconds(form, case, n):
    runs = timed.get((form, case, n))
    if not runs or (form, case, n) in failed:
        return None
    return median(per_call(form, f) for f in runs)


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
jvm_forms = [f for f in FORMS if f not in ("C", "codec")]
if CASES:
    print()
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
typing_sizes = [n for n in sizes if n >= TYPING_MIN_TRACKS]
if TYPING and typing_sizes:
    print()
    print("Typing, by artist (2): the whole typed query, one call per keystroke on the whole list against one "
          "TypeAhead made when typing starts (its making timed); \"kept\" is the most a TypeAhead held over the "
          "keystrokes, against the list's bytes"
          + ("." if quick else "; a JVM warms up for 2 s and 3 typed queries, then times at least 1 s and 3."))
    print()
    print("| Typed | Tracks | byte[] per keystroke | byte[] TypeAhead | Ratio | String per keystroke | "
          "String TypeAhead | Ratio | Kept / list bytes |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case, label in TYPING.items():
        for n in typing_sizes:
            cells = []
            for whole, typed in (("byte[]", "byte[] TypeAhead"), ("String", "String TypeAhead")):
                w, t = seconds(whole, case, n), seconds(typed, case, n)
                cells += [fmt_time(w) if w else "failed", fmt_time(t) if t else "failed",
                          f"{t / w:.2f}" if t and w else "–"]
            runs = timed.get(("byte[] TypeAhead", case, n))
            kept = (f"{int(runs[0]['kept_max_bytes']) / int(runs[0]['list_bytes']):.2f}"
                    if runs and "kept_max_bytes" in runs[0] else "–")
            print(f"| {label} | {n:,} | {' | '.join(cells)} | {kept} |")
if HEAP_CASES and heap_sizes:
    print()
    print(f"The C heap as it comes and with the setting QTune.keepFreedBlocks({KEEP_BYTES >> 20} MiB) makes at the "
          "JVM's start (from C: the same mallopt calls, qtune_host_bench --keep-freed), glibc"
          + (f", and scudo ({os.path.basename(scudo)} preloaded) as Android ships it: its largest kept block set "
             "to Android's 2 MiB first (mallopt(-201), through JNA), then raised by the setting" if scudo else
             " only (no scudo runtime found)")
          + ". Time per call and the whole process's minor faults per call over the timed calls; Speedup: "
          "the time as it comes over the time with the setting, same heap and form.")
    print()
    heads = []
    for heap in [h for h in HEAPS if not h.endswith(", setting")]:
        heads += [f"{heap}: time", f"{heap}: faults", f"{heap}, setting: time", f"{heap}, setting: faults",
                  f"{heap}: speedup"]
    print("| Scenario | Tracks | Form | " + " | ".join(heads) + " |")
    print("|---|---:|---|" + "---:|" * len(heads))
    for case, (_, label) in HEAP_CASES.items():
        for n in heap_sizes:
            for form in HEAP_FORMS:
                cells = []
                for heap in [h for h in HEAPS if not h.endswith(", setting")]:
                    pair = []
                    for h in (heap, heap + ", setting"):
                        key = (form, heap_key(case, h), n)
                        runs = timed.get(key) if key not in failed else None
                        t = median(per_call(form, f) for f in runs) if runs else None
                        faults = median(float(f["minflt_per_call"]) for f in runs) if runs else None
                        pair.append(t)
                        cells += [fmt_time(t) if t else "failed", fmt_faults(faults) if runs else "–"]
                    cells.append(f"{pair[0] / pair[1]:.2f}×" if pair[0] and pair[1] else "–")
                print(f"| {label} | {n:,} | {form} | {' | '.join(cells)} |")
if failed:
    print()
    print("Runs that failed:")
    for (form, case, n), what in failed.items():
        print(f"- {form}, {case}, {n:,} tracks: {what}")
    sys.exit(1)
