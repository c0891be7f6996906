#!/usr/bin/env bash
# The main job, end to end: replays the bundled nginx access log (written by a real nginx, see
# tests/fixtures/demo/README.md) into a local nats-server with its original spacing in time,
# and shows every record arriving, as dozorovudid-tap prints it (one JSON line per record).
#   bash scripts/demo.sh        (DOZ_BUILD_DIR=dir builds and runs in another directory)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

BUILD="${DOZ_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target dozorovudid dozorovudid-tap

LOG=tests/fixtures/demo/access.log
FORMAT="$(cat tests/fixtures/demo/format.txt)"
COUNT=$(grep -c '' "$LOG")
WORK="$(mktemp -d)"
NATS_PID=""
TAP_PID=""
cleanup() {
  [ -n "$TAP_PID" ] && kill "$TAP_PID" 2>/dev/null || true
  [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=lib/nats.sh
. scripts/lib/nats.sh
nats_start --monitor "$WORK/nats.log"

echo "== nats-server on $URL; the tap waits for $COUNT records"
"$BUILD"/tools/tap/dozorovudid-tap -nats-url "$URL" -count "$COUNT" -timeout 60s &
TAP_PID=$!
# The replay starts once the tap's subscription is registered at the server.
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$MONITOR/subsz" | grep -q '"num_subscriptions": *[1-9]' && break
  sleep 0.1
done

echo "== dozorovudid -nats-url $URL -nginx-replay $LOG -nginx-format '$FORMAT'"
START=$(date +%s.%N)
"$BUILD"/src/dozorovudid -nats-url "$URL" -nginx-replay "$LOG" -nginx-format "$FORMAT"
END=$(date +%s.%N)

status=0
wait "$TAP_PID" || status=$?
TAP_PID=""
echo "== replayed $COUNT lines in $(python3 -c "print(f'{$END - $START:.1f}')") s (the log spans 8 s);" \
  "the tap $( [ "$status" -eq 0 ] && echo "received all $COUNT records" || echo "did NOT receive all records (status $status)")"
exit "$status"
