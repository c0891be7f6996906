#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (DOZ_FUZZ) and runs each for a fixed time
# over a copy of its corpus (tests/fixtures/fuzz/<target without _fuzz>), so the checked-in
# corpus is never written to. A crash, leak or sanitizer finding fails the run; libFuzzer's
# reproducer is left in the work directory, named in the output.
#   scripts/fuzz.sh              every target, 20 seconds each
#   FUZZ_SECONDS=60 scripts/fuzz.sh ajp13_parse_fuzz
# The build lives in build-fuzz (or $DOZ_FUZZ_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${FUZZ_SECONDS:-20}"
BUILD="${DOZ_FUZZ_BUILD:-build-fuzz}"
CORPORA=tests/fixtures/fuzz
JOBS=$(nproc)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$CORPORA"/*/; do targets+=("$(basename "$dir")_fuzz"); done
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDOZ_FUZZ=ON -DDOZ_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]/%/_libfuzzer}"

work=$(mktemp -d "${TMPDIR:-/tmp}/doz-fuzz.XXXXXX")
echo "fuzzing in $work"
for target in "${targets[@]}"; do
  corpus="$CORPORA/${target%_fuzz}"
  [ -d "$corpus" ] || { echo "no corpus $corpus for $target" >&2; exit 1; }
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp -R "$corpus/." "$work/$target/corpus/"
  binary=$(find "$BUILD" -type f -name "${target}_libfuzzer" -perm -u+x | head -n1)
  echo "== $target: ${SECONDS_EACH}s over $(find "$corpus" -type f | wc -l) seeds"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$binary" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" \
      >"$work/$target/log" 2>&1 || {
    tail -n 60 "$work/$target/log" >&2
    echo "$target failed; reproducer in $work/$target/artifacts/" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$work/$target/log" || true
done
rm -rf "$work"
echo "fuzzing passed"
