#!/usr/bin/env bash
# Sets everything up, builds the library and the qtune host, and walks one
# search through it: the request URL, the hub's response normalised, and its
# "local" tracks filtered and sorted.
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"
cmake --preset release
cmake --build --preset release --target qtune_cli

qtune=build/release/tools/qtune
run() {
  echo
  echo "\$ qtune $*"
  "$qtune" "$@"
}
run version
run url "blue harbor"
run normalize examples/unified-response.json
# examples/tracks.json is the "local" list of that response.
run filter --query blue --sort newest examples/tracks.json
run filter --downloaded-only --cached examples/cached-urls.json --sort title examples/tracks.json
run selftest
