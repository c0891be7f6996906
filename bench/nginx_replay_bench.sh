#!/usr/bin/env bash
# Whole-process nginx sources into a local nats-server, with the built dozorovudid:
#   replay  - replays a log of one logged time (so no line waits); reports wall seconds,
#             lines per second, CPU seconds per million lines, peak RSS, and how many
#             messages the server received;
#   follow  - follows an empty file while `cat` appends the same log as fast as it can;
#             reports the lines per second until the server has them all, and the sensor's
#             CPU seconds per million lines.
#   bash bench/nginx_replay_bench.sh [build-dir] [log] [format]
# Defaults: build, /tmp/doz-bench/nginx-combined.log (bash /work/shared/bench/gen-data.sh
# /tmp/doz-bench) with its format from /tmp/doz-bench/nginx-formats.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
LOG="${2:-/tmp/doz-bench/nginx-combined.log}"
FORMAT="${3:-$(awk -F'\t' -v f="$(basename "$LOG")" '$1 == f {print $2}' "$(dirname "$LOG")/nginx-formats.txt")}"
BIN="$BUILD/src/dozorovudid"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }

WORK="$(mktemp -d)"
NATS_PID=""
cleanup() { [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
# shellcheck source=../scripts/lib/nats.sh
. scripts/lib/nats.sh
nats_start --monitor "$WORK/nats.log"

LINES=$(wc -l < "$LOG")
/usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
  "$BIN" -nats-url "nats://127.0.0.1:$PORT" -nginx-replay "$LOG" -nginx-format "$FORMAT" \
  >"$WORK/out" 2>"$WORK/err"
read -r WALL USER SYS RSS_KB < "$WORK/time"
# Let the server account for the last messages.
sleep 0.5
IN_MSGS=$(curl -s "http://127.0.0.1:$MONITOR/varz" | python3 -c 'import json,sys; print(json.load(sys.stdin)["in_msgs"])')
python3 - "$LINES" "$WALL" "$USER" "$SYS" "$RSS_KB" "$IN_MSGS" <<'PY'
import sys
lines, wall, user, sys_, rss, got = int(sys.argv[1]), *map(float, sys.argv[2:6]), int(sys.argv[6])
print(f"replay: lines {lines}  wall {wall:.2f} s  {lines / wall:,.0f} lines/s  "
      f"CPU {(user + sys_) / (lines / 1e6):.2f} s per million lines (user {user:.2f}, sys {sys_:.2f})  "
      f"peak RSS {rss / 1024:.1f} MB  messages at the server {got}")
PY
if [ -s "$WORK/err" ]; then echo "--- replay log (first lines)"; head -3 "$WORK/err"; fi

in_msgs() {
  curl -s "http://127.0.0.1:$MONITOR/varz" | python3 -c 'import json,sys; print(json.load(sys.stdin)["in_msgs"])'
}
FOLLOWED="$WORK/followed.log"
: > "$FOLLOWED"
"$BIN" -nats-url "nats://127.0.0.1:$PORT" -nginx-log "$FOLLOWED" -nginx-format "$FORMAT" \
  >/dev/null 2>"$WORK/follow-err" &
SENSOR=$!
# The sensor starts at the end of the file: append the first line until a record arrives.
BASE=$(in_msgs)
for _ in $(seq 200); do
  head -1 "$LOG" >> "$FOLLOWED"
  sleep 0.05
  [ "$(in_msgs)" -gt "$BASE" ] && break
done
sleep 0.5
BASE=$(in_msgs)
CPU0=$(awk '{print $14 + $15}' /proc/$SENSOR/stat)
START=$(date +%s.%N)
cat "$LOG" >> "$FOLLOWED"
while [ "$(in_msgs)" -lt $((BASE + IN_MSGS)) ]; do sleep 0.02; done
END=$(date +%s.%N)
CPU1=$(awk '{print $14 + $15}' /proc/$SENSOR/stat)
kill "$SENSOR"
python3 - "$LINES" "$START" "$END" "$CPU0" "$CPU1" "$(getconf CLK_TCK)" <<'PY'
import sys
lines, start, end, c0, c1, tck = int(sys.argv[1]), *map(float, sys.argv[2:7])
wall = end - start
print(f"follow: lines {lines}  wall {wall:.2f} s  {lines / wall:,.0f} lines/s  "
      f"CPU {(c1 - c0) / tck / (lines / 1e6):.2f} s per million lines")
PY
