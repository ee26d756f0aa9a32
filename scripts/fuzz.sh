#!/usr/bin/env bash
# Builds the loader fuzz targets (tests/fuzz/*_loader_fuzz.cpp) with AFL++'s afl-g++-fast,
# optionally with the sanitizers, linked with AFL++'s libFuzzer driver, and
# runs AFL++ on each target in turn from its seed corpus. Only our code is instrumented:
# libtiff and libpng are the system's libraries.
#
#   [FUZZ_SANITIZE=1] scripts/fuzz.sh [seconds per target] [tiff|png ...]
#                                             (default: 600 s, both targets)
#
# Findings land in $FUZZ_BUILD_DIR (default build-fuzz)/out/<target>/default/{crashes,hangs};
# each crash is also minimised with afl-tmin into build-fuzz/findings/<target>/. Inputs worth
# keeping go to tests/data/loaders/regressions/ with their expected outcome in expected.txt,
# where the primitive tests replay them in the normal build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tiff png)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

# FUZZ_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer: every memory
# fault shows, at a fraction of the speed (each fork copies ASan's shadow mappings).
export AFL_QUIET=1
if [ "${FUZZ_SANITIZE:-0}" = 1 ]; then
  export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
  build=$build-sanitize
fi
mkdir -p "$build/obj" "$build/out"
# afl-g++-fast is AFL++'s GCC plugin; it refuses to load into a GCC whose build differs from
# the one it was made for (Debian 12's GCC security update did that). AFL++'s assembler-level
# instrumentation (afl-g++) then stands in: the same edge coverage, made by afl-as. Its
# runtime has no persistent mode, so the targets get a plain main (tests/fuzz/file_driver.cpp)
# in place of libAFLDriver.a and run once per fork.
compiler=afl-g++-fast
driver=/usr/lib/afl/libAFLDriver.a
probe=$(mktemp --suffix=.cpp)
echo 'int main() { return 0; }' >"$probe"
if ! "$compiler" -c "$probe" -o "$probe.o" >/dev/null 2>&1; then
  echo "afl-g++-fast does not work with this GCC; using afl-g++ and tests/fuzz/file_driver.cpp"
  compiler=afl-g++
  driver=$root/tests/fuzz/file_driver.cpp
fi
rm -f "$probe" "$probe.o"
flags=(-std=c++23 -O2 -g -ffp-contract=off -fno-omit-frame-pointer -I"$root/src" -I"$root/tests/fuzz")
objects=()
for source in "$root"/src/primitive/loaders/*.cpp "$root/src/primitive/image_buffer.cpp" \
              "$root/src/lib/base/error.cpp"; do
  object=$build/obj/$(basename "${source%.cpp}").o
  if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || \
     [ -n "$(find "$root/src" -name '*.hpp' -newer "$object" -print -quit)" ]; then
    echo "compiling $(basename "$source")"
    "$compiler" "${flags[@]}" -c "$source" -o "$object"
  fi
  objects+=("$object")
done

for target in "${targets[@]}"; do
  binary=$build/${target}_loader_fuzz
  echo "linking $binary"
  "$compiler" "${flags[@]}" "$root/tests/fuzz/${target}_loader_fuzz.cpp" "${objects[@]}" \
    "$driver" -ltiff -lpng -lfmt -o "$binary"
done

# Sanitizer reports must end the process with a signal AFL++ counts as a crash.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
for target in "${targets[@]}"; do
  binary=$build/${target}_loader_fuzz
  out=$build/out/$target
  input=$root/tests/fuzz/corpus/$target
  # A second run resumes the first one's queue.
  [ -d "$out/default/queue" ] && input=-
  echo "fuzzing $target for ${seconds}s"
  afl-fuzz -i "$input" -o "$out" -x "$root/tests/fuzz/$target.dict" -m none -t 2000 \
    -V "$seconds" -- "$binary" @@ >"$build/$target.log" 2>&1 || {
      echo "afl-fuzz failed; see $build/$target.log"; tail -20 "$build/$target.log"; exit 1; }
  stats=$out/default/fuzzer_stats
  echo "$target: $(grep -E '^(execs_done|corpus_count|saved_crashes|saved_hangs|bitmap_cvg)' \
    "$stats" | tr -s ' ' | tr '\n' ' ')"
  mkdir -p "$build/findings/$target"
  for crash in "$out"/default/crashes/id:*; do
    [ -e "$crash" ] || continue
    minimised=$build/findings/$target/$(basename "$crash" | cut -d, -f1 | tr ':' '-')
    [ -e "$minimised" ] || afl-tmin -m none -t 2000 -i "$crash" -o "$minimised" -- "$binary" @@ \
      >/dev/null 2>&1 || cp "$crash" "$minimised"
    echo "  crash: $minimised"
  done
done
