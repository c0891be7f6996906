#!/usr/bin/env bash
# Whole-process benchmark of the request-list replay: the built dozorovudid replays a list
# without pacing to a local nats-server; the figures are the median of its own per-second
# rate lines ("N requests per second") and the process's CPU time (user + system, all
# threads) per million records over the same lines.
#   bash bench/request_list_replay.sh [BUILD_DIR] [LIST] [SECONDS]
set -euo pipefail
build=${1:-build}
list=${2:-/tmp/doz-bench/requests.txt}
seconds=${3:-10}
program="$build/src/dozorovudid"
[ -x "$program" ] || program="$build/dozorovudid"
[ -x "$program" ] || { echo "no $program; build the dozorovudid target first" >&2; exit 1; }
[ -f "$list" ] || { echo "no request list at $list" >&2; exit 1; }

work=$(mktemp -d)
# shellcheck source=../scripts/lib/nats.sh
. "$(cd "$(dirname "$0")" && pwd)/../scripts/lib/nats.sh"
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  nats_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
nats_start "$work/nats.log"
port=$PORT

"$program" -requests "$list" -nats-url "nats://127.0.0.1:$port" -quiet=false \
  >"$work/out.txt" 2>"$work/err.txt" &
app_pid=$!
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
sleep 1.5
lines0=$(wc -l <"$work/out.txt")
ticks0=$(cpu_ticks)
sleep "$seconds"
lines1=$(wc -l <"$work/out.txt")
ticks1=$(cpu_ticks)
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=

# Drop the first and last second (start-up, partial second).
# The rate lines printed while the CPU time was taken.
rates=$(sed -n "$((lines0 + 1)),${lines1}p" "$work/out.txt" | grep -E '^[0-9]+ requests per second$' |
        awk '{print $1}' | sort -n)
count=$(echo "$rates" | grep -c . || true)
if [ "$count" -eq 0 ]; then
  echo "no rate lines; log:" >&2
  head -20 "$work/err.txt" >&2
  exit 1
fi
median=$(echo "$rates" | awk -v n="$count" 'NR == int((n + 1) / 2) {print}')
records=$(echo "$rates" | awk '{s += $1} END {print s}')
cpu_per_million=$(awk -v t="$((ticks1 - ticks0))" -v hz="$(getconf CLK_TCK)" -v r="$records" \
                  'BEGIN {printf "%.3f", t / hz / (r / 1e6)}')
echo "request-list replay to nats-server: median $median records/s over $count seconds" \
     "(min $(echo "$rates" | head -1), max $(echo "$rates" | tail -1));" \
     "$cpu_per_million CPU seconds per million records"
