#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs: with no argument everything to build, run,
# test, benchmark and package; with --run only what building and running the daemon and its two
# tools need; with --package that and what making and checking the Debian package needs
# (scripts/package.sh, scripts/check_package.sh). Packages already installed are left alone, so a
# second run does not touch apt at all.
set -euo pipefail
run_packages=(
  # build
  cmake ninja-build g++ pkg-config ccache
  # libraries
  libboost-dev nlohmann-json3-dev libfmt-dev liblcms2-dev liblz4-dev libxxhash-dev libtiff-dev
  libpng-dev librav1e-dev libcli11-dev libsqlite3-dev
  # the README's first steps make their sample picture with ImageMagick
  imagemagick
)
test_packages=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets python3-pytest
  # independent encoders and decoders used by the tests
  lz4 libavif-bin dav1d liblcms2-utils libtiff-tools python3-pil
  # outside yardstick of the job benchmark (vips resize and icc_transform)
  libvips-tools
  # fuzzing
  afl++
  # reliability: a real browser for the handshake tests, valgrind for the soak test
  chromium valgrind
  # the end-to-end test groups each run in a network namespace of their own (ip link)
  iproute2
)
package_packages=(
  # the manual pages, the package's dependencies (dpkg-shlibdeps, which CPack finds binaries
  # for with file), its check (lintian) and reading its manual pages
  help2man dpkg-dev file lintian man-db
  # the package check runs the installed daemon in a network namespace of its own
  iproute2
)
packages=("${run_packages[@]}")
case "${1:-}" in
  --run) ;;
  --package) packages+=("${package_packages[@]}") ;;
  *) packages+=("${test_packages[@]}" "${package_packages[@]}") ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
