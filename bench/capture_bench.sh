#!/usr/bin/env bash
# Whole-process packet path into a local nats-server, next to its peer and its floor:
#   file - `-pcap-file http.pcap` against `httpry -r http.pcap` (the peer) and capture_floor
#          (libpcap reading the file and publishing every payload of 50 bytes or more);
#   live - live capture on one end of a veth pair while frame_injector sends http.pcap out
#          of the other end as fast as it can, against capture_floor capturing the same.
# Every run of ours is counted by a subscriber (all 200,000 requests per pass must arrive),
# and its log lines are tallied. Figures are medians of RUNS runs (default 5).
#   bash bench/capture_bench.sh [build-dir] [file|live|all] [pcap]
# Needs root for `live` (veth pair, raw sockets). Default pcap: /tmp/doz-bench/http.pcap
# (bash /work/shared/bench/gen-data.sh /tmp/doz-bench), whose VLAN-tagged frames need the
# filter "tcp or (vlan and tcp)" when read from a file (a live capture sees them as "tcp").
#
# BEFORE=path/to/an/older/dozorovudid (one that has -pcap-file) adds it to the file runs.
# SENSOR_ARGS="..." gives our live runs more options (e.g. "-reassemble -snapshot-len 65535";
# with -reassemble use PASSES=1, as a pass injected again repeats the same connections'
# sequence numbers, which a reassembling capture reads as re-sent).
#
# On a shared machine wall-clock rates swing with the load; CPU seconds per million frames
# are the steadier figure, and the script prints both.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
MODE="${2:-all}"
PCAP="${3:-/tmp/doz-bench/http.pcap}"
RUNS="${RUNS:-5}"
PASSES="${PASSES:-3}"
# Frames per second of the injector in live mode (0: as fast as it can). The default is the
# rate at which the injector of the reference measurements topped out.
RATE="${RATE:-218000}"
BIN="${SENSOR:-$BUILD/src/dozorovudid}"  # SENSOR=path measures another build
FLOOR="$BUILD/bench/capture_floor"
INJECT="$BUILD/bench/frame_injector"
COUNT="${COUNTER:-$BUILD/bench/nats_count}"  # COUNTER=path counts with another subscriber
for b in "$BIN" "$FLOOR" "$INJECT" "$COUNT"; do
  [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }
done
[ -r "$PCAP" ] || { echo "no $PCAP: bash /work/shared/bench/gen-data.sh /tmp/doz-bench" >&2; exit 1; }
MANIFEST="$PCAP-manifest.txt"
REQUESTS=$(awk -F'\t' '$1 == "http_requests" {print $2}' "$MANIFEST")
FRAMES=$(awk -F'\t' '$1 == "frames_total" {print $2}' "$MANIFEST")
FILE_FILTER='tcp or (vlan and tcp)'

