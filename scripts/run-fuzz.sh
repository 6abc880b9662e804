#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang, ASan + UBSan) and
# runs each one for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target> with the dictionary fuzz/json.dict.
#
#   scripts/run-fuzz.sh [SECONDS]     seconds per target, default 60
#
# Environment: QTUNE_FUZZ_BUILD_DIR (default build/fuzz), QTUNE_FUZZ_TARGETS
# (default "url filter normalise").
#
# New corpus entries go to <build>/fuzz-run/corpus-<target> (kept between
# local runs, never into the repository); a crashing input is saved as
# <build>/fuzz-run/artifacts/<target>-crash-*. Any crash, leak, sanitizer
# report, timeout or out-of-memory stop fails the script.
set -euo pipefail
# -h/--help: the comment block above, whole.
case "${1:-}" in -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
build=${QTUNE_FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=${QTUNE_FUZZ_TARGETS:-url filter normalise}
case "$secs" in ''|*[!0-9]*) echo "run-fuzz: SECONDS must be a whole number, got '$secs'" >&2; exit 2 ;; esac

cd "$root"
start=$(date +%s)
cmake --preset fuzz -B "$build" >/dev/null
exes=()
for t in $targets; do exes+=("qtune_fuzz_$t"); done
cmake --build "$build" --target "${exes[@]}"
echo "run-fuzz: built in $(( $(date +%s) - start )) s"

work="$build/fuzz-run"
mkdir -p "$work/artifacts"
failed=()
for t in $targets; do
  corpus="$work/corpus-$t"
  log="$work/$t.log"
  mkdir -p "$corpus"
  rc=0
  "$build/fuzz/qtune_fuzz_$t" "$corpus" "fuzz/corpus/$t" \
      -dict=fuzz/json.dict -max_total_time="$secs" -max_len=16384 -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  units=$(find "$corpus" -type f | wc -l)
  if [ "$rc" -ne 0 ]; then
    failed+=("$t")
    echo "run-fuzz: $t FAILED (exit $rc) after ${execs:-?} executions; the end of $log:" >&2
    tail -n 60 "$log" >&2
  else
    echo "run-fuzz: $t: ${execs:-?} executions in ${secs} s (${rate:-?}/s), ${cov:-cov: ?}, corpus ${units} units"
  fi
done

echo "run-fuzz: done in $(( $(date +%s) - start )) s"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "run-fuzz: crashing targets: ${failed[*]} (inputs in $work/artifacts)" >&2
  exit 1
fi
