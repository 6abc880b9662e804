#!/usr/bin/env bash
# Runs scripts/install-deps.sh offline against stub commands on PATH (apt-get,
# apt-cache, apt-config, dpkg, dpkg-query, pkg-config, id, sudo) and a stub
# fetch-yyjson.sh beside a copy of it: the machines people start from, as root
# and as a sudo user. Each case checks the exit code, the order of apt's calls,
# and that every line printed is the script's own (no debconf or apt noise).
# Nothing is installed and no network is used.
#
#   tests/setup/install-deps-test.sh
#
# The stubs behave as the real tools do where it matters here: apt-get
# install knows only the packages of a fetched index; an index older than the
# archive gets a 404; dpkg prints debconf's frontend and delay warnings unless
# DEBIAN_FRONTEND=noninteractive and DEBCONF_NOWARNINGS=yes reach it; sudo
# drops the caller's environment; apt-get as a user who is not root fails on
# apt's lock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_script=$(cd "$here/../../scripts" && pwd)/install-deps.sh
real_dpkg=$(command -v dpkg)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- The stubs; each case gets its own state folder, $STATE ------------------
stubs=$work/stubs
mkdir -p "$stubs" "$work/scripts"
cp "$source_script" "$work/scripts/install-deps.sh"
chmod +x "$work/scripts/install-deps.sh"

# The state folder is written into each stub: sudo's env -i must not lose it.
make_stub() { { echo '#!/usr/bin/env bash'; echo "STATE=\$(cat '$work/current')"; cat; } > "$stubs/$1"; chmod +x "$stubs/$1"; }

make_stub id <<'EOF_STUB'
if [ "${1:-}" = -u ]; then [ -n "${SUDO_USER:-}" ] && echo 0 || cat "$STATE/uid"; else echo "uid=$(cat "$STATE/uid")"; fi
EOF_STUB

# sudo as sudoers' env_reset leaves it: only PATH and what sudo sets itself.
make_stub sudo <<'EOF_STUB'
[ -f "$STATE/has-sudo" ] || { echo "sudo: stub not available" >&2; exit 1; }
exec env -i PATH="$PATH" SUDO_USER=tester "$@"
EOF_STUB

make_stub dpkg-query <<'EOF_STUB'
# dpkg-query -W -f=FORMAT PACKAGE
pkg=${*: -1}
grep -qx "$pkg" "$STATE/installed" || exit 1
case "$*" in
  *'${Version}'*) echo "0.12.0+ds-2" ;;
  *) printf 'install ok installed' ;;
esac
EOF_STUB

make_stub dpkg <<EOF_STUB
case "\$1" in
  --print-architecture) echo amd64 ;;
  *) exec '$real_dpkg' "\$@" ;;
esac
EOF_STUB

make_stub pkg-config <<'EOF_STUB'
grep -qx libyyjson-dev "$STATE/installed" || exit 1
case "$1" in --modversion) echo 0.12.0 ;; esac
EOF_STUB

make_stub apt-config <<'EOF_STUB'
# apt-config shell VAR KEY...: the two source locations only.
shift
while [ "$#" -ge 2 ]; do
  case "$2" in
    *sourcelist*) echo "$1='/etc/apt/sources.list'" ;;
    *sourceparts*) echo "$1='/etc/apt/sources.list.d/'" ;;
  esac
  shift 2
done
EOF_STUB

make_stub apt-cache <<'EOF_STUB'
# apt-cache show --no-all-versions PACKAGE
pkg=${*: -1}
[ -f "$STATE/fetched" ] && grep -qx "$pkg" "$STATE/archive" && { echo "Package: $pkg"; exit 0; }
echo "E: No packages found" >&2
exit 100
EOF_STUB

make_stub apt-get <<'EOF_STUB'
# The action, and the words after it that are not options (nor -o's values).
action=
names=()
skip=0
for arg in "$@"; do
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  case "$arg" in
    -o|-c) skip=1 ;;
    -*) ;;
    *) if [ -z "$action" ]; then action=$arg; else names+=("$arg"); fi ;;
  esac
done
# Logged as "apt-get ACTION NAMES [how it ran]", options left out.
echo "apt-get $action ${names[*]} [root=$( [ -n "${SUDO_USER:-}" ] || [ "$(cat "$STATE/uid")" = 0 ] && echo yes || echo no) frontend=${DEBIAN_FRONTEND:-} nowarnings=${DEBCONF_NOWARNINGS:-}]" |
  sed 's/  */ /g' >> "$STATE/calls"