WORK="$(mktemp -d)"
NATS_PID=""
VETH=""
cleanup() {
  [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true
  [ -n "$VETH" ] && ip link del "$VETH" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=../scripts/lib/nats.sh
. scripts/lib/nats.sh
nats_start "$WORK/nats.log"

# Starts a counting subscriber for $1 messages on subject $2; its output goes to $WORK/count.
start_counter() {
  "$COUNT" "$URL" "$2" "$1" 5 >"$WORK/count" 2>&1 &
  COUNTER=$!
  for _ in $(seq 100); do grep -q ready "$WORK/count" 2>/dev/null && return; sleep 0.05; done
}
# Waits for the subscriber (in this shell: a command substitution could not wait for it).
await_count() { wait "$COUNTER" || true; GOT=$(tail -1 "$WORK/count"); }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

file_bench() {
  echo "== -pcap-file $PCAP ($FRAMES frames, $REQUESTS requests), $RUNS runs each"
  : >"$WORK/floor"; : >"$WORK/peer"; : >"$WORK/ours"; : >"$WORK/before"
  for run in $(seq "$RUNS"); do
    if [ -n "${BEFORE:-}" ]; then
      start_counter "$REQUESTS" bench.before
      /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
        "$BEFORE" -nats-url "$URL" -nats-queue bench.before -pcap-file "$PCAP" \
        -filter "$FILE_FILTER" >/dev/null 2>/dev/null || true
      read -r wall user sys rss <"$WORK/time"
      await_count
      echo "$wall $user $sys $rss $GOT" >>"$WORK/before"
    fi
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
      "$FLOOR" file "$PCAP" "$FILE_FILTER" "$URL" bench.floor >"$WORK/out"
    read -r wall user sys rss <"$WORK/time"
    echo "$wall $user $sys" >>"$WORK/floor"

    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" httpry -r "$PCAP" -o /dev/null >/dev/null 2>&1
    read -r wall user sys rss <"$WORK/time"
    echo "$wall $user $sys" >>"$WORK/peer"

    start_counter "$REQUESTS" bench.file
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
      "$BIN" -nats-url "$URL" -nats-queue bench.file -pcap-file "$PCAP" -filter "$FILE_FILTER" \
      >/dev/null 2>"$WORK/log" && status=0 || status=$?
    read -r wall user sys rss <"$WORK/time"
    await_count
    echo "$wall $user $sys $rss $GOT $status $(wc -l <"$WORK/log")" >>"$WORK/ours"
  done
  python3 - "$FRAMES" "$REQUESTS" "$WORK/floor" "$WORK/peer" "$WORK/ours" "$WORK/before" <<'PY'
import statistics, sys
frames, requests = int(sys.argv[1]), int(sys.argv[2])
def rows(path): return [list(map(float, l.split())) for l in open(path) if l.strip()]
def line(name, rs):
    wall = statistics.median(r[0] for r in rs)
    cpu = statistics.median(r[1] + r[2] for r in rs)
    print(f"  {name:<28} {frames / wall:>12,.0f} frames/s  wall {wall:6.2f} s  "
          f"CPU {cpu:5.2f} s = {cpu / (frames / 1e6):5.2f} s per million frames")
    return wall, cpu
floor, peer, ours = rows(sys.argv[3]), rows(sys.argv[4]), rows(sys.argv[5])
fw, fc = line("floor (read + publish)", floor)
pw, pc = line("peer httpry -r", peer)
before = rows(sys.argv[6])
if before:
    bw, bc = line("older build (BEFORE)", before)
    print(f"  older build: delivered per run {[int(r[4]) for r in before]}")
ow, oc = line("dozorovudid -pcap-file", ours)
print(f"  ours / httpry: {pw / ow:.2f}x frames/s (wall), {pc / oc:.2f}x by CPU; "
      f"ours / floor: {fw / ow:.2f}x (wall), {fc / oc:.2f}x by CPU")
print(f"  delivered per run: {[int(r[4]) for r in ours]} of {requests}; "
      f"exit statuses {[int(r[5]) for r in ours]}; log lines {[int(r[6]) for r in ours]}; "
      f"peak RSS {max(r[3] for r in ours) / 1024:.1f} MiB")
PY
  echo "  log lines of the last run, by kind:"
  sed -E 's/^[0-9\/]+ [0-9:]+ //; s/(: [a-zA-Z ]+).*/\1/' "$WORK/log" | sort | uniq -c | sort -rn | head -8 |
    sed 's/^/   /'
}

live_bench() {
  echo "== live capture of $PCAP injected $PASSES times through a veth pair at ${RATE} frames/s" \
    "(0: flat out), $RUNS runs each"
  VETH=dozbench0
  ip link del "$VETH" 2>/dev/null || true
  ip link add "$VETH" type veth peer name dozbench1
  ip link set "$VETH" up
  ip link set dozbench1 up
  local frames_total=$((FRAMES * PASSES)) requests_total=$((REQUESTS * PASSES))
  : >"$WORK/lfloor"; : >"$WORK/lours"; : >"$WORK/inject"
  for run in $(seq "$RUNS"); do
    "$FLOOR" live dozbench1 tcp "$URL" bench.lfloor >"$WORK/fout" 2>&1 &
    local floor_pid=$!
    for _ in $(seq 100); do grep -q ready "$WORK/fout" && break; sleep 0.05; done
    sleep 1  # the ring is set up just before "ready"; let the first block start
    "$INJECT" "$VETH" "$PCAP" "$PASSES" "$RATE" >>"$WORK/inject"
    sleep 2  # let the last ring block retire (libpcap's one-second read timeout)
    kill -TERM "$floor_pid"; wait "$floor_pid" || true
    awk '/^frames/ {print $2, $6, $8}' "$WORK/fout" >>"$WORK/lfloor"

    # shellcheck disable=SC2086
    "$BIN" -nats-url "$URL" -nats-queue bench.live -live -interface dozbench1 -filter tcp \
      ${SENSOR_ARGS:-} >"$WORK/lout" 2>"$WORK/llog" &
    local pid=$!
    for _ in $(seq 100); do grep -q "live capture" "$WORK/lout" && break; sleep 0.05; done
    sleep 1  # the line comes just before the capture opens
    start_counter "$requests_total" bench.live
    local c0 c1
    c0=$(cpu_ticks "$pid")
    "$INJECT" "$VETH" "$PCAP" "$PASSES" "$RATE" >>"$WORK/inject"
    await_count
    c1=$(cpu_ticks "$pid")
    kill -TERM "$pid"; wait "$pid" || true
    echo "$c0 $c1 $GOT $(wc -l <"$WORK/llog") $(grep -c "capture dropped" "$WORK/llog" || true)" \
      >>"$WORK/lours"
  done
  python3 - "$frames_total" "$requests_total" "$(getconf CLK_TCK)" "$WORK/lfloor" "$WORK/lours" "$WORK/inject" "${SENSOR_ARGS:-}" <<'PY'
import statistics, sys
frames, requests, tck = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
floor = [list(map(float, l.split())) for l in open(sys.argv[4]) if l.strip()]
ours = [list(map(float, l.split())) for l in open(sys.argv[5]) if l.strip()]
inject = [list(map(float, l.split()[1::2])) for l in open(sys.argv[6]) if l.strip()]
rate = statistics.median(r[0] / r[1] for r in inject)
fc = statistics.median(r[1] for r in floor)
oc = statistics.median((r[1] - r[0]) / tck for r in ours)
print(f"  injector: {rate:,.0f} frames/s (median)")
print(f"  floor (capture + publish)     CPU {fc / (frames / 1e6):5.2f} s per million frames; "
      f"frames seen {[int(r[0]) for r in floor]}, kernel drops {[int(r[2]) for r in floor]}")
print(f"  dozorovudid -live {sys.argv[7]:<12}CPU {oc / (frames / 1e6):5.2f} s per million frames "
      f"({oc / fc if fc else 0:.2f}x the floor)")
print(f"  delivered per run: {[int(r[2]) for r in ours]} of {requests}; "
      f"log lines {[int(r[3]) for r in ours]}; drop reports {[int(r[4]) for r in ours]}")
PY
}

case "$MODE" in
  file) file_bench ;;
  live) live_bench ;;
  all) file_bench; live_bench ;;
  *) echo "mode: file, live or all" >&2; exit 2 ;;
esac
