#!/usr/bin/env bash
# Builds the Debian package build-package/engine_<version>-<revision>_amd64.deb: a Release build
# of the three programs (engine, engine-client, zvcontainer) in ./build-package without the tests
# and benchmarks, their manual pages and the systemd user unit, packed by CPack's DEB generator,
# which has dpkg-shlibdeps work out the dependencies. Installs what that needs first.
#
#   scripts/package.sh [--build-dir DIR]
#
# --build-dir packs the programs of an existing build folder (of any build type) instead of
# making the Release build; CI packs the one its tests ran on. The version is the project's
# (CMakeLists.txt); the Debian revision is ENGINE_DEBIAN_REVISION in packaging/CMakeLists.txt,
# or the environment variable of that name for one package. The last line printed is the
# package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-package
# The Release build hardened as Debian builds its packages: checked buffer functions, the stack
# protector, and relocations read-only once the program is loaded.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DENGINE_BUILD_TESTS=OFF -DENGINE_BUILD_BENCH=OFF
           "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
           "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now")
case "${1:-}" in
  --build-dir)
    [ $# -eq 2 ] || { echo "usage: scripts/package.sh [--build-dir DIR]" >&2; exit 2; }
    build_dir=$2
    configure=()  # the folder keeps its own generator, build type and options
    ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--build-dir DIR]" >&2; exit 2 ;;
esac
scripts/setup.sh --package

# The package's files carry the time of the last commit (the changelog's date, the manual
# pages' month), so the same commit makes the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$epoch
fi
revision=(-UENGINE_DEBIAN_REVISION)  # back to the value in packaging/CMakeLists.txt
[ -z "${ENGINE_DEBIAN_REVISION:-}" ] || revision=(-DENGINE_DEBIAN_REVISION="$ENGINE_DEBIAN_REVISION")
cmake -S . -B "$build_dir" "${configure[@]}" -DCMAKE_INSTALL_PREFIX=/usr "${revision[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target package_files
(cd "$build_dir" && cpack -G DEB) | tee "$build_dir/cpack.log"
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$build_dir/cpack.log")
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "package.sh: cpack made no package" >&2
  exit 1
fi
echo "$deb"
