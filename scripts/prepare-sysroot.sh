#!/usr/bin/env bash
# Prepares the per-architecture sysroot that a cross build of the library
# finds yyjson in: the target's libyyjson0 and libyyjson-dev packages unpacked
# into build/sysroot/<debian-arch> of this checkout.
#
#   prepare-sysroot.sh ARCH        ARCH: aarch64 | armhf | i686
#
# Nothing system-wide changes: no foreign architecture is added to dpkg, no apt
# source is added; the packages are downloaded on their own
# (fetch-yyjson.sh) and only unpacked with dpkg-deb -x. The cross
# toolchain files (cmake/toolchains/) look for the sysroot at the same place.
# Running it again does nothing once the sysroot is complete.
set -euo pipefail
# -h/--help: the comment block above, whole.
case "${1:-}" in -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

case "${1:-}" in
  aarch64) debarch=arm64 multiarch=aarch64-linux-gnu ;;
  armhf)   debarch=armhf multiarch=arm-linux-gnueabihf ;;
  i686)    debarch=i386  multiarch=i386-linux-gnu ;;
  *) echo "usage: $0 aarch64|armhf|i686" >&2; exit 2 ;;
esac

sysroot="$top/build/sysroot/$debarch"
libdir="$sysroot/usr/lib/$multiarch"
stamp="$sysroot/.complete"

if [ -f "$stamp" ] && [ -e "$libdir/libyyjson.so" ] && [ -f "$libdir/pkgconfig/yyjson.pc" ]; then
  echo "prepare-sysroot: $sysroot is ready (yyjson $(cat "$stamp"))"
  exit 0
fi

rm -rf "$sysroot"
mkdir -p "$sysroot"
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
"$here/fetch-yyjson.sh" "$debarch" "$debs"
for deb in "$debs"/libyyjson0_*.deb "$debs"/libyyjson-dev_*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
rm -rf "$sysroot/usr/share/doc"

# The development link must stay relative to reach the sysroot's own copy,
# never the build machine's /usr/lib.
for link in "$libdir"/libyyjson.so*; do
  [ -L "$link" ] || continue
  target=$(readlink "$link")
  case "$target" in
    /*) ln -sfn "$(basename "$target")" "$link" ;;
  esac
done
[ -e "$libdir/libyyjson.so" ] || { echo "prepare-sysroot: $libdir/libyyjson.so is missing" >&2; exit 1; }

# pkg-config prefixes the sysroot itself (PKG_CONFIG_SYSROOT_DIR), so the .pc
# file has to name plain /usr paths of the target.
pc="$libdir/pkgconfig/yyjson.pc"
[ -f "$pc" ] || { echo "prepare-sysroot: $pc is missing" >&2; exit 1; }
sed -i -e "s|^prefix=.*|prefix=/usr|" -e "s|^libdir=.*|libdir=\${prefix}/lib/$multiarch|" \
       -e "s|^includedir=.*|includedir=\${prefix}/include|" "$pc"
version=$(sed -n 's/^Version: *//p' "$pc")
case "$version" in
  0.1[2-9]*|0.[2-9][0-9]*|[1-9]*) ;;
  *) echo "prepare-sysroot: yyjson $version is older than 0.12" >&2; exit 1 ;;
esac

# Debian's CMake package file for yyjson is not used (the build asks
# pkg-config), and it names the build machine's layout; keep it out of reach.
rm -rf "$libdir/cmake"

echo "$version" > "$stamp"
echo "prepare-sysroot: yyjson $version for $debarch unpacked into $sysroot"
