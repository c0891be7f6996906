#!/usr/bin/env bash
# Checks the form of the tree: clang-format (.clang-format) over every C++ file git tracks,
# then clang-tidy (.clang-tidy) over every source file of src/. Any finding fails the run.
#   scripts/lint.sh            both
#   scripts/lint.sh --format   clang-format only
#   scripts/lint.sh --tidy     clang-tidy only
# clang-tidy reads the compile commands of a build directory of its own (build-lint, or
# $DOZ_LINT_BUILD), configured here without tests and benchmarks; only the generated schema
# headers are built in it.
set -euo pipefail
cd "$(dirname "$0")/.."

MODE="${1:-all}"
case "$MODE" in
  all | --format | --tidy) ;;
  *) echo "usage: $0 [--format | --tidy]" >&2; exit 2 ;;
esac
JOBS=$(nproc)

if [ "$MODE" != --tidy ]; then
  git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
  echo "clang-format: clean"
fi

if [ "$MODE" != --format ]; then
  BUILD="${DOZ_LINT_BUILD:-build-lint}"
  cmake -S . -B "$BUILD" -DDOZ_TESTS=OFF -DDOZ_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j"$JOBS" --target doz_proto_request doz_proto_vex >/dev/null
  # clang-tidy counts the warnings it suppressed in system headers; only findings are shown.
  status=0
  git ls-files -z 'src/*.cc' | xargs -0 -P"$JOBS" -n4 clang-tidy -p "$BUILD" --quiet 2>&1 |
    { grep -v -E '^[0-9]+ warnings? generated\.$' || true; } || status=$?
  if [ "$status" != 0 ]; then
    echo "clang-tidy: findings above" >&2
    exit 1
  fi
  echo "clang-tidy: clean"
fi
