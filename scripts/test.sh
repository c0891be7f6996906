#!/usr/bin/env bash
# Sets everything up and passes the tests: installs the packages, builds, starts a local
# nats-server for the tests that need one, runs every test, builds the Debian package and
# checks it installed (scripts/package_test.sh, as root only: it installs and purges the
# package), checks the form of the tree (scripts/lint.sh: clang-format and clang-tidy), then
# builds once more with clang, AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test there too, and last fuzzes every fuzz target briefly (scripts/fuzz.sh).
#   scripts/test.sh            both builds, the lint and the fuzzing
#   scripts/test.sh --fast     the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

JOBS=$(nproc)
FAST=0
[ "${1:-}" = "--fast" ] && FAST=1

NATS_PID=""
cleanup() { [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true; }
trap cleanup EXIT

# One nats-server on a free loopback port, stopped by PID when the script ends.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$PORT" >/tmp/doz-test-nats.log 2>&1 &
NATS_PID=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.1
done
export DOZ_TEST_NATS_URL="nats://127.0.0.1:$PORT"

run_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -DDOZ_WERROR=ON "$@"
  cmake --build "$dir" -j"$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 600
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$FAST" = 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    bash scripts/package_test.sh build/tests/e2e/e2e_test
  else
    echo "package test skipped: it installs a package and needs root"
  fi
  # The form of the tree: clang-format, and clang-tidy's bugprone and performance checks.
  bash scripts/lint.sh
  # clang, so that its thread-safety analysis checks the annotated locks as well.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DDOZ_SANITIZE=ON -DDOZ_BENCH=OFF
  # Every fuzz target a short while under libFuzzer (12 targets: two minutes, and the build).
  FUZZ_SECONDS=10 bash scripts/fuzz.sh
fi
echo "all tests passed"
