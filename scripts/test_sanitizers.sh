#!/usr/bin/env bash
# The tests under g++'s sanitizers, as CI runs them after scripts/test.sh:
#   asan  AddressSanitizer with UndefinedBehaviorSanitizer: every unit test (they replay the
#         fuzz corpora and the kept fuzz findings) and every end-to-end test
#   tsan  ThreadSanitizer: the concurrency tests (channels and the job queue, thread pool and
#         pipeline, samplers and the shared colour transform, the thumbnail frame in bands of
#         rows, stopped thumbnail encodes of colour and alpha) and the end-to-end tests of the
#         server, the load test, whole jobs through the processing manager and stopping them
#         (in two groups side by side, each in a network namespace of its own where allowed,
#         with the unit tests beside them)
# Each suite builds only what it runs, without the benchmarks, at -O1 with line tables (under
# AddressSanitizer the test code and the code without per-pixel work at -O0), in
# $ASAN_BUILD_DIR (default build-asan) or $TSAN_BUILD_DIR (default build-tsan). Any sanitizer
# report fails the run: the tests stop at the first one, and the end-to-end tests fail when
# the daemon's log holds one. --build-only builds what the suites run and stops there (.ci/run
# builds a suite's tree that way while other tests run; the suite's own run then finds its tree
# up to date).
#
#   scripts/test_sanitizers.sh [--build-only] [asan] [tsan]   (default: both; scripts/setup.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(asan tsan)
jobs=$(nproc)

build() {  # build <dir> <sanitizers> <targets...>
  local dir=$1 sanitize=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DENGINE_SANITIZE="$sanitize" -DENGINE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$@"
}

elapsed() { echo "$(( $(date +%s) - $1 )) s"; }

# e2e_start <build dir> <group of test files>...: starts the end-to-end groups at once, each in a
# network namespace of its own (every daemon listens on port 5555), where this user may make one;
# otherwise runs them one after the other before it returns. e2e_finish waits for the groups,
# shows each group's output and fails when any group failed.
e2e_pids=()
e2e_logs=()
e2e_failed=0
e2e_start() {
  local dir=$1 isolate=() i
  shift
  if unshare -n ip link set lo up 2>/dev/null; then
    isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
  fi
  for i in $(seq 1 $#); do
    local files=${!i} log
    log=$(mktemp)
    e2e_logs+=("$log")
    # shellcheck disable=SC2086  # the group's files are words
    ENGINE_BIN=$dir/src/bin/engine/engine ENGINE_BUILD_DIR=$dir "${isolate[@]}" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider $files >"$log" 2>&1 &
    e2e_pids+=($!)
    if [ ${#isolate[@]} -eq 0 ]; then
      wait "${e2e_pids[-1]}" || e2e_failed=1
      unset 'e2e_pids[-1]'
    fi
  done
}
e2e_finish() {
  local pid log
  for pid in "${e2e_pids[@]}"; do
    wait "$pid" || e2e_failed=1
  done
  for log in "${e2e_logs[@]}"; do
    cat "$log"
    rm -f "$log"
  done
  e2e_pids=()
  e2e_logs=()
  return $e2e_failed
}

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for suite in "${suites[@]}"; do
  started=$(date +%s)
  case $suite in
    asan)
      dir=${ASAN_BUILD_DIR:-build-asan}
      build "$dir" address,undefined all
      echo "== asan: built in $(elapsed "$started")"
      [ $build_only -eq 0 ] || continue
      ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1 \
        ctest --test-dir "$dir" --output-on-failure -j"$jobs"
      ;;
    tsan)
      dir=${TSAN_BUILD_DIR:-build-tsan}
      build "$dir" thread engine base_tests primitive_tests tintra3_tests velmora_tests
      echo "== tsan: built in $(elapsed "$started")"
      [ $build_only -eq 0 ] || continue
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
      # The end-to-end groups mostly wait on their daemons, so the unit tests run beside them in
      # two streams (the pipeline's tests in two shards), niced so that the daemons keep the
      # processors they ask for.
      e2e_start "$dir" "tests/e2e/test_server.py tests/e2e/test_processing.py" \
        "tests/e2e/test_load.py tests/e2e/test_cancel.py"
      first_log=$(mktemp)
      GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 nice -n 10 "$dir/tests/velmora_tests" \
        >"$first_log" 2>&1 &
      first_stream=$!
      units=0
      { nice -n 10 "$dir/tests/base_tests" &&
        nice -n 10 "$dir/tests/primitive_tests" \
          --gtest_filter='MakeThumbnailStop*:MakeThumbnailEncoderProcess*:ThumbnailBands*:RowBands*' &&
        nice -n 10 "$dir/tests/tintra3_tests" \
          --gtest_filter='SamplerTest.*:BatchSampler*:PrintTransformTest.*' &&
        GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 nice -n 10 "$dir/tests/velmora_tests"; } || units=1
      wait "$first_stream" || units=1
      cat "$first_log"
      rm -f "$first_log"
      e2e_finish
      [ $units -eq 0 ]
      ;;
    *)
      echo "unknown suite: $suite (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "== $suite: done in $(elapsed "$started")"
done
