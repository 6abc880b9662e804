#!/usr/bin/env bash
# Checks yyjson 0.12 in Debian unstable and downloads its two binary packages,
# libyyjson0 and libyyjson-dev, for one architecture into a folder. Nothing of
# the system's apt configuration, package lists or cache is touched.
#
#   fetch-yyjson.sh ARCH DEST_DIR        ARCH: a Debian architecture (amd64, arm64, armhf, i386...)
#
# Before anything is downloaded it checks, in this order, and stops with a
# short message saying what to do at the first that fails:
#   1. the unstable index is readable and signed by a key of the archive
#      keyring (signature checks are never switched off);
#   2. both packages are in it for ARCH, at the same version, an upstream 0.12
#      release (the library's JSON layout checks are written against 0.12);
#   3. the index is current (its Valid-Until date has not passed). An expired
#      index is still used when both files are pinned (below), since then its
#      age cannot change what is installed, or when apt's
#      Acquire::Check-Valid-Until is false (the machine's apt configuration or
#      QTUNE_YYJSON_APT_OPTIONS).
# During the download apt checks each file against the SHA-256 in the signed
# index. After it, a file that yyjson.sha256 (beside this script) pins must
# have the pinned SHA-256.
#
# Pins: yyjson.sha256 lists the exact files this project was tested with, in
# sha256sum's format (SHA-256, two spaces, the .deb file name, which carries
# package, version and architecture). When unstable moves on to a newer 0.12
# revision, that file is not pinned: it is accepted on the signed index's
# SHA-256 alone, with a note, as long as the index is current. When unstable
# moves on to 0.13 or later, this step refuses; yyjson 0.12 installed some other
# way (pkg-config finding it) makes install-deps.sh skip this step.
#
# Why a throw-away apt state and not a pinned unstable source: a pin lives in
# the system's apt configuration, and one mistake in it (or a later
# `apt-get upgrade` with the wrong priority) moves the whole machine to
# unstable. Here the source list, the package lists and the cache are private
# folders passed with `-o Dir::...`, so apt only learns about unstable for this
# one download.
#
# Settings (environment):
#   QTUNE_YYJSON_ARCHIVE      the archive to read unstable from; default: the
#                             repository of the machine's main Debian suite in
#                             its own apt configuration
#   QTUNE_YYJSON_KEYRING      the keyring the index must be signed with;
#                             default: Debian's archive keyring
#   QTUNE_YYJSON_PINS         the pin file; default: yyjson.sha256 beside this script
#   QTUNE_YYJSON_APT_OPTIONS  more apt options for this step only, such as
#                             "-o Acquire::http::Proxy=http://proxy:3128"
set -euo pipefail
# -h/--help: the comment block above, whole.
case "${1:-}" in -h|--help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
here=$(cd "$(dirname "$0")" && pwd)

say() { echo "fetch-yyjson: $*"; }
# One or two lines: what went wrong, then what the user can do.
fail() {
  local line
  for line in "$@"; do echo "fetch-yyjson: $line" >&2; done
  exit 1
}

if [ "$#" -ne 2 ]; then
  echo "usage: $0 ARCH DEST_DIR" >&2
  exit 2
fi
arch=$1
dest=$2
packages=(libyyjson0 libyyjson-dev)
keyring=${QTUNE_YYJSON_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
pins=${QTUNE_YYJSON_PINS:-$here/yyjson.sha256}
read -r -a user_options <<< "${QTUNE_YYJSON_APT_OPTIONS:-}"
# apt's messages are matched below.
export LC_ALL=C

repo=${QTUNE_YYJSON_ARCHIVE:-}
if [ -z "$repo" ]; then
  # The repository of the machine's main Debian suite, e.g. ".../debian/" for
  # bookworm. Security and update suites live elsewhere or carry a suffix.
  # The configured sources are read as written (--no-release-info), so this
  # works before the machine's package index was ever fetched.
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  targets=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 2>/dev/null) || true
  repo=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<< "$targets")
  if [ -z "$repo" ]; then
    list= parts=
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    suites=$(awk '{ print $2 }' <<< "$targets" | sort -u | paste -sd ' ' -)
    fail "no source of Debian's '$suite' suite, the archive to read unstable from, in $list or $parts (suites there: ${suites:-none})." \
         "Add one (Suites: $suite, Components: main) to $parts, or set QTUNE_YYJSON_ARCHIVE to a Debian archive address."
  fi
