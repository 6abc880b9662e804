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
  SUDO=
elif command -v sudo >/dev/null; then
  SUDO=sudo
else
  echo "install-deps: installing packages needs root: run this as root, or install sudo" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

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

debs=()
if yyjson_present; then
  say "yyjson 0.12 or later is already installed"
else
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
  # apt reads local packages as its _apt user: the folder must be open to it.
  chmod 755 "$folder"
  "$here/fetch-yyjson.sh" "$(dpkg --print-architecture)" "$folder"
  debs=("$folder"/libyyjson0_*.deb "$folder"/libyyjson-dev_*.deb)
fi

if [ "${#missing[@]}" -eq 0 ] && [ "${#debs[@]}" -eq 0 ]; then
  say "everything for ${groups[*]} is already installed"
  exit 0
fi
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  $SUDO apt-get update -q
fi
[ "${#debs[@]}" -eq 0 ] || say "installing ${debs[*]##*/}"
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" "${debs[@]}"

if ! command -v pkg-config >/dev/null || ! pkg-config --atleast-version=0.12 yyjson; then
  echo "install-deps: pkg-config still finds no yyjson 0.12 or later (Debian package libyyjson-dev)" >&2
  exit 1
fi
say "yyjson $(pkg-config --modversion yyjson) is ready"
