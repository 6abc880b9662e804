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