fi
[ -r "$keyring" ] || fail \
  "cannot read the keyring $keyring that the unstable index must be signed with." \
  "Install it (apt-get install debian-archive-keyring), or set QTUNE_YYJSON_KEYRING to another keyring."
[ -r "$pins" ] || fail "cannot read the pin file $pins." "Restore it from the checkout, or set QTUNE_YYJSON_PINS."

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
# apt downloads as its unprivileged _apt user where it can: that user must be
# able to reach the state and write the download folder, or apt warns and
# downloads as root.
chmod 755 "$state"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" "$state/prefs" "$state/download"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$state/download"
fi
echo "deb [arch=$arch signed-by=$keyring] $repo sid main" > "$state/sources.list"

apt_private=(
  -o "Dir::Etc::SourceList=$state/sources.list"
  -o "Dir::Etc::SourceParts=$state/parts"
  -o "Dir::Etc::Preferences=$state/prefs/none"
  -o "Dir::Etc::PreferencesParts=$state/prefs"
  -o "Dir::State::Lists=$state/lists"
  -o "Dir::Cache=$state/cache"
  -o "Dir::State::status=/dev/null"
  -o "APT::Architecture=$arch"
  -o "APT::Architectures=$arch"
  -o "Acquire::Languages=none"
  "${user_options[@]}"
)
log=$state/apt.log
# apt's first error line, or its last line.
apt_said() { grep -m1 '^E: ' "$log" || tail -n1 "$log"; }
# apt's warnings on the way to a result are passed on, never hidden.
show_warnings() { grep '^W: ' "$log" | sed 's/^/fetch-yyjson: apt: /' >&2 || true; }

# 1. The index. apt's own date check is off for this read only: the date is
# checked in step 3, where the pins are known. The signature check stays on.
say "reading the unstable index for $arch from $repo"
if ! apt-get "${apt_private[@]}" -o Acquire::Check-Valid-Until=false --error-on=any -q update >"$log" 2>&1; then
  # apt also calls an index it could not fetch "not signed": a failed fetch is
  # looked for first.
  if ! grep -Eq 'Failed to fetch|does not have a Release file' "$log" &&
     grep -Eq 'NO_PUBKEY|EXPKEYSIG|BADSIG|signatures (couldn.t be verified|were invalid)|is not signed' "$log"; then
    key=$(grep -Eo '(NO_PUBKEY|EXPKEYSIG|BADSIG) [0-9A-F]+' "$log" | head -n1) || true
    fail "the unstable index at $repo is not signed by a key in $keyring${key:+ ($key)}." \
         "Update the keyring (apt-get install debian-archive-keyring), or use another mirror (QTUNE_YYJSON_ARCHIVE)."
  elif grep -q 'is not valid yet' "$log"; then
    fail "the unstable index at $repo is dated after this machine's clock: $(apt_said)" \
         "Set the system clock right and run this again."
  else
    fail "cannot read the unstable index at $repo: $(apt_said)" \
         "Check the address and the network or proxy (apt's Acquire::http::Proxy), or set QTUNE_YYJSON_ARCHIVE to a mirror that carries unstable."
  fi
fi
show_warnings

