#!/usr/bin/env bash
# Installs what building the library and the qtune host needs (and nothing for
# the tests), builds both, and walks one search through them: the request URL,
# the hub's response normalised, and its "local" tracks filtered and sorted.
# Each step is echoed as a command that can be pasted, from the project's root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake --preset host
cmake --build --preset host

qtune=build/host/tools/qtune
# One word as the shell needs it: bare when it is plainly safe, else in single
# quotes (a single quote inside written as '\'').
shell_word() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}
run() {
  local line="\$ $qtune" arg
  for arg in "$@"; do line+=" $(shell_word "$arg")"; done
  echo
  echo "$line"
  "$qtune" "$@"
}
run --version
run url "blue harbor"
run normalize examples/unified-response.json
# examples/tracks.json is the "local" list of that response.
run filter --query blue --sort newest examples/tracks.json
run filter --downloaded-only --cached examples/cached-urls.json --sort title examples/tracks.json
run selftest
