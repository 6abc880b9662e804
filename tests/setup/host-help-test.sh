#!/usr/bin/env bash
# The qtune host's help: `qtune --help` lists every command on one line each,
# and `qtune COMMAND --help` (or -h, also after other options) prints that
# command's own usage, options and example on standard output, exits 0, and
# names no other command. Each help's example is pasted at the project's root
# and must run.
#
#   tests/setup/host-help-test.sh QTUNE    QTUNE: the built host
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 QTUNE" >&2; exit 2; }
qtune=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/../.."

errfile=$(mktemp)
trap 'rm -f "$errfile"' EXIT
commands=(version url filter normalize selftest)
failed=0
fail() { echo "FAIL - $*"; failed=$((failed + 1)); }
ok() { echo "ok - $*"; }

# run ARGS...: sets out, err and code.
run() {
  code=0
  out=$("$qtune" "$@" 2>"$errfile") || code=$?
  err=$(cat "$errfile")
}

for args in "--help" "-h"; do
  run $args
  problems=()
  [ "$code" = 0 ] || problems+=("exit code $code")
  [ -z "$err" ] || problems+=("standard error: $err")
  listed=$(sed -n 's/^  \([a-z]\{1,\}\) \{1,\}[a-z].*/\1/p' <<< "$out" | tr '\n' ' ')
  [ "$listed" = "${commands[*]} " ] || problems+=("commands listed: '$listed', expected '${commands[*]} '")
  grep -q 'COMMAND --help' <<< "$out" || problems+=("does not say how to get a command's help")
  if [ "${#problems[@]}" -eq 0 ]; then ok "qtune $args lists the commands"; else fail "qtune $args: ${problems[*]}"; fi
done

# Each command's help, asked for in each way.
for cmd in "${commands[@]}"; do
  for args in "$cmd --help" "$cmd -h" "$cmd --query x --help"; do
    [ "$cmd" = filter ] || [ "${args#* --query}" = "$args" ] || continue
    run $args
    problems=()
    [ "$code" = 0 ] || problems+=("exit code $code")
    [ -z "$err" ] || problems+=("standard error: $err")
    [[ $(head -n1 <<< "$out") == "usage: qtune $cmd"* ]] || problems+=("first line: $(head -n1 <<< "$out")")
    for other in "${commands[@]}"; do
      [ "$other" = "$cmd" ] && continue
      ! grep -Eq "qtune $other( |$)" <<< "$out" || problems+=("mentions qtune $other")
    done
    example=$(sed -n '/^Example:$/,$p' <<< "$out" | sed -n 's/^  \(qtune .*\)/\1/p')
    [ -n "$example" ] || problems+=("no example")
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      # The example as a reader pastes it, with this build's host for "qtune".
      bash -c "qtune() { \"$qtune\" \"\$@\"; }; $line" >/dev/null 2>&1 || problems+=("its example fails: $line")
    done <<< "$example"
    if [ "${#problems[@]}" -eq 0 ]; then ok "qtune $args is the command's own help"; else fail "qtune $args: ${problems[*]}"; fi
  done
done

# --version is the version command, so its help is that command's.
run --version --help
[ "$code" = 0 ] && [[ $out == "usage: qtune version"* ]] && ! grep -q 'qtune filter' <<< "$out" &&
  ok "qtune --version --help is the version command's help" || fail "qtune --version --help: code $code, $out"

[ "$failed" -eq 0 ]