# 2. The packages, their architecture and version.
version=
files=()
for p in "${packages[@]}"; do
  record=$(apt-cache "${apt_private[@]}" show --no-all-versions "$p" 2>/dev/null) || true
  v=$(sed -n 's/^Version: //p' <<< "$record")
  a=$(sed -n 's/^Architecture: //p' <<< "$record")
  [ -n "${v:-}" ] && [ -n "${a:-}" ] || fail \
    "unstable at $repo has no package $p for $arch." \
    "yyjson may have been renamed or dropped there; install yyjson 0.12 some other way (pkg-config must find it), and install-deps.sh skips this step."
  [[ $v =~ ^0\.12(\.[0-9]+)*([+~-].*)?$ ]] || fail \
    "unstable at $repo has $p $v, and this project accepts only yyjson 0.12 (its JSON layout checks are written against it)." \
    "Install yyjson 0.12 some other way (pkg-config must find it), and install-deps.sh skips this step."
  [ -z "$version" ] || [ "$v" = "$version" ] || fail \
    "unstable at $repo has ${packages[0]} $version but $p $v; the two must be the same version." \
    "The mirror is probably in the middle of an update: run this again later."
  version=$v
  files+=("${p}_${v//:/%3a}_${a}.deb")
done
pinned_sum() { awk -v f="$1" '$1 !~ /^#/ && $2 == f { print $1; exit }' "$pins"; }
all_pinned=1
for f in "${files[@]}"; do [ -n "$(pinned_sum "$f")" ] || all_pinned=0; done

# 3. The index's age.
valid_until=
for release in "$state"/lists/*_dists_sid_InRelease "$state"/lists/*_dists_sid_Release; do
  [ -f "$release" ] && valid_until=$(sed -n 's/^Valid-Until: //p' "$release" | head -n1) && break
done
if [ -n "$valid_until" ] && [ "$(date -u -d "$valid_until" +%s)" -lt "$(date -u +%s)" ]; then
  check_valid_until=
  eval "$(apt-config "${user_options[@]}" shell check_valid_until Acquire::Check-Valid-Until/b)"
  if [ "$all_pinned" -eq 1 ]; then
    say "note: the unstable index expired on $valid_until; used anyway, since both files are pinned by SHA-256"
  elif [ "$check_valid_until" = false ]; then
    say "note: the unstable index expired on $valid_until; used, since apt's Acquire::Check-Valid-Until is false"
  else
    fail "the unstable index at $repo expired on $valid_until (its Valid-Until): the mirror no longer follows unstable, and yyjson $version there is not pinned." \
         "Use a current mirror (QTUNE_YYJSON_ARCHIVE), or accept this index with QTUNE_YYJSON_APT_OPTIONS='-o Acquire::Check-Valid-Until=false'."
  fi
fi

# The download; apt checks each file against the index's SHA-256.
say "downloading ${packages[*]} $version for $arch"
if ! (cd "$state/download" && apt-get "${apt_private[@]}" -q download "${packages[@]/%/=$version}") >"$log" 2>&1; then
  if grep -q 'Hash Sum mismatch\|Size mismatch' "$log"; then
    fail "a file downloaded from $repo does not match the SHA-256 or size in the signed index: the mirror serves a damaged or changed file." \
         "Run this again later, or use another mirror (QTUNE_YYJSON_ARCHIVE)."
  fi
  fail "cannot download yyjson $version from $repo: $(apt_said)" \
       "Check the network or proxy (apt's Acquire::http::Proxy), or run this again later."
fi
show_warnings

# The pins.
for f in "${files[@]}"; do
  [ -f "$state/download/$f" ] || fail "apt reported no error but $f is not in the download folder." "Run this again."
  want=$(pinned_sum "$f")
  got=$(sha256sum "$state/download/$f" | cut -d' ' -f1)
  if [ -z "$want" ]; then
    say "note: $f is not pinned; accepted on the signed index's SHA-256 ($got)"
  elif [ "$got" != "$want" ]; then
    fail "$f has SHA-256 $got, not the pinned $want: the archive serves another file under a version this project was tested with, and it is not used." \
         "Check the mirror; or install yyjson 0.12 some other way (pkg-config must find it), and install-deps.sh skips this step."
  fi
done

mkdir -p "$dest"
for f in "${files[@]}"; do
  install -m 644 "$state/download/$f" "$dest/$f"
  echo "$dest/$f"
done
