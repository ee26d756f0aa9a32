#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run, test and benchmark.
set -euo pipefail
packages=(
  # build
  cmake ninja-build g++ pkg-config
  # libraries
  libboost-dev nlohmann-json3-dev libfmt-dev liblcms2-dev liblz4-dev libtiff-dev libpng-dev
  librav1e-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets python3-pytest
  # independent encoders and decoders used by the tests
  lz4 libavif-bin dav1d liblcms2-utils imagemagick libtiff-tools python3-pil
  # outside yardstick of the job benchmark (vips resize and icc_transform)
  libvips-tools
  # fuzzing
  afl++
  # reliability: a real browser for the handshake tests, valgrind for the soak test
  chromium valgrind
)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
