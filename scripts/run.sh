#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (only the packages that are missing), builds the daemon and
# its two tools (engine-client, zvcontainer) in ./build, and starts the daemon on
# 127.0.0.1:5555. When nothing has changed it starts in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target engine engine-client zvcontainer
exec "$build_dir/src/bin/engine/engine" "$@"
