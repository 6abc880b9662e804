#!/usr/bin/env bash
# Installs what building the library and the qtune host needs (and nothing for
# the tests), builds both, and walks one search through them: the request URL,
# the hub's response normalised, and its "local" tracks filtered and sorted.
# With --jvm it does the same for the JVM binding instead: installs a JDK and
# JNA, builds the library and the binding's jar, and runs examples/jvm/Search.java
# against them with plain `java`.
# Each step is echoed as a command that can be pasted, from the project's root.
#
#   scripts/run-example.sh [--jvm]
set -euo pipefail
cd "$(dirname "$0")/.."

jvm=0
case "${1:-}" in
  "") ;;
  --jvm) jvm=1 ;;
  -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;;
  *) echo "run-example: unknown argument '$1' (usage: scripts/run-example.sh [--jvm])" >&2; exit 2 ;;
esac

# One word as the shell needs it: bare when it is plainly safe, else in single
# quotes (a single quote inside written as '\'').
shell_word() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}
# Echoes a command as it can be pasted, then runs it.
show() {
  local line="\$" arg
  for arg in "$@"; do line+=" $(shell_word "$arg")"; done
  echo
  echo "$line"
  "$@"
}

if [ "$jvm" -eq 1 ]; then
  scripts/install-deps.sh build jvm
  cmake --preset host
  cmake --build --preset host --target qtune qtune_jvm
  jar=build/host/bindings/jvm/qtune-jvm.jar
  jna=$(sed -n 's/^QTUNE_JNA_JAR:[A-Z]*=//p' build/host/CMakeCache.txt)
  if [ ! -f "$jar" ] || [ ! -f "$jna" ]; then
    echo "run-example: the build has no JVM binding (no JDK or JNA found: see the configure step above)" >&2
    exit 1
  fi
  # The library is in build/host; JNA looks for it in jna.library.path.
  show java -Djna.library.path=build/host -cp "$jar:$jna" examples/jvm/Search.java "blue harbor"
  exit 0
fi

scripts/install-deps.sh build
cmake --preset host
cmake --build --preset host

qtune=build/host/tools/qtune
run() { show "$qtune" "$@"; }
run --version
run url "blue harbor"
run normalize examples/unified-response.json
# examples/tracks.json is the "local" list of that response.
run filter --query blue --sort newest examples/tracks.json
run filter --downloaded-only --cached examples/cached-urls.json --sort title examples/tracks.json
run selftest
