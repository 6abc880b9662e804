#!/usr/bin/env bash
# Downloads binary packages from Debian unstable into a folder, without touching
# the system's apt configuration.
#
#   fetch-unstable-debs.sh ARCH DEST_DIR PACKAGE...
#
# Why a throw-away apt state and not a pinned unstable source: a pin lives in the
# system's apt configuration, and one mistake in it (or a later `apt-get upgrade`
# with the wrong priority) moves the whole machine to unstable. Here the source
# list, the package lists and the cache are private folders passed with
# `-o Dir::...`, so apt only ever learns about unstable for this one download,
# and the system's own sources, lists and status stay exactly as they were.
#
# The archive address is taken from the machine's own apt configuration (the
# repository that serves its main Debian suite), so the script works behind
# whatever mirror the machine is set up with and names no host itself.
set -euo pipefail

if [ "$#" -lt 3 ]; then
  echo "usage: $0 ARCH DEST_DIR PACKAGE..." >&2
  exit 2
fi
arch=$1
dest=$2
shift 2

# The repository of the machine's main Debian suite, e.g. ".../debian/" for
# bookworm. Security and update suites live elsewhere or carry a suffix.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
repo=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
       awk -v s="$suite" '$2 == s { print $1; exit }')
if [ -z "$repo" ]; then
  echo "fetch-unstable-debs: no apt source for the '$suite' suite found in the apt configuration" >&2
  exit 1
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
state=$(mktemp -d)
# apt fetches as its unprivileged _apt user where it can.
chmod 755 "$state"
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" "$state/prefs"
echo "deb [arch=$arch signed-by=$keyring] $repo sid main" > "$state/sources.list"

apt_private=(
  -o "Dir::Etc::SourceList=$state/sources.list"
  -o "Dir::Etc::SourceParts=$state/parts"
  -o "Dir::Etc::Preferences=$state/prefs/none"
  -o "Dir::Etc::PreferencesParts=$state/prefs"
  -o "Dir::State::Lists=$state/lists"
  -o "Dir::Cache=$state/cache"
  -o "APT::Architecture=$arch"
  -o "APT::Architectures=$arch"
  -o "Acquire::Languages=none"
)

echo "fetch-unstable-debs: reading the unstable package list for $arch from $repo"
apt-get "${apt_private[@]}" -q update >/dev/null
mkdir -p "$dest"
chmod 755 "$dest"
dest=$(cd "$dest" && pwd)
# apt-get download writes into the current folder.
(cd "$dest" && apt-get "${apt_private[@]}" -q download "$@")
ls -1 "$dest"/*.deb
