#!/usr/bin/env bash
# Installs, on Debian 12, what building, testing and checking the library needs,
# in groups, so that each command installs only what it uses.
#
#   install-deps.sh [GROUP... | --all]
#
# Groups (every group includes build):
#   build       a C++ compiler, CMake, Ninja, pkg-config and yyjson 0.12: the
#               library and the qtune host (scripts/run-example.sh)
#   test        build, GoogleTest and Python 3: the test suite (the default)
#   clang       clang and its sanitizer and libFuzzer runtimes: the clang, asan,
#               tsan and fuzz presets
#   valgrind    valgrind: scripts/run-valgrind.sh
#   bench       Google Benchmark: the bench preset and scripts/bench-*.sh
#   jvm         OpenJDK 17 and JNA: the JVM binding and its test
#   cross       cross compilers and qemu-user: scripts/test-cross.sh
#   setup-test  gpg, dpkg-dev and Python 3: tests/setup/fetch-yyjson-test.sh
#   --all       every group (CI)
#
# Debian 12 has no yyjson package; Debian unstable has 0.12 as binary packages
# that need nothing newer than Debian 12's libc. fetch-yyjson.sh checks and
# downloads them first, before anything large is installed, and they are then
# installed as local .deb files together with the rest, so every dependency
# they have resolves from Debian 12 and no other package leaves Debian 12.
# Every step is skipped when already done.
set -euo pipefail
# -h/--help: the comment block above, whole.
case "${1:-}" in -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
here=$(cd "$(dirname "$0")" && pwd)

say() { echo "install-deps: $*"; }

all_groups=(build test clang valgrind bench jvm cross setup-test)
groups=("$@")
[ "${#groups[@]}" -eq 0 ] && groups=(test)
[ "${groups[0]}" = "--all" ] && groups=("${all_groups[@]}")

pkgs=(g++ cmake ninja-build pkg-config)
for g in "${groups[@]}"; do
  case "$g" in
    build) ;;
    test) pkgs+=(googletest libgtest-dev python3) ;;
    clang) pkgs+=(clang libclang-rt-14-dev) ;;
    valgrind) pkgs+=(valgrind) ;;
    bench) pkgs+=(libbenchmark-dev python3) ;;
    jvm) pkgs+=(openjdk-17-jdk-headless libjna-java) ;;
    cross) pkgs+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu qemu-user) ;;
    setup-test) pkgs+=(gpg gpg-agent dpkg-dev python3) ;;
    *) echo "install-deps: unknown group '$g' (groups: ${all_groups[*]}, or --all)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
else
  echo "install-deps: installing packages needs root: run this as root, or install sudo" >&2
  exit 1
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
done

# yyjson counts as there when pkg-config finds 0.12 or later (however it was
# installed), or when Debian's libyyjson-dev 0.12 or later is.
yyjson_present() {
  if command -v pkg-config >/dev/null && pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
    return 0
  fi
  installed libyyjson-dev &&
    dpkg --compare-versions "$(dpkg-query -W -f='${Version}' libyyjson-dev)" ge 0.12
}

need_yyjson=1
if yyjson_present; then
  need_yyjson=0
  say "yyjson 0.12 or later is already installed"
fi
if [ "${#missing[@]}" -eq 0 ] && [ "$need_yyjson" -eq 0 ]; then
  say "everything for ${groups[*]} is already installed"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/apt.log
# apt-get as root, for this call only: no questions, no debconf warnings, no
# progress bars, messages in English (they are matched below).
apt_get() {
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes LC_ALL=C \
    apt-get -q -y -o Dpkg::Use-Pty=0 -o APT::Color=0 "$@" >"$log" 2>&1
}
# apt's warnings are passed on, never hidden.
show_warnings() { grep '^W: ' "$log" | sed 's/^/install-deps: apt: /' || true; }
# Stops with apt's errors, keeping its whole output for the user.
apt_failed() {
  local what=$1 kept
  shift
  kept=$(mktemp "${TMPDIR:-/tmp}/install-deps-apt.XXXXXX.log")
  cp "$log" "$kept"
  {
    echo "install-deps: $what failed:"
    grep -E '^(E|W): ' "$log" | head -n 5 | sed 's/^/install-deps: apt: /' || tail -n 3 "$log"
    for line in "$@"; do echo "install-deps: $line"; done
    echo "install-deps: apt's whole output is in $kept"
  } >&2
  exit 1
}

# The sources apt reads, for messages: the files, and the suites named in them.
sources_checked() {
  local list parts suites
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  suites=$(apt-get indextargets --no-release-info --format '$(RELEASE)' 2>/dev/null | sort -u | paste -sd ' ' -)
  echo "$list and $parts (suites: ${suites:-none})"
}
updated=0
update_index() {
  say "fetching the package index (apt-get update): $1"
  apt_get update || apt_failed "apt-get update" \
    "Check the network or proxy and the sources in $(sources_checked)."
  show_warnings
  updated=1
}
# Prints the missing packages that the index does not have.
unknown_packages() {
  local p
  for p in "${missing[@]}"; do
    apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || echo "$p"
  done
}

if [ -z "$(apt-get indextargets 'Created-By: Packages' 2>/dev/null)" ]; then
  update_index "it was never fetched on this machine"
elif [ "${#missing[@]}" -gt 0 ] && unknown=$(unknown_packages) && [ -n "$unknown" ]; then
  update_index "it has no $(echo $unknown | sed 's/ /, /g')"
fi
if [ "${#missing[@]}" -gt 0 ] && unknown=$(unknown_packages) && [ -n "$unknown" ]; then
  {
    echo "install-deps: the package index has no $(echo $unknown | sed 's/ /, /g'), after apt-get update read $(sources_checked)."
    echo "install-deps: These are Debian 12 packages (main): add a Debian 12 source with the suite bookworm and the component main."
  } >&2
  exit 1
fi

debs=()
if [ "$need_yyjson" -eq 1 ]; then
  # apt reads local packages as its _apt user: the folder must be open to it.
  chmod 755 "$tmp"
  mkdir "$tmp/debs"
  chmod 755 "$tmp/debs"
  # Its last lines are the files it delivered, which are installed below.
  "$here/fetch-yyjson.sh" "$(dpkg --print-architecture)" "$tmp/debs" | { grep -v "^$tmp/debs/" || true; }
  debs=("$tmp"/debs/libyyjson0_*.deb "$tmp"/debs/libyyjson-dev_*.deb)
fi

what=("${missing[@]}" "${debs[@]##*/}")
say "installing ${what[*]}"
if ! apt_get install --no-install-recommends "${missing[@]}" "${debs[@]}"; then
  # An index older than the archive names files that are gone (404), or
  # versions that no longer fit together: fetched anew once, then tried again.
  if [ "$updated" -eq 0 ] && grep -Eq 'Failed to fetch|Unable to fetch|unmet dependencies|has no installation candidate|Unable to locate package' "$log"; then
    update_index "it is older than the archive"
    say "installing again"
    apt_get install --no-install-recommends "${missing[@]}" "${debs[@]}" || apt_failed "apt-get install"
  else
    apt_failed "apt-get install"
  fi
fi
show_warnings

if ! command -v pkg-config >/dev/null || ! pkg-config --atleast-version=0.12 yyjson; then
  echo "install-deps: pkg-config still finds no yyjson 0.12 or later (Debian package libyyjson-dev)" >&2
  exit 1
fi
say "yyjson $(pkg-config --modversion yyjson) is ready"
