#!/usr/bin/env bash
# Installs what building and testing the library needs on Debian 12.
#
#   install-deps.sh [--all | GROUP...]
#
# Groups: base (compilers, CMake, Ninja, GoogleTest, Google Benchmark, valgrind,
# clang's sanitizer runtime, OpenJDK and JNA for the JVM binding's test, yyjson)
# cross (cross compilers and qemu-user) and jvm (only the JVM part of base). No argument means base.
#
# Debian 12 has no yyjson package; Debian unstable has 0.12 as binary packages
# that need nothing newer than Debian 12's libc. They are downloaded on their own
# (see fetch-unstable-debs.sh for why no unstable source is added) and installed
# as local .deb files, so every dependency they have resolves from Debian 12 and
# no other package leaves Debian 12. Every step is skipped when already done.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

groups=("$@")
[ "${#groups[@]}" -eq 0 ] && groups=(base)
[ "${groups[0]}" = "--all" ] && groups=(base cross)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    base) pkgs+=(build-essential g++ clang lld cmake ninja-build pkg-config
                 googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind
                 libclang-rt-14-dev python3 file binutils
                 openjdk-17-jdk-headless libjna-java) ;;
    cross) pkgs+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu
                  qemu-user) ;;
    jvm) pkgs+=(openjdk-17-jdk-headless libjna-java) ;;
    *) echo "install-deps: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
  echo "install-deps: yyjson $(pkg-config --modversion yyjson) already installed"
else
  debs=$(mktemp -d)
  trap 'rm -rf "$debs"' EXIT
  "$here/fetch-unstable-debs.sh" "$(dpkg --print-architecture)" "$debs" libyyjson0 libyyjson-dev
  $SUDO apt-get install -y -q --no-install-recommends "$debs"/libyyjson0_*.deb "$debs"/libyyjson-dev_*.deb
  pkg-config --atleast-version=0.12 yyjson || {
    echo "install-deps: yyjson 0.12 or later is still missing (package libyyjson-dev)" >&2; exit 1; }
  echo "install-deps: yyjson $(pkg-config --modversion yyjson) installed"
fi
