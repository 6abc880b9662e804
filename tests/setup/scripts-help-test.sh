#!/usr/bin/env bash
# Every script's -h and --help print its whole leading comment block on
# standard output and exit 0 at once, without doing any of the script's work
# (each must end within a few seconds, with no build folder created).
#
#   tests/setup/scripts-help-test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

failed=0
for script in scripts/*.sh; do
  # Sourced by the benchmark scripts, never run.
  [ "$script" = scripts/bench-common.sh ] && continue
  want=$(python3 -c '
import sys
lines = open(sys.argv[1]).read().split("\n")[1:]
out = []
for l in lines:
    if not l.startswith("#"):
        break
    out.append(l[2:] if l.startswith("# ") else l[1:])
print("\n".join(out))' "$script")
  for flag in --help -h; do
    before=$(ls -d build/* 2>/dev/null | sort || true)
    if ! got=$(timeout 20 "$script" "$flag" 2>&1); then
      echo "FAIL $script $flag: non-zero exit"; failed=$((failed + 1)); continue
    fi
    after=$(ls -d build/* 2>/dev/null | sort || true)
    if [ "$got" != "$want" ]; then
      echo "FAIL $script $flag: not its whole comment block"; failed=$((failed + 1))
    elif [ "$before" != "$after" ]; then
      echo "FAIL $script $flag: it built something"; failed=$((failed + 1))
    elif [ "$(printf '%s\n' "$want" | wc -l)" -lt 3 ]; then
      echo "FAIL $script $flag: a comment block of under three lines is no help"; failed=$((failed + 1))
    fi
  done
done
[ "$failed" -eq 0 ] && echo "scripts-help: every script's help is whole"
exit "$failed"
