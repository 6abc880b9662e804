# Shell helpers shared by the benchmark scripts (bench-host.sh, bench-jvm.sh,
# bench-table.sh), which source this file from the project's root. Their
# Python is in bench_host.py, bench_jvm.py and bench_table.py beside them.

# bench_help SCRIPT: prints SCRIPT's help, its leading comment block (after the
# #! line, up to the first line that is not a comment) without the "# ", so
# that the help is always the whole header. SCRIPT is looked up in scripts/
# because the scripts have changed to the project's root by then.
bench_help() {
  awk 'NR == 1 && /^#!/ { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "scripts/${1##*/}"
}

# bench_whole_numbers PROGRAM VALUE...: exits 2 unless every VALUE is a whole number.
bench_whole_numbers() {
  local program=$1 value
  shift
  for value in "$@"; do
    case "$value" in
      ''|*[!0-9]*) echo "$program: '$value' is not a whole number" >&2; exit 2 ;;
    esac
  done
}

# bench_configure BUILD_DIR: configures BUILD_DIR with the "bench" preset, or
# turns the benchmark on in a build directory configured without it.
bench_configure() {
  if [ ! -f "$1/CMakeCache.txt" ]; then
    cmake --preset bench -B "$1"
  elif ! grep -q '^QTUNE_BUILD_BENCH:BOOL=ON$' "$1/CMakeCache.txt"; then
    cmake -B "$1" -DQTUNE_BUILD_BENCH=ON
  fi
}

# bench_find_scudo PROGRAM: prints the scudo runtime to preload,
# QTUNE_BENCH_SCUDO (made absolute), else clang's for this machine's
# architecture; nothing when there is none. Fails, with a message naming
# PROGRAM, when QTUNE_BENCH_SCUDO names no file.
bench_find_scudo() {
  local program=$1
  if [ -n "${QTUNE_BENCH_SCUDO:-}" ]; then
    if [ ! -f "$QTUNE_BENCH_SCUDO" ]; then
      echo "$program: QTUNE_BENCH_SCUDO=$QTUNE_BENCH_SCUDO is not a file" >&2
      return 1
    fi
    # The dynamic linker resolves a preloaded name without a slash by its own
    # search; the benchmark wants the file named.
    realpath "$QTUNE_BENCH_SCUDO"
    return 0
  fi
  command -v clang >/dev/null 2>&1 || return 0
  local arch name path resource
  arch=$(uname -m)
  case "$arch" in
    i?86) arch=i386 ;;
    armv7*|armv8l) arch=armhf ;;
  esac
  name=libclang_rt.scudo_standalone-$arch.so
  # Prints the name unchanged when it finds no such file.
  path=$(clang -print-file-name="$name" 2>/dev/null || true)
  if [ "$path" != "$name" ] && [ -f "$path" ]; then
    echo "$path"
    return 0
  fi
  resource=$(clang -print-resource-dir 2>/dev/null || true)
  if [ -n "$resource" ] && [ -d "$resource/lib" ]; then
    find "$resource/lib" -name "$name" -print -quit
  fi
}
