#!/usr/bin/env bash
# Sets everything up and passes the tests: installs the packages, builds with the Debian
# package's flags (scripts/lib/package_flags.sh), starts a local nats-server for the tests
# that need one, runs every test, makes the Debian package from that same build and checks
# it installed (scripts/package_test.sh, as root only: it installs and purges the package),
# checks the form of the tree (scripts/lint.sh: clang-format and clang-tidy), then
# builds once more with clang, AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test there too but the end-to-end runs of tests/e2e, and last fuzzes every fuzz target
# briefly (scripts/fuzz.sh).
#   scripts/test.sh            both builds, the lint and the fuzzing
#   scripts/test.sh --fast     the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

JOBS=$(nproc)
FAST=0
[ "${1:-}" = "--fast" ] && FAST=1

# One nats-server on a free loopback port, stopped by PID when the script ends.
# shellcheck source=lib/nats.sh
. scripts/lib/nats.sh
trap nats_stop EXIT
nats_start /tmp/doz-test-nats.log
export DOZ_TEST_NATS_URL="$URL"

# The tests of a build run by one program (a file name), as a ctest regular expression that
# matches their names and nothing else; empty when there are none.
tests_of() {  # tests_of BUILD PROGRAM
  ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, os, re, sys
names = [t["name"] for t in json.load(sys.stdin)["tests"]
         if t.get("command") and os.path.basename(t["command"][0]) == sys.argv[1]]
print("^(" + "|".join(re.escape(n) for n in names) + ")$" if names else "")' "$2"
}

build_tree() {  # build_tree DIR CMAKE-OPTION...
  local dir="$1"; shift
  cmake -S . -B "$dir" -DDOZ_WERROR=ON "$@"
  cmake --build "$dir" -j"$JOBS"
}
run_tests() {  # run_tests DIR CTEST-OPTION...
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 600 "$@"
}

# The plain build is the package's build (Release, Debian's hardening flags): the tests run
# the programs that get packaged, and the package is not compiled a second time.
(
  # shellcheck source=lib/package_flags.sh
  . scripts/lib/package_flags.sh
  build_tree build "${PACKAGE_CMAKE_ARGS[@]}"
)
run_tests build
if [ "$FAST" = 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    bash scripts/package_test.sh build
  else
    echo "package test skipped: it installs a package and needs root"
  fi
  # The form of the tree: clang-format, and clang-tidy's checks (.clang-tidy).
  bash scripts/lint.sh
  # clang, so that its thread-safety analysis checks the annotated locks as well. The
  # end-to-end runs (the e2e_test program: real processes, real peers, long waits) ran in the
  # plain build; every other test runs here again, with LeakSanitizer on (no test leaks).
  build_tree build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DDOZ_SANITIZE=ON -DDOZ_BENCH=OFF
  E2E_TESTS=$(tests_of build-sanitize e2e_test)
  EXCLUDE=()
  [ -n "$E2E_TESTS" ] && EXCLUDE=(-E "$E2E_TESTS")
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests build-sanitize "${EXCLUDE[@]}"
  # Every fuzz target a short while under libFuzzer (12 targets: two minutes, and the build).
  FUZZ_SECONDS=10 bash scripts/fuzz.sh
fi
echo "all tests passed"
