#!/usr/bin/env bash
# Runs the release build's tests under valgrind's memcheck: any invalid read
# or write, use of uninitialised memory, or leaked block fails the run.
#
#   scripts/run-valgrind.sh
#
# Environment: QTUNE_VALGRIND_BUILD_DIR (default build/release, configured by
# the release preset), QTUNE_VALGRIND_JOBS (default: the number of cores).
#
# The tests are taken from ctest (so every test directory is covered) and run
# one valgrind process per test executable, with a --gtest_filter naming the
# executable's tests; starting valgrind once per test would cost more than the
# tests. QTUNE_TEST_SMALL=1 shrinks the biggest inputs. The heap-failure sweep
# (label "alloc") is left out: its heap hook cannot work under valgrind.
# Logs: <build>/valgrind/<executable>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QTUNE_VALGRIND_BUILD_DIR:-$root/build/release}
jobs=${QTUNE_VALGRIND_JOBS:-$(nproc)}
command -v valgrind >/dev/null || { echo "run-valgrind: valgrind is not installed" >&2; exit 2; }

cd "$root"
start=$(date +%s)
cmake --preset release -B "$build" >/dev/null
cmake --build "$build"
echo "run-valgrind: built in $(( $(date +%s) - start )) s"

export QTUNE_TEST_SMALL=1
status=0
python3 - "$build" "$jobs" <<'PY' || status=$?
import concurrent.futures, json, os, subprocess, sys, time

build, jobs = sys.argv[1], int(sys.argv[2])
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
PY
echo "run-valgrind: done in $(( $(date +%s) - start )) s"
exit $status
