#!/usr/bin/env bash
# Live capture of a real capture's frames: frame_injector sends CAPTURE once out of one end
# of a veth pair at RATE frames/s, the sensor captures the other end (with -reassemble
# unless REASSEMBLE=0) and publishes into a private nats-server, dozorovudid-tap prints the
# records, and compare.py checks them against nginx's access log. Prints the sensor's CPU
# time, the metrics scraped before the stop (kernel drops, reassembly ledger) and the frames
# the capture never saw.
#
#   bash bench/reassembly/live.sh [BUILD] [CAPTURE] [RATE]
#
# BUILD defaults to /work/main/build, CAPTURE to /tmp/reassembly/capture.pcap, RATE to
# 20000 frames/s (0: as fast as the injector goes). Needs root (veth pair, raw sockets).
#   REASSEMBLE=0        the per-segment path (no -reassemble)
#   SENSOR_ARGS="..."   more options for the sensor
#   ACCESS_LOG=file     nginx's log (default: access.log beside CAPTURE)
#   TSHARK_LINES=file   tshark_requests.sh's lines of CAPTURE, made once and reused when
#                       given (made into WORK otherwise)
#   SETTLE=seconds      wait after the last frame before the stop (default 3)
#   WORK=dir            keep the records, logs and metrics there (default: a new directory
#                       under /tmp, printed at the end)
#
# The frames' capture times are their arrival times, so a missing segment's gap wait only
# runs out while frames keep coming; the stop (SIGTERM) flushes whatever still waits.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
CAPTURE="${2:-/tmp/reassembly/capture.pcap}"
RATE="${3:-20000}"
ACCESS="${ACCESS_LOG:-$(dirname "$CAPTURE")/access.log}"
SETTLE="${SETTLE:-3}"
SENSOR="$BUILD/src/dozorovudid"
TAP="$BUILD/tools/tap/dozorovudid-tap"
INJECT="$BUILD/bench/frame_injector"
SUBJECT="reassembly.live"

for b in "$SENSOR" "$TAP" "$INJECT"; do
  [ -x "$b" ] || { echo "build $b first (targets dozorovudid dozorovudid-tap frame_injector)" >&2; exit 1; }
done
[ -r "$CAPTURE" ] || { echo "no capture $CAPTURE (bash $HERE/make_capture.sh DIR)" >&2; exit 1; }
[ -r "$ACCESS" ] || { echo "no access log $ACCESS" >&2; exit 1; }
for t in nats-server curl ip python3 /usr/bin/time; do
  [ -n "$(command -v "$t")" ] || { echo "needs $t" >&2; exit 1; }
done
[ -n "${TSHARK_LINES:-}" ] || [ -n "$(command -v tshark)" ] || { echo "needs tshark" >&2; exit 1; }

