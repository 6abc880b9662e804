#!/usr/bin/env bash
# Runs scripts/fetch-yyjson.sh against small local archives that this test
# builds, without the network: one that works, and one for each way the step
# must refuse; and the archive address taken from an apt configuration whose
# package lists were never fetched. Each case checks the exit code and the message, and at the end
# the system's apt configuration, package lists, cache and dpkg status must be
# exactly as they were.
#
#   tests/setup/fetch-yyjson-test.sh
#
# Needs dpkg-deb, dpkg-scanpackages (dpkg-dev), gpg with gpg-agent and
# python3 (scripts/install-deps.sh setup-test). The archives are signed with a
# key made here, given to the step as its keyring, so the signature check stays
# on. They are read as file: addresses, and two cases read them over HTTP from
# a server on 127.0.0.1 that this test starts and stops.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fetch=$(cd "$here/../../scripts" && pwd)/fetch-yyjson.sh

for tool in dpkg-deb dpkg-scanpackages gpg gpg-agent apt-get python3; do
  command -v "$tool" >/dev/null || {
    echo "fetch-yyjson-test: $tool is missing (scripts/install-deps.sh setup-test)" >&2; exit 2; }
done

arch=$(dpkg --print-architecture)
work=$(mktemp -d)
# apt reads file: archives as its _apt user.
chmod 755 "$work"
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the step must leave alone.
system_state() {
  find /etc/apt /var/lib/apt/lists /var/cache/apt -printf '%p %s %T@ %m\n' 2>/dev/null | sort
  sha256sum /var/lib/dpkg/status
}
before=$(system_state)

# Two signing keys: the archive's, and one the step does not trust.
make_key() {
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1" ed25519 sign never 2>/dev/null
  gpg --batch --quiet --check-trustdb 2>/dev/null
  gpg --batch --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}
archive_key=$(make_key "qtune test archive")
stranger_key=$(make_key "someone else")
keyring=$work/archive-keyring.gpg
gpg --batch --export "$archive_key" > "$keyring"

# A .deb with the given name, version and architecture; the payload text
# tells two builds of one version apart (each payload has its own folder).
make_deb() {
  local name=$1 version=$2 payload=${3:-one} dir out
  out=$work/debs-$payload/${name}_${version}_${arch}.deb
  mkdir -p "$work/debs-$payload"
  dir=$(mktemp -d "$work/deb.XXXX")
  mkdir -p "$dir/DEBIAN" "$dir/usr/share/doc/$name"
  printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: Test <test@example.org>\nDescription: test package\n' \
    "$name" "$version" "$arch" > "$dir/DEBIAN/control"
  echo "$payload" > "$dir/usr/share/doc/$name/payload"
  dpkg-deb --root-owner-group --build "$dir" "$out" >/dev/null
  rm -rf "$dir"
  echo "$out"
}

# make_archive DIR [--valid-until DATE] [--signed-by KEY] DEB...
# A signed sid archive holding the given packages.
make_archive() {
  local dir=$1 valid_until= key=$archive_key
  shift
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --valid-until) valid_until=$2; shift 2 ;;
      --signed-by) key=$2; shift 2 ;;
      *) break ;;
    esac
  done
  local bin=dists/sid/main/binary-$arch
  mkdir -p "$dir/pool" "$dir/$bin"
  cp "$@" "$dir/pool/"
  (cd "$dir" && dpkg-scanpackages --arch "$arch" pool 2>/dev/null > "$bin/Packages")
  {
    echo "Origin: qtune test"
    echo "Suite: sid"
    echo "Codename: sid"
    echo "Date: $(date -u -R -d '-1 day')"
    [ -z "$valid_until" ] || echo "Valid-Until: $valid_until"
    echo "Architectures: $arch"
    echo "Components: main"
    echo "SHA256:"
    echo " $(sha256sum < "$dir/$bin/Packages" | cut -d' ' -f1) $(stat -c %s "$dir/$bin/Packages") main/binary-$arch/Packages"
  } > "$dir/dists/sid/Release"
  gpg --batch --yes --quiet -u "$key" --clearsign -o "$dir/dists/sid/InRelease" "$dir/dists/sid/Release"
  chmod -R a+rX "$dir"
}

# A pin file naming the given files with their sums (or a given sum).
make_pins() {
  local out=$1 deb
  shift
  : > "$out"
  for deb in "$@"; do
    echo "$(sha256sum < "$deb" | cut -d' ' -f1)  $(basename "$deb")" >> "$out"
  done
}

