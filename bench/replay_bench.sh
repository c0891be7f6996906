#!/usr/bin/env bash
# Whole-process log replays into a local nats-server, next to the peer and the floor, run
# by run in turn so that they share the machine's load:
#   peer  - logswan on the same log (it reads and summarises each line, publishes nothing);
#   floor - line_floor: every line read and published unchanged;
#   ours  - dozorovudid -nginx-replay (combined format) and -apache-replay.
# The logs carry one time, so no line waits. What every run of ours delivered is read from
# the server's own count of messages received (a subscriber would compete for the same two
# cores); all parseable lines must arrive, the rest are rejected with a logged reason. Figures are
# medians of RUNS runs (default 5): lines per second (wall), CPU seconds per million lines,
# peak RSS.
#   bash bench/replay_bench.sh [build-dir] [nginx|apache|all]
# Inputs: /tmp/doz-bench (bash /work/shared/bench/gen-data.sh /tmp/doz-bench).
# BEFORE=path/to/an/older/dozorovudid adds that build as a fourth contender.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
MODE="${2:-all}"
DATA="${DATA:-/tmp/doz-bench}"
RUNS="${RUNS:-5}"
BIN="$BUILD/src/dozorovudid"
FLOOR="$BUILD/bench/line_floor"
for b in "$BIN" "$FLOOR"; do [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }; done
command -v logswan >/dev/null || { echo "install logswan (Debian package logswan)" >&2; exit 1; }

WORK="$(mktemp -d)"
NATS_PID=""
cleanup() { [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
# shellcheck source=../scripts/lib/nats.sh
. scripts/lib/nats.sh
nats_start --monitor "$WORK/nats.log"

timed() { /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "$@"; }
in_msgs() {
  curl -s "http://127.0.0.1:$MONITOR/varz" | python3 -c 'import json,sys; print(json.load(sys.stdin)["in_msgs"])'
}

# bench NAME LOG ARGS... : the three contenders on LOG, RUNS times, and the summary.
bench() {
  local name="$1" log="$2"; shift 2
  local lines; lines=$(wc -l <"$log")
  : >"$WORK/peer"; : >"$WORK/floor"; : >"$WORK/ours"; : >"$WORK/before"
  for _ in $(seq "$RUNS"); do
    if [ -n "${BEFORE:-}" ]; then
      timed "$BEFORE" -nats-url "$URL" -nats-queue "bench.before" "$@" >/dev/null 2>&1 || true
      cat "$WORK/time" >>"$WORK/before"
    fi
    timed logswan "$log" >/dev/null 2>&1
    cat "$WORK/time" >>"$WORK/peer"
    timed "$FLOOR" "$log" "$URL" bench.floor >/dev/null
    cat "$WORK/time" >>"$WORK/floor"
    local before after
    before=$(in_msgs)
    timed "$BIN" -nats-url "$URL" -nats-queue "bench.$name" "$@" >/dev/null 2>"$WORK/log" || true
    # The process flushed before it ended; give the server a moment to account for it.
    for _ in $(seq 50); do
      after=$(in_msgs); sleep 0.1; [ "$after" = "$(in_msgs)" ] && break
    done
    echo "$(cat "$WORK/time") $((after - before)) $(wc -l <"$WORK/log")" >>"$WORK/ours"
  done
  python3 - "$name" "$lines" "$WORK/peer" "$WORK/floor" "$WORK/ours" "$WORK/before" <<'PY'
import statistics, sys
name, lines = sys.argv[1], int(sys.argv[2])
def rows(p): return [list(map(float, l.split())) for l in open(p) if l.strip()]
def show(label, rs):
    wall = statistics.median(r[0] for r in rs)
    cpu = statistics.median(r[1] + r[2] for r in rs)
    rss = max(r[3] for r in rs) / 1024
    print(f"  {label:<24} {lines / wall:>12,.0f} lines/s  wall {wall:5.2f} s  "
          f"CPU {cpu / (lines / 1e6):5.2f} s per million lines  peak RSS {rss:5.1f} MiB")
    return wall
print(f"== {name} replay of {lines:,} lines, medians of {len(rows(sys.argv[3]))} runs")
pw = show("peer logswan", rows(sys.argv[3]))
fw = show("floor (read + publish)", rows(sys.argv[4]))
ours = rows(sys.argv[5])
ow = show("dozorovudid", ours)
before = rows(sys.argv[6])
if before:
    bw = show("older build (BEFORE)", before)
    print(f"  older build / logswan: {pw / bw:.2f}x lines/s")
print(f"  ours / logswan: {pw / ow:.2f}x lines/s; ours / floor: {fw / ow:.2f}x")
print(f"  delivered per run: {[int(r[4]) for r in ours]}; "
      f"rejected (log lines) per run: {[int(r[5]) for r in ours]}")
PY
}

FORMAT=$(awk -F'\t' '$1 == "nginx-combined.log" {print $2}' "$DATA/nginx-formats.txt")
case "$MODE" in
  nginx) bench nginx "$DATA/nginx-combined.log" -nginx-replay "$DATA/nginx-combined.log" -nginx-format "$FORMAT" ;;
  apache) bench apache "$DATA/apache-combined.log" -apache-replay "$DATA/apache-combined.log" ;;
  all)
    bench nginx "$DATA/nginx-combined.log" -nginx-replay "$DATA/nginx-combined.log" -nginx-format "$FORMAT"
    bench apache "$DATA/apache-combined.log" -apache-replay "$DATA/apache-combined.log"
    ;;
  *) echo "mode: nginx, apache or all" >&2; exit 2 ;;
esac
