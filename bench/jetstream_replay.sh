#!/usr/bin/env bash
# Acknowledged delivery, whole process: nginx replay of a log into a one-node JetStream stream
# (file storage), against a floor measured in the same run and on the same server: nats.c's
# asynchronous JetStream publish of the same lines with the same window of 4096
# unacknowledged messages, nothing else (build/bench/jetstream_floor). The default mode (plain
# NATS publish, no stream) is measured beside them. Every stream is deleted and made anew
# before each run, so repeated runs are not de-duplicated against each other.
#   bash bench/jetstream_replay.sh [build-dir] [log] [format] [runs]
# Defaults: build, /tmp/doz-bench/nginx-combined.log (bash /work/shared/bench/gen-data.sh
# /tmp/doz-bench) with its format from /tmp/doz-bench/nginx-formats.txt, 3 runs.
# Reports lines per second of each and the ratio of the sensor to the floor (target >= 0.7),
# per run and as the median of the runs; the stream's message count is checked every time
# (every line but those the sensor drops as unreadable).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
LOG="${2:-/tmp/doz-bench/nginx-combined.log}"
FORMAT="${3:-$(awk -F'\t' -v f="$(basename "$LOG")" '$1 == f {print $2}' "$(dirname "$LOG")/nginx-formats.txt")}"
RUNS="${4:-3}"
BIN="$BUILD/src/dozorovudid"
FLOOR="$BUILD/bench/jetstream_floor"
[ -x "$BIN" ] && [ -x "$FLOOR" ] || { echo "build $BIN and $FLOOR first" >&2; exit 1; }

WORK="$(mktemp -d)"
NATS_PID=""
cleanup() { [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
# shellcheck source=../scripts/lib/nats.sh
. scripts/lib/nats.sh
nats_start "$WORK/nats.log" -js -sd "$WORK/js"
LINES=$(wc -l < "$LOG")

wall_of() {  # command... -> wall seconds on stdout; fails when the command fails
  /usr/bin/time -f '%e %U %S' -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || {
    echo "failed: $*" >&2; head -5 "$WORK/err" >&2; return 1; }
  cut -d' ' -f1 < "$WORK/time"
}

echo "log: $LOG ($LINES lines); server: one node, file storage; window 4096"
: > "$WORK/results"
for run in $(seq "$RUNS"); do
  # Floor: the program recreates its stream itself, then publishes and times itself.
  read -r F_LINES F_WALL F_ACKED F_FAILED < <("$FLOOR" "$URL" FLOOR floor.requests "$LOG")
  [ "$F_ACKED" = "$LINES" ] || { echo "floor: $F_ACKED of $LINES acknowledged" >&2; exit 1; }
  # The sensor into a freshly made stream.
  "$FLOOR" "$URL" FLOOR floor.requests --recreate  # frees the floor's messages
  "$FLOOR" "$URL" BENCH requests --recreate
  S_WALL=$(wall_of "$BIN" -nats-url "$URL" -nats-queue requests -nats-stream BENCH \
    -nginx-replay "$LOG" -nginx-format "$FORMAT")
  read -r S_USER S_SYS < <(cut -d' ' -f2,3 < "$WORK/time")
  # Every line is in the stream, but those the sensor dropped as unreadable (one log line
  # each).
  S_MSGS=$("$FLOOR" "$URL" BENCH requests --count)
  S_DROPPED=$(wc -l < "$WORK/err")
  [ $((S_MSGS + S_DROPPED)) = "$LINES" ] || {
    echo "sensor: stream holds $S_MSGS of $LINES, $S_DROPPED dropped" >&2; exit 1; }
  "$FLOOR" "$URL" BENCH requests --recreate
  # Default mode: plain publish on a subject no stream takes.
  D_WALL=$(wall_of "$BIN" -nats-url "$URL" -nats-queue plain.requests -nginx-replay "$LOG" \
    -nginx-format "$FORMAT")
  python3 - "$run" "$LINES" "$F_WALL" "$S_WALL" "$S_USER" "$S_SYS" "$D_WALL" <<'PY' | tee -a "$WORK/results"
import sys
run, lines = sys.argv[1], int(sys.argv[2])
f, s, su, ss, d = map(float, sys.argv[3:8])
print(f"run {run}: floor {lines / f:,.0f} lines/s  stream {lines / s:,.0f} lines/s "
      f"(CPU {(su + ss) / (lines / 1e6):.2f} s per million)  ratio {f / s:.2f}  "
      f"default mode {lines / d:,.0f} lines/s")
PY
done
python3 - "$WORK/results" <<'PY'
import re, statistics, sys
rows = [l for l in open(sys.argv[1]) if l.startswith("run ")]
def col(name):
    return [float(re.search(name + r" ([\d,]+) lines/s", l).group(1).replace(",", "")) for l in rows]
ratio = [float(re.search(r"ratio ([\d.]+)", l).group(1)) for l in rows]
print(f"median: floor {statistics.median(col('floor')):,.0f} lines/s  "
      f"stream {statistics.median(col('stream')):,.0f} lines/s  ratio {statistics.median(ratio):.2f}  "
      f"default mode {statistics.median(col('default mode')):,.0f} lines/s")
PY
