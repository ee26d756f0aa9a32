#!/usr/bin/env bash
# Builds the fuzz targets in tests/fuzz with AFL++'s afl-g++-fast, optionally with the
# sanitizers, linked with AFL++'s libFuzzer driver, and runs AFL++ on each target in turn from
# its seed corpus (tests/fuzz/corpus/<target>) with its dictionary (tests/fuzz/<target>.dict).
# Only our code is instrumented: libtiff and libpng are the system's libraries. Targets:
#   tiff, png  the loaders (tests/fuzz/<target>_loader_fuzz.cpp)
#   rpc        JSON-RPC dispatch with the method handlers and parameter decoding, whole
#              message texts in, replies out (tests/fuzz/rpc_dispatch_fuzz.cpp)
#   container  the container inspector's reader, verify and preview
#              (tests/fuzz/container_reader_fuzz.cpp)
#   http       a connection's first request as raw bytes: the request parser with the server's
#              limits, the console's plain answers, the Host and Origin checks and the WebSocket
#              handshake (tests/fuzz/http_request_fuzz.cpp)
#
#   [FUZZ_SANITIZE=1] scripts/fuzz.sh [seconds per target] [tiff|png|rpc|container|http ...]
#                                             (default: 600 s, every target)
#
# Findings land in $FUZZ_BUILD_DIR (default build-fuzz)/out/<target>/default/{crashes,hangs};
# each crash is also minimised with afl-tmin into build-fuzz/findings/<target>/. Inputs worth
# keeping go to tests/data/loaders/regressions/ with their expected outcome in expected.txt
# (loaders), to tests/data/rpc/regressions/ (rpc), tests/data/http/regressions/ (http) or to
# tests/data/zvcontainer/regressions/ (container), where the unit tests replay them in the normal build, together with the seed
# corpora.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tiff png rpc container http)
for target in "${targets[@]}"; do
  case $target in tiff|png|rpc|container|http) ;; *) echo "unknown fuzz target: $target" >&2; exit 2 ;; esac
done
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
# Function sections let the linker drop what a target never calls (the container target takes
# read_source's geometry functions without the sampler behind its operation).
flags=(-std=c++23 -O2 -g -ffp-contract=off -fno-omit-frame-pointer -ffunction-sections
       -fdata-sections -I"$root/src" -I"$root/libs" -I"$root/tools" -I"$root/tests/fuzz")
# The request rules' constants (rules/request_rules_table.hpp), which CMake's build generates
# from src/rules/request_rules.json; the loaders and the container reader include them.
mkdir -p "$build/generated/rules"
cmake -DINPUT="$root/src/rules/request_rules.json" \
      -DOUTPUT="$build/generated/rules/request_rules_table.hpp" \
      -P "$root/src/rules/generate_rules.cmake"
flags+=(-I"$build/generated")
# The console's files as the headers the server's build makes of them (src/bin/engine's
# CMakeLists.txt: console_<stem>_<ext>.hpp declaring kConsole<Stem><Ext>, the stem in CamelCase),
# and the request rules' module; the http target's console answers include them.
camel() { local out="" word; for word in ${1//_/ }; do out+="${word^}"; done; echo "$out"; }
mkdir -p "$build/generated/bin/engine"
for file in "$root"/src/bin/engine/console/*.{html,css,js}; do
  name=$(basename "$file"); stem=${name%.*}; ext=${name##*.}
  cmake -DINPUT="$file" -DOUTPUT="$build/generated/bin/engine/console_${stem}_${ext}.hpp" \
        -DNAME="kConsole$(camel "$stem")$(camel "$ext")" -DNAMESPACE=engine::server \
        -P "$root/cmake/embed_text.cmake"
done
cmake -DINPUT="$root/src/rules/request_rules.js" \
      -DOUTPUT="$build/generated/rules/request_rules_js.hpp" -DNAME=kRequestRulesJs \
      -DNAMESPACE=engine::rules "-DINSERT_MARKER=/* request_rules.json */ null" \
      -DINSERT_FILE="$root/src/rules/request_rules.json" -P "$root/cmake/embed_text.cmake"
# The version the build hands to engine_base's users, from the one place that states it.
version=$(sed -n 's/^project(engine VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
flags+=("-DENGINE_VERSION=\"$version\"")
# What each target compiles besides its own source, and what it links.
sources_of() {
  case $1 in
    tiff|png) echo "$root"/src/primitive/loaders/*.cpp "$root/src/primitive/image_buffer.cpp" \
                   "$root/src/primitive/physical_memory.cpp" "$root/src/lib/base/error.cpp" ;;
    rpc) echo "$root"/src/bin/engine/{json_rpc,rpc_handler,params_decoder,subscriber_registry}.cpp \
              "$root"/src/lib/base/{error,log}.cpp "$root"/src/lib/job_queue.cpp ;;
    http) echo "$root"/src/bin/engine/{handshake_decision,origin_policy,console_page}.cpp ;;
    container) echo "$root"/tools/zvcontainer/{byte_source,container,head_images,job_geometry}.cpp \
                    "$root"/tools/zvcontainer/{lz4_frame,metadata_reader,preview,read_error}.cpp \
                    "$root"/tools/zvcontainer/{soft_proof,verify}.cpp \
                    "$root"/src/velmora/blueprint.cpp \
                    "$root"/src/velmora/operations/read_source.cpp "$root/src/lib/base/error.cpp" ;;
  esac
}
libraries_of() {
  case $1 in tiff|png) echo -ltiff -lpng -lfmt ;; rpc|http) echo -lfmt -pthread ;;
    container) echo -llz4 -lpng -llcms2 -lfmt -Wl,--gc-sections ;; esac
}
fuzz_source_of() {
  case $1 in tiff|png) echo "$root/tests/fuzz/${1}_loader_fuzz.cpp" ;;
    rpc) echo "$root/tests/fuzz/rpc_dispatch_fuzz.cpp" ;;
    http) echo "$root/tests/fuzz/http_request_fuzz.cpp" ;;
    container) echo "$root/tests/fuzz/container_reader_fuzz.cpp" ;; esac
}
binary_of() { echo "$build/$(basename "$(fuzz_source_of "$1")" .cpp)"; }

for target in "${targets[@]}"; do
  objects=()
  for source in $(sources_of "$target"); do
    object=$build/obj/$(basename "${source%.cpp}").o
    if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || \
       [ -n "$(find "$root/src" "$root/tools" -name '*.hpp' -newer "$object" -print -quit)" ]; then
      echo "compiling $(basename "$source")"
      "$compiler" "${flags[@]}" -c "$source" -o "$object"
    fi
    objects+=("$object")
  done
  binary=$(binary_of "$target")
  echo "linking $binary"
  # shellcheck disable=SC2046
  "$compiler" "${flags[@]}" "$(fuzz_source_of "$target")" "${objects[@]}" "$driver" \
    $(libraries_of "$target") -o "$binary"
done

# Sanitizer reports must end the process with a signal AFL++ counts as a crash.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
for target in "${targets[@]}"; do
  binary=$(binary_of "$target")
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
