#!/usr/bin/env bash
# Builds a Release tree with Debian's hardening flags (scripts/lib/package_flags.sh) and
# writes the binary package dist/dozorovudid_<version>_amd64.deb (CPack's DEB generator over
# the install rules, with the library dependencies found by dpkg-shlibdeps). Run
# scripts/deps.sh first.
#   scripts/package.sh [build directory]     default: build-package
# A new directory is configured for the package alone (no tests, no benchmarks). A directory
# configured already with the package's flags, as scripts/test.sh configures its test tree,
# is brought up to date and packaged as it is: the package holds the programs the tests ran.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-package}"
# shellcheck source=lib/package_flags.sh
. scripts/lib/package_flags.sh

cached() {  # cached NAME: the value of NAME in the tree's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"
}
if [ -f "$BUILD/CMakeCache.txt" ]; then
  if [ "$(cached CMAKE_BUILD_TYPE)" != Release ] || [ "$(cached CMAKE_INSTALL_PREFIX)" != /usr ] ||
     [ "$(cached CMAKE_CXX_FLAGS)" != "$CXXFLAGS" ] ||
     [ "$(cached CMAKE_EXE_LINKER_FLAGS)" != "$LDFLAGS" ]; then
    echo "package.sh: $BUILD was configured without the package's flags; name a new directory" >&2
    exit 1
  fi
else
  cmake -S . -B "$BUILD" "${PACKAGE_CMAKE_ARGS[@]}" -DDOZ_TESTS=OFF -DDOZ_BENCH=OFF
fi
cmake --build "$BUILD" -j"$(nproc)"
rm -rf "$BUILD/cpack"
(cd "$BUILD" && cpack -G DEB -B "$PWD/cpack")

mkdir -p dist
DEB=$(find "$BUILD/cpack" -maxdepth 1 -name 'dozorovudid_*_amd64.deb' | head -n 1)
[ -n "$DEB" ] || { echo "package.sh: cpack wrote no package" >&2; exit 1; }
cp "$DEB" dist/
echo "dist/$(basename "$DEB")"
