#!/usr/bin/env bash
# Soak test (not part of CI): one daemon of the AddressSanitizer build goes through 1000
# load-and-thumbnail cycles and 100 small processing jobs; at checkpoints a preloaded probe
# (tests/soak/heap_probe.cpp) reports the heap in use and runs a LeakSanitizer check. Fails on
# any leak, any sanitizer report, or heap growth beyond --max-growth-mib after warm-up.
# (valgrind 3.19 cannot run the AV1 encoder's vector code, hence LeakSanitizer.)
#
#   scripts/soak.sh [--cycles N] [--jobs N] [--width W] [--max-growth-mib M]
#
# Builds the daemon in $ASAN_BUILD_DIR (default build-asan); runs in a network namespace of
# its own, so another daemon may hold port 5555 meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DENGINE_SANITIZE=address,undefined -DENGINE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target engine
g++ -shared -fPIC -O1 -o "$dir/heap_probe.so" tests/soak/heap_probe.cpp -pthread
work=$(mktemp -d /tmp/engine-soak-XXXXXX)
# The sanitizer runtime has to come first among the preloaded libraries.
export SOAK_PRELOAD="$(g++ -print-file-name=libasan.so) $PWD/$dir/heap_probe.so"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ENGINE_BIN=$PWD/$dir/src/bin/engine/engine
echo "soak: working in $work"
unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 tests/soak/soak.py --workdir "$0" "$@"' \
  "$work" "$@"