lib=$(make_deb libyyjson0 0.12.0+ds-2)
dev=$(make_deb libyyjson-dev 0.12.0+ds-2)
dev_rebuilt=$(make_deb libyyjson-dev 0.12.0+ds-2 two)
lib13=$(make_deb libyyjson0 0.13.0-1)
dev13=$(make_deb libyyjson-dev 0.13.0-1)
lib_next=$(make_deb libyyjson0 0.12.0+ds-3)
dev_next=$(make_deb libyyjson-dev 0.12.0+ds-3)

make_archive "$work/good" "$lib" "$dev"
make_archive "$work/next-revision" "$lib_next" "$dev_next"
make_archive "$work/expired" --valid-until "$(date -u -R -d '-3 days')" "$lib" "$dev"
make_archive "$work/expired-next" --valid-until "$(date -u -R -d '-3 days')" "$lib_next" "$dev_next"
make_archive "$work/stranger" --signed-by "$stranger_key" "$lib" "$dev"
make_archive "$work/no-dev" "$lib"
make_archive "$work/newer-upstream" "$lib13" "$dev13"
make_archive "$work/damaged" "$lib" "$dev"
# The same size, one byte changed: only the SHA-256 can tell.
printf 'X' | dd of="$work/damaged/pool/$(basename "$dev")" bs=1 seek=100 conv=notrunc status=none
mkdir -p "$work/not-an-archive"

pins=$work/pins
make_pins "$pins" "$lib" "$dev"
# The pinned libyyjson-dev is another build of the same version.
wrong_pins=$work/wrong-pins
make_pins "$wrong_pins" "$lib" "$dev_rebuilt"

. "$here/verdict.sh"
# check NAME ARCHIVE PINS EXPECT_CODE REGEX [APT_OPTIONS]
# REGEX must match a line of the step's output (standard output and error).
check() {
  local name=$1 archive=$2 pin_file=$3 want_code=$4 want=$5 options=${6:-} dest code=0 out err
  dest=$(mktemp -d "$work/dest.XXXX")
  case "$archive" in http:*) ;; *) archive=file:$archive ;; esac
  QTUNE_YYJSON_ARCHIVE="$archive" QTUNE_YYJSON_KEYRING="$keyring" QTUNE_YYJSON_PINS="$pin_file" \
    QTUNE_YYJSON_APT_OPTIONS="$options" "$fetch" "$arch" "$dest" > "$work/out" 2> "$work/err" || code=$?
  err=$(cat "$work/err")
  out=$(cat "$work/out" "$work/err")
  local problems=()
  [ "$code" = "$want_code" ] || problems+=("exit code $code, expected $want_code")
  grep -Eq -- "$want" <<< "$out" || problems+=("no line matches: $want")
  # Nothing of apt's leaks into a clean run, nor a sandbox warning into any.
  if [ "$want_code" = 0 ] && grep -q '^fetch-yyjson: apt: \|^[WE]: ' <<< "$out"; then
    problems+=("apt warned or failed")
  fi
  grep -q 'unsandboxed' <<< "$out" && problems+=("apt downloaded unsandboxed")
  if [ "$want_code" = 0 ]; then
    for f in "$(basename "$lib")" "$(basename "$dev")"; do
      case "$archive" in *next*) f=${f/+ds-2/+ds-3} ;; esac
      [ -f "$dest/$f" ] || problems+=("$f was not delivered")
    done
  elif [ -n "$(ls -A "$dest")" ]; then
    problems+=("files were delivered although the step failed")
  fi
  # A refusal is one or two lines on standard error: what went wrong, what to do.
  if [ "$want_code" != 0 ] && [ "$(grep -c '' <<< "$err")" -gt 2 ]; then
    problems+=("more than two lines on standard error")
  fi
  verdict "$name"
}

# The archives over HTTP, from loopback only; the server ends with the test.
python3 - "$work" "$work/port" <<'PY' >/dev/null 2>&1 &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as httpd:
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    __import__("os").rename(sys.argv[2] + ".tmp", sys.argv[2])
    httpd.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "fetch-yyjson-test: the local HTTP server did not start" >&2; exit 2; }
http=http://127.0.0.1:$(cat "$work/port")

fresh="-o Acquire::Check-Valid-Until=true"
check "over HTTP: a current index, both files pinned" "$http/good" "$pins" 0 \
  'downloading libyyjson0 libyyjson-dev 0.12.0\+ds-2' "$fresh"
check "over HTTP: an address that serves no archive" "$http/nothing-here" "$pins" 1 \
  "cannot read the unstable index at $http/nothing-here: .*does not have a Release file" "$fresh"