case "$action" in
  indextargets)
    case "$*" in
      *--no-release-info*) printf 'bookworm\nbookworm-updates\n' ;;
      *) [ -f "$STATE/fetched" ] && printf 'MetaKey: main/binary-amd64/Packages\nCreated-By: Packages\n\n' ;;
    esac
    exit 0 ;;
esac
if [ -z "${SUDO_USER:-}" ] && [ "$(cat "$STATE/uid")" != 0 ]; then
  echo "E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)" >&2
  exit 100
fi
case "$action" in
  update)
    echo "Get:1 http://archive.invalid/debian bookworm InRelease [151 kB]"
    echo "Reading package lists..."
    touch "$STATE/fetched"
    rm -f "$STATE/stale"
    cp "$STATE/archive-after-update" "$STATE/archive" 2>/dev/null || true ;;
  install)
    echo "Reading package lists..."
    for arg in "${names[@]}"; do
      pkg=${arg##*/}; pkg=${pkg%%_*}
      if [ "$arg" = "$pkg" ] && { [ ! -f "$STATE/fetched" ] || ! grep -qx "$pkg" "$STATE/archive"; }; then
        echo "E: Unable to locate package $pkg" >&2
        exit 100
      fi
    done
    if [ -f "$STATE/stale" ]; then
      echo "Err:1 http://archive.invalid/debian bookworm/main amd64 cmake amd64 3.25.1-1"
      echo "  404  Not Found [IP: 127.0.0.1 80]"
      echo "E: Failed to fetch http://archive.invalid/debian/pool/main/c/cmake/cmake_3.25.1-1_amd64.deb  404  Not Found [IP: 127.0.0.1 80]" >&2
      echo "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?" >&2
      exit 100
    fi
    # What dpkg's debconf hooks print when nobody told them not to ask.
    if [ "${DEBIAN_FRONTEND:-}" != noninteractive ]; then
      echo "debconf: unable to initialize frontend: Dialog" >&2
      echo "debconf: (TERM is not set, so the dialog frontend is not usable.)" >&2
      echo "debconf: falling back to frontend: Readline" >&2
    fi
    [ "${DEBCONF_NOWARNINGS:-}" = yes ] || echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
    for arg in "${names[@]}"; do
      pkg=${arg##*/}; pkg=${pkg%%_*}
      echo "Setting up $pkg ..."
      echo "$pkg" >> "$STATE/installed"
    done ;;
esac
EOF_STUB

# The stub fetch-yyjson.sh: its messages and delivered files as the real one.
cat > "$work/scripts/fetch-yyjson.sh" <<EOF_STUB
#!/usr/bin/env bash
STATE=\$(cat '$work/current')
if [ -f "\$STATE/yyjson-refused" ]; then
  echo "fetch-yyjson: unstable at http://archive.invalid/debian has libyyjson0 0.13.0-1, and this project accepts only yyjson 0.12 (its JSON layout checks are written against it)." >&2
  echo "fetch-yyjson: Install yyjson 0.12 some other way (pkg-config must find it), and install-deps.sh skips this step." >&2
  exit 1
fi
echo "fetch-yyjson: reading the unstable index for \$1 from http://archive.invalid/debian/"
echo "fetch-yyjson: downloading libyyjson0 libyyjson-dev 0.12.0+ds-2 for \$1"
for p in libyyjson0 libyyjson-dev; do
  : > "\$2/\${p}_0.12.0+ds-2_\$1.deb"
  echo "\$2/\${p}_0.12.0+ds-2_\$1.deb"
done
EOF_STUB
chmod +x "$work/scripts/fetch-yyjson.sh"

test_pkgs="g++ cmake ninja-build pkg-config googletest libgtest-dev python3"

. "$here/verdict.sh"
# check NAME SETUP EXPECT_CODE OUTPUT_REGEX CALLS_REGEX [ARGS...]
# SETUP: words naming the machine: root|sudo-user, fetched, stale,
#   all-installed, archive-lacks-gtest (until an update), gtest-gone (for
#   good), yyjson-refused. OUTPUT_REGEX must match a line of the output;
#   CALLS_REGEX must match apt-get's calls joined on one line with " | ".
check() {
  local name=$1 setup=$2 want_code=$3 want_out=$4 want_calls=$5 code=0 out calls state
  shift 5
  state=$(mktemp -d "$work/state.XXXX")
  echo "$state" > "$work/current"
  : > "$state/calls"
  : > "$state/installed"
  echo 0 > "$state/uid"
  printf '%s\n' $test_pkgs > "$state/archive"
  for word in $setup; do
    case "$word" in
      root) ;;
      sudo-user) echo 1000 > "$state/uid"; touch "$state/has-sudo" ;;
      fetched) touch "$state/fetched" ;;
      stale) touch "$state/fetched" "$state/stale" ;;
      all-installed) printf '%s\n' $test_pkgs libyyjson0 libyyjson-dev > "$state/installed" ;;
      archive-lacks-gtest) cp "$state/archive" "$state/archive-after-update"
                           grep -vx -e googletest -e libgtest-dev "$state/archive-after-update" > "$state/archive" ;;
      gtest-gone) grep -vx -e googletest -e libgtest-dev "$state/archive" > "$state/archive.new"
                  mv "$state/archive.new" "$state/archive" ;;
      yyjson-refused) touch "$state/yyjson-refused" ;;
      *) echo "install-deps-test: unknown setup word $word" >&2; exit 2 ;;
    esac
  done
  # The caller's environment asks for nothing: the script must set it up.
  out=$(env -u DEBIAN_FRONTEND -u DEBCONF_NOWARNINGS PATH="$stubs:$PATH" \
          "$work/scripts/install-deps.sh" "$@" 2>&1) || code=$?
  calls=$( { grep -v '^apt-get indextargets' "$state/calls" || true; } | paste -sd'|' - | sed 's/|/ | /g')
  local problems=()
  [ "$code" = "$want_code" ] || problems+=("exit code $code, expected $want_code")
  grep -Eq -- "$want_out" <<< "$out" || problems+=("no line matches: $want_out")
  grep -Eq -- "$want_calls" <<< "$calls" || problems+=("apt-get calls do not match: $want_calls")
  # Every line is the script's own: no apt progress, no debconf.
  local noise
  noise=$(grep -Ev '^(install-deps|fetch-yyjson): ' <<< "$out" || true)
  [ -z "$noise" ] || problems+=("lines that are not the script's: $(head -n3 <<< "$noise" | paste -sd'|' -)")
  # apt ran as root, with the answers set, every time.
  if grep -v '^apt-get indextargets' "$state/calls" | grep -qv 'root=yes frontend=noninteractive nowarnings=yes'; then
    problems+=("an apt-get call without root or without the non-interactive settings")
  fi
  verdict "$name" "$state/calls" "calls: "
}

