# Sourced by the set-up step's tests: counts their cases and prints each one's
# verdict in one shape.
#
# verdict NAME [DETAIL-FILE PREFIX]: "ok - NAME" when the array problems is
# empty; otherwise "FAIL - NAME", each problem, and the case's output ($out)
# indented, then DETAIL-FILE's lines after PREFIX when given.
passed=0
failed=0

verdict() {
  local name=$1
  if [ "${#problems[@]}" -eq 0 ]; then
    echo "ok - $name"
    passed=$((passed + 1))
  else
    echo "FAIL - $name"
    printf '    %s\n' "${problems[@]}"
    sed 's/^/    | /' <<< "$out"
    [ $# -ge 3 ] && sed "s/^/    $3/" "$2"
    failed=$((failed + 1))
  fi
  return 0
}