WORK="${WORK:-$(mktemp -d /tmp/reassembly-live.XXXXXX)}"
mkdir -p "$WORK"
: >"$WORK/setup.log"
# Both ends in the root namespace: the capture end has no address and the frames' MACs are
# not its own, so the stack drops them after the capture saw them.
SEND_IF="dzr$$s"
CAP_IF="dzr$$c"
NATS_PID=""
TAP_PID=""
TIME_PID=""
SENSOR_PID=""
cleanup() {
  [ -n "$SENSOR_PID" ] && kill -KILL "$SENSOR_PID" 2>>"$WORK/setup.log" || true
  [ -n "$TAP_PID" ] && kill "$TAP_PID" 2>>"$WORK/setup.log" || true
  [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>>"$WORK/setup.log" || true
  ip link del "$SEND_IF" 2>>"$WORK/setup.log" || true
}
trap cleanup EXIT

# shellcheck source=records.sh
. "$HERE/records.sh"
metric() {  # metric FILE NAME: the value of an unlabelled metric, 0 when absent
  awk -v n="$2" '$1 == n {v = $2} END {printf "%d\n", v + 0}' "$1"
}
cpu_ticks() {  # user + system clock ticks of a live process
  awk '{print $14 + $15}' "/proc/$1/stat"
}

ip link add "$SEND_IF" mtu 1500 type veth peer name "$CAP_IF" mtu 1500
for i in "$SEND_IF" "$CAP_IF"; do
  if [ -n "$(command -v ethtool)" ]; then
    ethtool -K "$i" gro off gso off tso off tx off rx off >>"$WORK/setup.log" 2>&1 || true
  fi
  ip link set "$i" up
done

METRICS=$(free_port)
start_records "$TAP" "$SUBJECT" "$WORK"

ARGS=(-live -interface "$CAP_IF" -filter 'tcp port 8080' -snapshot-len 65535
  -nats-url "$URL" -nats-queue "$SUBJECT" -metrics-address "127.0.0.1:$METRICS" -quiet=false)
[ "${REASSEMBLE:-1}" = 1 ] && ARGS+=(-reassemble)
# shellcheck disable=SC2206
[ -n "${SENSOR_ARGS:-}" ] && ARGS+=($SENSOR_ARGS)
echo "$SENSOR ${ARGS[*]}" >&2
/usr/bin/time -f '%U %S %e %M' -o "$WORK/time" "$SENSOR" "${ARGS[@]}" \
  >"$WORK/sensor.out" 2>"$WORK/sensor.log" &
TIME_PID=$!
for _ in $(seq 100); do
  SENSOR_PID=$(awk '{print $1}' "/proc/$TIME_PID/task/$TIME_PID/children" 2>>"$WORK/setup.log")
  [ -n "$SENSOR_PID" ] && break
  sleep 0.05
done
[ -n "$SENSOR_PID" ] || { echo "the sensor did not start" >&2; cat "$WORK/sensor.log" >&2; exit 1; }
opened=0
for _ in $(seq 200); do
  if curl -sf "http://127.0.0.1:$METRICS/metrics" 2>>"$WORK/setup.log" |
    grep -q '^dozorovudid_capture_open 1'; then
    opened=1
    break
  fi
  kill -0 "$SENSOR_PID" 2>>"$WORK/setup.log" || break
  sleep 0.1
done
[ "$opened" = 1 ] || { echo "the capture did not open" >&2; cat "$WORK/sensor.log" >&2; exit 1; }

# The sensor reads its capture's counters (kernel drops) as frames come, at most once a
# second: a short burst followed by silence would leave the last second's drops unread. So
# after the settle three pure ACKs of a flow the capture never had (server port 8080 to
# 10.77.0.99:9, no payload, no record) come to make it read them before the scrape. libpcap
# hands a partly filled ring block over after its timeout (the read timeout, 1 s), hence the
# two seconds before the scrape.
python3 - "$WORK/poke.pcap" <<'PY'
import struct, sys
def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
src, dst = bytes([10, 77, 0, 1]), bytes([10, 77, 0, 99])
out = [struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)]
for n in range(3):
    tcp = struct.pack("!HHIIBBHHH", 8080, 9, 1000, 2000 + n, 5 << 4, 0x10, 502, 0, 0)
    tcp = tcp[:16] + struct.pack("!H", csum(src + dst + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), n, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    frame = bytes.fromhex("020000000002" "020000000001" "0800") + ip + tcp
    out.append(struct.pack("<IIII", 1, n, len(frame), len(frame)) + frame)
open(sys.argv[1], "wb").write(b"".join(out))
PY

CPU0=$(cpu_ticks "$SENSOR_PID")
"$INJECT" "$SEND_IF" "$CAPTURE" 1 "$RATE" >"$WORK/inject.out"
SENT=$(awk '{print $2}' "$WORK/inject.out")
INJECT_S=$(awk '{print $4}' "$WORK/inject.out")
sleep "$SETTLE"
"$INJECT" "$SEND_IF" "$WORK/poke.pcap" 1 >>"$WORK/setup.log"
sleep 2
curl -sf "http://127.0.0.1:$METRICS/metrics" >"$WORK/metrics" || : >"$WORK/metrics"
CPU1=$(cpu_ticks "$SENSOR_PID")
ip -s link show "$CAP_IF" >"$WORK/link.txt"

kill -TERM "$SENSOR_PID"
STATUS=0
wait "$TIME_PID" || STATUS=$?
SENSOR_PID=""
# The records are on their way to the tap: wait until no more come for a second.
last=-1
while :; do
  now=$(wc -l <"$WORK/records.jsonl")
  [ "$now" = "$last" ] && break
  last=$now
  sleep 1
done
kill "$TAP_PID" 2>>"$WORK/setup.log" || true
wait "$TAP_PID" 2>>"$WORK/setup.log" || true
TAP_PID=""

if [ -n "${TSHARK_LINES:-}" ]; then
  TSV="$TSHARK_LINES"
  [ -s "$TSV" ] || bash "$HERE/tshark_requests.sh" "$CAPTURE" >"$TSV"
else
  TSV="$WORK/tshark.tsv"
  bash "$HERE/tshark_requests.sh" "$CAPTURE" >"$TSV"
fi

TICK=$(getconf CLK_TCK)
read -r USER_S SYS_S WALL_S MAXRSS_KB <"$WORK/time" || true
CAPTURED=$(metric "$WORK/metrics" dozorovudid_packets_total)
KDROP=$(metric "$WORK/metrics" dozorovudid_packets_kernel_dropped_total)
echo "capture:   $CAPTURE, $SENT frames sent in $INJECT_S s (rate ${RATE:-0}, 0: unpaced)" \
  "on $SEND_IF -> $CAP_IF"
echo "sensor:    exit status $STATUS, -reassemble $([ "${REASSEMBLE:-1}" = 1 ] && echo on || echo off)"
awk -v a="$CPU0" -v b="$CPU1" -v t="$TICK" -v u="${USER_S:-0}" -v s="${SYS_S:-0}" \
  -v w="${WALL_S:-0}" -v m="${MAXRSS_KB:-0}" 'BEGIN {
  printf "cpu:       %.2f s from the first frame to the stop; %.2f s in all (user %.2f, system %.2f," \
    " %.1f s wall, max RSS %d MB)\n", (b - a) / t, u + s, u, s, w, m / 1024 }'
echo "frames:    $SENT sent and 3 ACKs, $CAPTURED read by the sensor, kernel dropped $KDROP" \
  "(metrics before the stop), $((SENT + 3 - CAPTURED - KDROP)) unaccounted"
echo "metrics before the stop:"
grep -E '^dozorovudid_(packets|reassembly|records|parse)_' "$WORK/metrics" | sed 's/^/  /' || true
if grep -q 'capture dropped' "$WORK/sensor.log"; then
  echo "sensor log, drops:"
  grep 'capture dropped' "$WORK/sensor.log" | sed 's/^/  /'
fi
if [ -s "$WORK/sensor.log" ]; then
  echo "sensor log, most frequent lines (numbers blanked):"
  sed -E 's/[0-9]+/N/g' "$WORK/sensor.log" | sort | uniq -c | sort -rn | head -n 5 || true
fi
RC=0
python3 "$HERE/compare.py" --access-log "$ACCESS" --tshark "$TSV" --records "$WORK/records.jsonl" ||
  RC=$?
echo "work dir:  $WORK"
[ "$STATUS" = 0 ] || exit "$STATUS"
exit "$RC"
