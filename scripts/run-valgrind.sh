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
# -h/--help: the comment block above, whole.
case "${1:-}" in -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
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
python3 scripts/run_valgrind.py --build-dir="$build" --jobs="$jobs" || status=$?
echo "run-valgrind: done in $(( $(date +%s) - start )) s"
exit $status
