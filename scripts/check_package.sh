#!/usr/bin/env bash
# Checks the Debian package as a user meets it (CI runs it after scripts/test.sh): packs the
# programs of a build folder (scripts/package.sh --build-dir), has lintian check the package
# (no errors), installs it with apt-get, checks the installed user unit with systemd-analyze,
# runs /usr/bin/engine in a network namespace of its own with the environment the unit sets,
# drives a small job with /usr/bin/engine-client, verifies its container with
# /usr/bin/zvcontainer, reads `man engine-client`, and removes the package again. Refuses to
# start where the package is already installed, so that nobody's copy is removed.
#
#   scripts/check_package.sh [BUILD_DIR]           (default: build, which scripts/test.sh made)
#
# Needs root or sudo (apt-get, the network namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if dpkg-query -W -f='${Status}' engine 2>/dev/null | grep -q ' installed$'; then
  echo "check_package.sh: the engine package is already installed here; remove it first" >&2
  exit 1
fi

deb=$(scripts/package.sh --build-dir "$build_dir" | tail -1)
deb=$(realpath "$deb")
echo "== lintian $deb"
lintian --fail-on error "$deb"

work=$(mktemp -d /tmp/engine-package-check-XXXXXX)
installed=0
finish() {
  status=$?
  [ $installed -eq 0 ] || "${sudo_cmd[@]}" apt-get remove -y --purge engine >/dev/null
  rm -rf "$work"
  exit $status
}
trap finish EXIT
echo "== apt-get install $deb"
installed=1
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$deb"
for program in engine engine-client zvcontainer; do
  [ "$(command -v $program)" = /usr/bin/$program ] || {
    echo "check_package.sh: $program is not /usr/bin/$program" >&2; exit 1; }
done

unit=/usr/lib/systemd/user/engine.service
echo "== systemd-analyze verify --user $unit"
# systemd-analyze only warns about keys it cannot read, so any output fails the check. A user
# manager needs a runtime directory, which a CI machine need not have.
mkdir -m 700 "$work/runtime"
verify=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify --user "$unit" 2>&1) || true
if [ -n "$verify" ]; then
  echo "$verify" >&2
  echo "check_package.sh: systemd-analyze found faults in $unit" >&2
  exit 1
fi

echo "== the installed daemon, run as the unit runs it, with a small job"
convert -size 300x200 gradient:red-blue "$work/sample.png"
mkdir "$work/home" "$work/tmp"
# The unit's Environment= lines (one setting each), as the user manager would set them.
mapfile -t unit_environment < <(sed -n 's/^Environment=//p' "$unit")
# The script runs in the namespace, with the work folder as $1.
# shellcheck disable=SC2016
"${sudo_cmd[@]}" env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" \
  "${unit_environment[@]}" \
  unshare -n sh -euc '
    ip link set lo up
    /usr/bin/engine 2>"$1/engine.log" &
    daemon=$!
    tries=0
    until /usr/bin/engine-client version >/dev/null 2>&1; do
      tries=$((tries + 1))
      [ $tries -lt 100 ] || { echo "the daemon did not answer" >&2; kill $daemon; exit 1; }
      sleep 0.1
    done
    /usr/bin/engine-client process "$1/sample.png" "$1/sample.zvc" --passes 2
    /usr/bin/zvcontainer verify "$1/sample.zvc"
    /usr/bin/engine-client history --limit 1 | grep " completed "
    kill -TERM $daemon
    wait $daemon' sh "$work"
cat "$work/engine.log"
[ -f "$work/home/.local/state/engine/history.sqlite3" ] || {
  echo "check_package.sh: no job history in ~/.local/state/engine" >&2; exit 1; }

echo "== man engine-client"
for program in engine engine-client zvcontainer; do
  man -w "$program" | grep -qx "/usr/share/man/man1/$program.1.gz"
done
MANPAGER=cat MANWIDTH=80 man engine-client 2>/dev/null >"$work/man.txt"
head -20 "$work/man.txt"
grep -q -- '--passes' "$work/man.txt"  # the processing options, from engine-client --help
echo "== package checked; removing it"
