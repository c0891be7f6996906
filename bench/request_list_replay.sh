#!/usr/bin/env bash
# Whole-process benchmark of the request-list replay: the built dozorovudid replays a list
# without pacing to a local nats-server; the figure is the median of its own per-second
# rate lines ("N requests per second").
#   bash bench/request_list_replay.sh [BUILD_DIR] [LIST] [SECONDS]
set -euo pipefail
build=${1:-build}
list=${2:-/tmp/doz-bench/requests.txt}
seconds=${3:-10}
program="$build/dozorovudid"
[ -x "$program" ] || { echo "no $program; build the dozorovudid target first" >&2; exit 1; }
[ -f "$list" ] || { echo "no request list at $list" >&2; exit 1; }

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" >"$work/nats.log" 2>&1 &
nats_pid=$!
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  kill "$nats_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$program" -requests "$list" -nats-url "nats://127.0.0.1:$port" -quiet=false \
  >"$work/out.txt" 2>"$work/err.txt" &
app_pid=$!
sleep "$seconds"
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=

# Drop the first and last second (start-up, partial second).
rates=$(grep -E '^[0-9]+ requests per second$' "$work/out.txt" | awk '{print $1}' | sed '1d;$d' | sort -n)
count=$(echo "$rates" | grep -c . || true)
if [ "$count" -eq 0 ]; then
  echo "no rate lines; log:" >&2
  head -20 "$work/err.txt" >&2
  exit 1
fi
median=$(echo "$rates" | awk -v n="$count" 'NR == int((n + 1) / 2) {print}')
echo "request-list replay to nats-server: median $median records/s over $count seconds" \
     "(min $(echo "$rates" | head -1), max $(echo "$rates" | tail -1))"
