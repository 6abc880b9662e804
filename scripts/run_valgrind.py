"""The test runs of run-valgrind.sh: lists the tests of a build with ctest,
groups them by executable (one valgrind memcheck process per executable, with
a --gtest_filter naming its tests), runs the groups in parallel and prints one
line per process. Writes each process's output to BUILD/valgrind/NAME.log and
prints the end of the log of each one that failed. Exits 1 when a process
failed or timed out, 0 otherwise.

run-valgrind.sh builds the release preset, sets QTUNE_TEST_SMALL=1 and calls,
from the project's root:

    python3 scripts/run_valgrind.py --build-dir BUILD --jobs N
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import time

parser = argparse.ArgumentParser(description="Runs a build's tests under valgrind (see run-valgrind.sh).",
                                 allow_abbrev=False)
parser.add_argument("--build-dir", required=True, help="a configured and built build directory with tests")
parser.add_argument("--jobs", type=int, required=True, help="valgrind processes at once")
args = parser.parse_args()
build, jobs = args.build_dir, args.jobs
listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
tests = json.loads(listing)["tests"]


def props(t):
    return {p["name"]: p["value"] for p in t.get("properties", [])}


build_root = os.path.realpath(build) + os.sep


def is_our_program(path):
    # Only programs built here; a test driven by cmake -P, python or a shell
    # script checks files, not memory.
    if not os.path.realpath(path).startswith(build_root):
        return False
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


groups, skipped = {}, []
for t in tests:
    p = props(t)
    cmd = t.get("command") or []
    labels = p.get("LABELS", [])
    # "alloc" brings its own allocator; "wide" inputs cannot shrink.
    if p.get("DISABLED") or p.get("WILL_FAIL") or "alloc" in labels or "wide" in labels:
        continue
    if not cmd or not is_our_program(cmd[0]):
        skipped.append(t["name"])
        continue
    env = tuple(p.get("ENVIRONMENT", []))
    key = (cmd[0], p.get("WORKING_DIRECTORY", build), env)
    g = groups.setdefault(key, {"filters": [], "plain": []})
    filters = [a[len("--gtest_filter="):] for a in cmd[1:] if a.startswith("--gtest_filter=")]
    if filters:
        g["filters"] += filters
        g["extra"] = [a for a in cmd[1:] if not a.startswith("--gtest_filter=")]
    else:
        g["plain"].append(cmd)

logdir = os.path.join(build, "valgrind")
os.makedirs(logdir, exist_ok=True)
valgrind = ["valgrind", "--error-exitcode=1", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible", "--num-callers=40", "--quiet"]

runs = []
for (exe, cwd, env), g in groups.items():
    name = os.path.basename(exe)
    if g["filters"]:
        runs.append((name, cwd, env, valgrind + [exe, "--gtest_filter=" + ":".join(g["filters"])] + g["extra"],
                     len(g["filters"])))
    for i, cmd in enumerate(g["plain"]):
        runs.append(("%s-%d" % (name, i), cwd, env, valgrind + cmd, 1))


def run(item):
    name, cwd, env, cmd, count = item
    e = dict(os.environ)
    for kv in env:
        k, _, v = kv.partition("=")
        e[k] = v
    t0 = time.time()
    with open(os.path.join(logdir, name + ".log"), "w") as log:
        try:
            rc = subprocess.run(cmd, cwd=cwd, env=e, stdout=log, stderr=subprocess.STDOUT, timeout=1800).returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
    return name, count, rc, time.time() - t0


failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, count, rc, secs in pool.map(run, sorted(runs, key=lambda r: -r[4])):
        status = "ok" if rc == 0 else "FAILED (%s)" % rc
        print("run-valgrind: %-40s %4d tests %7.1f s  %s" % (name, count, secs, status), flush=True)
        if rc != 0:
            failed.append(name)
if skipped:
    print("run-valgrind: %d tests are not programs of this build and were not run: %s"
          % (len(skipped), " ".join(skipped)))
for name in failed:
    print("run-valgrind: ---- %s.log (end) ----" % name)
    with open(os.path.join(logdir, name + ".log")) as f:
        print("".join(f.readlines()[-80:]))
sys.exit(1 if failed else 0)
