#!/usr/bin/env bash
# Runs the README's example command (scripts/run-example.sh), or with --jvm its
# JVM recipe (scripts/run-example.sh --jvm), then pastes each command it echoed
# ("$ ..." lines) into a new shell at the project's root, and requires the same
# output and a zero exit: what the example shows must work when copied as it
# stands.
#
#   tests/setup/run-example-test.sh [--jvm]
set -euo pipefail
cd "$(dirname "$0")/../.."

log=$(mktemp)
trap 'rm -rf "$log" "$log".d' EXIT
scripts/run-example.sh "$@" | tee "$log"

# Split the transcript after the set-up into one file per command: its
# command line, then what it printed.
mkdir "$log.d"
awk -v dir="$log.d" '
  /^\$ / { n++; f = sprintf("%s/%03d", dir, n); print substr($0, 3) > f; next }
  n && /./ { print > f }
' "$log"

passed=0
failed=0
for f in "$log".d/*; do
  cmd=$(head -n1 "$f")
  want=$(tail -n +2 "$f")
  if got=$(bash -c "$cmd" 2>&1) && [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL - pasted, this does not give the output shown: $cmd"
    diff <(echo "$want") <(echo "$got") | head -5 | sed 's/^/    /'
    failed=$((failed + 1))
  fi
done
[ "$passed" -gt 0 ] || { echo "run-example-test: the example echoed no command" >&2; exit 1; }
echo "example commands pasted: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
