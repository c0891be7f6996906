#!/usr/bin/env bash
# Builds a Release tree with Debian's hardening flags and writes the binary package
# dist/dozorovudid_<version>_amd64.deb (CPack's DEB generator over the install rules, with
# the library dependencies found by dpkg-shlibdeps). Run scripts/deps.sh first.
#   scripts/package.sh [build directory]     default: build-package
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-package}"

# Debian's hardening: fortified sources, stack protector, full RELRO, immediate binding.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DDOZ_TESTS=OFF -DDOZ_BENCH=OFF "${LAUNCHER[@]}"
cmake --build "$BUILD" -j"$(nproc)"
rm -rf "$BUILD/cpack"
(cd "$BUILD" && cpack -G DEB -B "$PWD/cpack")

mkdir -p dist
DEB=$(find "$BUILD/cpack" -maxdepth 1 -name 'dozorovudid_*_amd64.deb' | head -n 1)
[ -n "$DEB" ] || { echo "package.sh: cpack wrote no package" >&2; exit 1; }
cp "$DEB" dist/
echo "dist/$(basename "$DEB")"
