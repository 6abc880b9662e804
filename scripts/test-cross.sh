#!/usr/bin/env bash
# Cross build of the library and its whole test suite for one architecture,
# the tests run under qemu-user.
#
#   test-cross.sh ARCH             ARCH: aarch64 | armhf | i686
#
# Needs the cross compilers and qemu-user (scripts/install-deps.sh cross).
# Prepares build/sysroot/<debian-arch> (once), then runs the workflow preset
# cross-ARCH: configure, build and ctest into build/cross-ARCH.
set -euo pipefail
# -h/--help: the comment block above, whole.
case "${1:-}" in -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."

case "${1:-}" in
  aarch64|armhf|i686) arch=$1 ;;
  *) echo "usage: $0 aarch64|armhf|i686" >&2; exit 2 ;;
esac

"$here/prepare-sysroot.sh" "$arch"
cmake --workflow --preset "cross-$arch"
