#!/usr/bin/env bash
# `cmake --install` of a build folder, the installed tree used as the README
# says, then the `uninstall` target: the prefix must be as it was.
#
#   tests/setup/install-test.sh [BUILD_DIR]     default: build/release (built)
#
# Cases, each into its own fresh prefix:
#   empty prefix     every file lands where the README says, host and jar
#                    included; the installed host runs by its rpath; the C
#                    example builds through find_package and through
#                    pkg-config, and the pkg-config build starts only with the
#                    library made findable (LD_LIBRARY_PATH or an rpath); the
#                    JVM example runs with the installed jar;
#                    after uninstall the prefix is empty
#   prefix in use    folders and a file there before the install stay, exactly
#   DESTDIR          a staged install (DESTDIR=... --prefix /usr/local) leaves
#                    nothing in the stage after uninstall
#   twice            a second uninstall finds nothing to do and says so
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
[ -f "$build/CMakeCache.txt" ] || { echo "install-test: $build is not a configured build folder" >&2; exit 2; }
build=$(cd "$build" && pwd)
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() { echo "FAIL - $*"; failed=$((failed + 1)); }
ok() { echo "ok - $*"; }
listing() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }
quiet() { "$@" >"$work/log" 2>&1 || { sed 's/^/    | /' "$work/log"; return 1; }; }
uninstall() { quiet cmake --build "$build" --target uninstall; }

library=libhalvern-melodane-search-client.so
expected=(bin/qtune include/qtune.h "lib/$library" lib/pkgconfig/qtune.pc
          lib/cmake/qtune/qtune-config.cmake lib/cmake/qtune/qtune-config-version.cmake
          lib/cmake/qtune/qtune-targets.cmake)
# The jar is installed when this build has it.
[ -f "$build/bindings/jvm/qtune-jvm.jar" ] && expected+=(share/java/qtune-jvm.jar)

# --- An empty prefix ----------------------------------------------------------
prefix=$work/empty
mkdir "$prefix"
if quiet cmake --install "$build" --prefix "$prefix"; then
  missing=()
  for f in "${expected[@]}"; do [ -f "$prefix/$f" ] || missing+=("$f"); done
  [ "${#missing[@]}" -eq 0 ] && ok "install: ${expected[*]}" || fail "install: not installed: ${missing[*]}"

  got=$(env -u LD_LIBRARY_PATH "$prefix/bin/qtune" --version 2>&1) &&
    [ "$got" = "1.0.0 (interface 1)" ] && ok "the installed host finds the installed library" ||
    fail "installed host: $got"

  # find_package, as the README shows it.
  if quiet cmake -S examples/c -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" &&
     quiet cmake --build "$work/example-cmake" &&
     got=$("$work/example-cmake/search" blue) &&
     grep -q '^\[{"title":"Night Ferry"' <<< "$got"; then
    ok "examples/c through find_package(qtune)"
  else
    fail "examples/c through find_package(qtune): ${got:-}"
  fi

  # pkg-config, as the README shows it: the program needs the library made
  # findable, since the prefix is not in the loader's search path.
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  # shellcheck disable=SC2046
  if quiet cc examples/c/search.c $(pkg-config --cflags --libs qtune) -o "$work/search-pc"; then
    if env -u LD_LIBRARY_PATH "$work/search-pc" >/dev/null 2>&1; then
      fail "the pkg-config build starts without LD_LIBRARY_PATH: it found a library outside $prefix"
    elif got=$(LD_LIBRARY_PATH=$prefix/lib "$work/search-pc") && grep -q 'Night Ferry' <<< "$got"; then
      ok "examples/c through pkg-config, run with LD_LIBRARY_PATH"
    else
      fail "examples/c through pkg-config with LD_LIBRARY_PATH: $got"
    fi
  else
    fail "examples/c does not build through pkg-config"
  fi
  # shellcheck disable=SC2046
  if quiet cc examples/c/search.c $(pkg-config --cflags --libs qtune) -Wl,-rpath,"$prefix/lib" -o "$work/search-rpath" &&
     env -u LD_LIBRARY_PATH "$work/search-rpath" >/dev/null; then
    ok "examples/c through pkg-config with an rpath"
  else
    fail "examples/c through pkg-config with an rpath"
  fi
  unset PKG_CONFIG_PATH

  # The installed jar, with JNA pointed at the installed library.
  if [ -f "$prefix/share/java/qtune-jvm.jar" ]; then
    jna=$(sed -n 's/^QTUNE_JNA_JAR:[A-Z]*=//p' "$build/CMakeCache.txt")
    if got=$(java -Djna.library.path="$prefix/lib" -cp "$prefix/share/java/qtune-jvm.jar:$jna" \
               examples/jvm/Search.java blue 2>&1) && grep -q 'Night Ferry' <<< "$got"; then
      ok "examples/jvm/Search.java with the installed jar and library"
    else
      fail "examples/jvm/Search.java with the installed jar: $got"
    fi
  fi

  if uninstall && [ -z "$(listing "$prefix")" ]; then
    ok "uninstall leaves the prefix empty"
  else
    fail "after uninstall the prefix holds: $(listing "$prefix" | tr '\n' ' ')"
  fi
  # Twice: nothing to do, nothing touched.
  if cmake --build "$build" --target uninstall >"$work/log" 2>&1; then
    fail "a second uninstall succeeded"
  elif grep -q 'Nothing to uninstall' "$work/log"; then
    ok "a second uninstall says there is nothing to uninstall"
  else
    fail "a second uninstall: $(cat "$work/log")"
  fi
else
  fail "cmake --install into an empty prefix"
fi

# --- A prefix in use: what was there stays, exactly ---------------------------
prefix=$work/in-use
mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/share/doc"
echo other > "$prefix/lib/other.so"
before=$(listing "$prefix")
if quiet cmake --install "$build" --prefix "$prefix" && uninstall && [ "$(listing "$prefix")" = "$before" ]; then
  ok "uninstall in a prefix in use keeps what was there before"
else
  fail "prefix in use: before [$(tr '\n' ' ' <<< "$before")], after [$(listing "$prefix" | tr '\n' ' ')]"
fi

# --- A staged install ----------------------------------------------------------
stage=$work/stage
mkdir "$stage"
if DESTDIR=$stage quiet cmake --install "$build" --prefix /usr/local &&
   [ -f "$stage/usr/local/lib/$library" ] && uninstall && [ -z "$(listing "$stage")" ]; then
  ok "DESTDIR: uninstall leaves the stage empty"
else
  fail "DESTDIR: the stage holds: $(listing "$stage" | tr '\n' ' ')"
fi

[ "$failed" -eq 0 ] && echo "install-test: all passed" || { echo "install-test: $failed failed"; exit 1; }
