# The flags the Debian package is built with, for scripts/package.sh and for the test tree
# of scripts/test.sh, so that the tests run the very program that gets packaged:
# Debian's hardening (fortified sources, stack protector, full RELRO, immediate binding),
# a Release build installed under /usr.
#   . scripts/lib/package_flags.sh; cmake ... "${PACKAGE_CMAKE_ARGS[@]}"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS
# The flags go in by name as well: the environment only seeds a new tree's cache.
PACKAGE_CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
  "-DCMAKE_C_FLAGS=$CFLAGS" "-DCMAKE_CXX_FLAGS=$CXXFLAGS"
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS")
if command -v ccache >/dev/null; then
  PACKAGE_CMAKE_ARGS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