check "a current index, both files pinned" "$work/good" "$pins" 0 'downloading libyyjson0 libyyjson-dev 0.12.0\+ds-2' "$fresh"
check "a newer 0.12 revision is taken on the signed index, with a note" "$work/next-revision" "$pins" 0 \
  'note: libyyjson-dev_0.12.0\+ds-3_.*is not pinned; accepted on the signed index' "$fresh"
check "an expired index with both files pinned is used, with a note" "$work/expired" "$pins" 0 \
  'note: the unstable index expired on .*both files are pinned' "$fresh"
check "an expired index and files not pinned are refused" "$work/expired-next" "$pins" 1 \
  "accept this index with QTUNE_YYJSON_APT_OPTIONS='-o Acquire::Check-Valid-Until=false'" "$fresh"
check "an expired index is used when apt's Check-Valid-Until is false" "$work/expired-next" "$pins" 0 \
  "used, since apt's Acquire::Check-Valid-Until is false" "-o Acquire::Check-Valid-Until=false"
check "a folder that is not an archive" "$work/not-an-archive" "$pins" 1 \
  "cannot read the unstable index at file:$work/not-an-archive: .*Release file" "$fresh"
check "an index signed by a key not in the keyring" "$work/stranger" "$pins" 1 \
  'is not signed by a key in .*archive-keyring.gpg \(NO_PUBKEY [0-9A-F]+\)' "$fresh"
check "a missing package" "$work/no-dev" "$pins" 1 "has no package libyyjson-dev for $arch" "$fresh"
check "a version outside 0.12" "$work/newer-upstream" "$pins" 1 'has libyyjson0 0.13.0-1, and this project accepts only yyjson 0.12' "$fresh"
check "a download that does not match the signed index" "$work/damaged" "$pins" 1 \
  'does not match the SHA-256 or size in the signed index' "$fresh"
check "a download that does not match its pin" "$work/good" "$wrong_pins" 1 \
  "libyyjson-dev_0.12.0\+ds-2_${arch}.deb has SHA-256 [0-9a-f]{64}, not the pinned [0-9a-f]{64}" "$fresh"

# The archive taken from the machine's own apt configuration (no
# QTUNE_YYJSON_ARCHIVE), with package lists that were never fetched, as in a
# container image: the configured sources are enough. An apt configuration of
# its own (APT_CONFIG) stands for the machine's.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
# check_configured NAME SOURCES_LINE EXPECT_CODE REGEX
check_configured() {
  local name=$1 line=$2 want_code=$3 want=$4 apt=$work/apt-$RANDOM code=0 out dest
  mkdir -p "$apt/lists/partial" "$apt/sources.list.d"
  echo "$line" > "$apt/sources.list"
  printf 'Dir::Etc::SourceList "%s";\nDir::Etc::SourceParts "%s";\nDir::State::Lists "%s";\n' \
    "$apt/sources.list" "$apt/sources.list.d/" "$apt/lists/" > "$apt/apt.conf"
  chmod -R a+rX "$apt"
  dest=$(mktemp -d "$work/dest.XXXX")
  out=$(APT_CONFIG=$apt/apt.conf QTUNE_YYJSON_KEYRING="$keyring" QTUNE_YYJSON_PINS="$pins" \
          QTUNE_YYJSON_APT_OPTIONS="$fresh" "$fetch" "$arch" "$dest" 2>&1) || code=$?
  local problems=()
  [ "$code" = "$want_code" ] || problems+=("exit code $code, expected $want_code")
  grep -Eq -- "$want" <<< "$out" || problems+=("no line matches: $want")
  [ -n "$(ls -A "$apt/lists" | grep -v '^partial$')" ] && problems+=("the configured package lists were written")
  verdict "$name"
}
check_configured "the configured '$suite' source, its package lists never fetched" \
  "deb [signed-by=$keyring] file:$work/good $suite main" 0 \
  "reading the unstable index for $arch from file:$work/good/"
check_configured "no source of the '$suite' suite: the files and suites read are named" \
  "deb [signed-by=$keyring] file:$work/good $suite-backports main" 1 \
  "no source of Debian's '$suite' suite, .* in $work/apt-[0-9]+/sources.list or $work/apt-[0-9]+/sources.list.d/ \(suites there: $suite-backports\)"

if [ "$(system_state)" != "$before" ]; then
  echo "FAIL - the system's apt configuration, lists, cache or dpkg status changed"
  diff <(echo "$before") <(system_state) | head -20 | sed 's/^/    /'
  failed=$((failed + 1))
else
  echo "ok - the system's apt configuration, lists, cache and dpkg status are unchanged"
  passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