installs='apt-get install g\+\+ cmake ninja-build pkg-config googletest libgtest-dev python3 .*libyyjson0_0\.12\.0\+ds-2_amd64\.deb .*libyyjson-dev_0\.12\.0\+ds-2_amd64\.deb \['
check "a container as root, package lists never fetched: the index first, then the install" \
  "root" 0 'fetching the package index \(apt-get update\): it was never fetched' \
  "^apt-get update \[[^|]* \| $installs[^|]*\]$"
check "a sudo user, lists fetched: installed through sudo, no debconf lines" \
  "sudo-user fetched" 0 'yyjson 0\.12\.0 is ready' "^$installs[^|]*\]$"
check "a sudo user, package lists never fetched" \
  "sudo-user" 0 'installing g\+\+ cmake' "^apt-get update \[[^|]* \| $installs"
check "an index older than the archive: fetched anew once, then installed" \
  "root stale" 0 'it is older than the archive' "^$installs[^|]* \| apt-get update [^|]* \| $installs[^|]*\]$"
check "an index that lacks a package: fetched anew, then installed" \
  "root fetched archive-lacks-gtest" 0 "fetching the package index \(apt-get update\): it has no googletest, libgtest-dev" \
  "^apt-get update [^|]* \| $installs"
check "a package that is in no configured source: named, with the sources read" \
  "root fetched gtest-gone" 1 \
  "the package index has no googletest, libgtest-dev, after apt-get update read /etc/apt/sources.list and /etc/apt/sources.list.d/ \(suites: bookworm bookworm-updates\)" \
  '^apt-get update [^|]*\]$'
check "yyjson refused: nothing is installed" \
  "root fetched yyjson-refused" 1 'fetch-yyjson: .*accepts only yyjson 0\.12' '^$'
check "everything installed: no apt call" \
  "sudo-user fetched all-installed" 0 'everything for test is already installed' '^$'
check "group build only: its packages, no test tools" \
  "sudo-user fetched" 0 'installing g\+\+ cmake ninja-build pkg-config libyyjson0' \
  '^apt-get install g\+\+ cmake ninja-build pkg-config [^ ]*libyyjson0_[^|]*$' build

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
