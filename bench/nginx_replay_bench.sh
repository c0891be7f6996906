#!/usr/bin/env bash
# Whole-process nginx replay: the built dozorovudid replays a log of one logged time (so no
# line waits) into a local nats-server. Reports wall seconds, lines per second, CPU seconds
# per million lines, peak RSS, and how many messages the server received.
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
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
PORT=$(free_port)
MONITOR=$(free_port)
nats-server -a 127.0.0.1 -p "$PORT" -m "$MONITOR" >"$WORK/nats.log" 2>&1 &
NATS_PID=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.1
done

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
print(f"lines {lines}  wall {wall:.2f} s  {lines / wall:,.0f} lines/s  "
      f"CPU {(user + sys_) / (lines / 1e6):.2f} s per million lines (user {user:.2f}, sys {sys_:.2f})  "
      f"peak RSS {rss / 1024:.1f} MB  messages at the server {got}")
PY
if [ -s "$WORK/err" ]; then echo "--- log (first lines)"; head -5 "$WORK/err"; fi
