#!/usr/bin/env bash
# Live capture into a JetStream stream while the stream's server is paused: frame_injector
# sends the standard capture out of one end of a veth pair at RATE frames/s, the sensor
# captures the other end with -nats-stream, and the nats-server is stopped (SIGSTOP) for
# PAUSE seconds mid-way. Prints what reached the stream, what the kernel dropped and what the
# sink dropped for want of room: every request must be in the stream or counted as a kernel
# drop, and none may be dropped in between.
#   bash bench/live_stream_pause.sh [build-dir] [pcap]
# Needs root (veth pair, raw sockets). Default pcap: /tmp/doz-bench/http.pcap
# (bash /work/shared/bench/gen-data.sh /tmp/doz-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
PCAP="${2:-/tmp/doz-bench/http.pcap}"
RATE="${RATE:-20000}"
PAUSE="${PAUSE:-3}"
BIN="${SENSOR:-$BUILD/src/dozorovudid}"
INJECT="$BUILD/bench/frame_injector"
for b in "$BIN" "$INJECT"; do [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }; done
[ -r "$PCAP" ] || { echo "no $PCAP: bash /work/shared/bench/gen-data.sh /tmp/doz-bench" >&2; exit 1; }
REQUESTS=$(awk -F'\t' '$1 == "http_requests" {print $2}' "$PCAP-manifest.txt")
FRAMES=$(awk -F'\t' '$1 == "frames_total" {print $2}' "$PCAP-manifest.txt")

WORK="$(mktemp -d)"
NATS_PID=""
SENSOR_PID=""
VETH=dozpause0
cleanup() {
  [ -n "$NATS_PID" ] && { kill -CONT "$NATS_PID"; kill "$NATS_PID"; } 2>/dev/null || true
  [ -n "$SENSOR_PID" ] && kill -9 "$SENSOR_PID" 2>/dev/null || true
  ip link del "$VETH" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=../scripts/lib/nats.sh
. scripts/lib/nats.sh
nats_start "$WORK/nats.log" -js -sd "$WORK/js"
METRICS=$(free_port)

ip link del "$VETH" 2>/dev/null || true
ip link add "$VETH" type veth peer name dozpause1
ip link set "$VETH" up
ip link set dozpause1 up

"$BIN" -nats-url "$URL" -nats-queue live.requests -nats-stream LIVE -live -interface dozpause1 \
  -filter tcp -metrics-address "127.0.0.1:$METRICS" >"$WORK/out" 2>"$WORK/log" &
SENSOR_PID=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$METRICS/metrics" 2>/dev/null | grep -q '^dozorovudid_capture_open 1' &&
    break
  sleep 0.1
done

SECONDS_TOTAL=$(python3 -c "print($FRAMES / $RATE)")
echo "== $FRAMES frames ($REQUESTS requests) at $RATE frames/s (${SECONDS_TOTAL}s)," \
  "nats-server paused for ${PAUSE}s mid-way"
"$INJECT" "$VETH" "$PCAP" 1 "$RATE" >"$WORK/inject" &
INJECT_PID=$!
sleep "$(python3 -c "print($SECONDS_TOTAL / 2)")"
kill -STOP "$NATS_PID"
sleep "$PAUSE"
kill -CONT "$NATS_PID"
wait "$INJECT_PID"
# Until the stream has taken everything the sensor holds.
for _ in $(seq 300); do
  pending=$(curl -sf "http://127.0.0.1:$METRICS/metrics" | awk '$1 == "dozorovudid_stream_pending" {print $2}')
  [ "${pending:-1}" = 0 ] && break
  sleep 0.1
done
sleep 2
curl -sf "http://127.0.0.1:$METRICS/metrics" >"$WORK/metrics"
kill -TERM "$SENSOR_PID"; wait "$SENSOR_PID" || true
SENSOR_PID=""

python3 - "$PORT" "$REQUESTS" "$WORK/metrics" <<'PY'
import json, socket, sys
port, requests, metrics = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
s.sendall(b'CONNECT {"verbose":false}\r\nSUB _INBOX.i 1\r\nPUB $JS.API.STREAM.INFO.LIVE _INBOX.i 0\r\n\r\n')
while True:
    line = f.readline()
    if line.startswith(b"PING"):
        s.sendall(b"PONG\r\n")
    if line.startswith(b"MSG"):
        stored = json.loads(f.read(int(line.split()[-1])))["state"]["messages"]
        break
values = {}
for l in open(metrics):
    if l.startswith("#") or not l.strip():
        continue
    name, value = l.rsplit(" ", 1)
    values[name] = float(value)
kernel = int(values.get("dozorovudid_packets_kernel_dropped_total", 0))
window = int(values.get('dozorovudid_records_dropped_total{reason="stream_window_full"}', 0))
print(f"  in the stream: {stored:,} distinct records; kernel drops: {kernel:,}; "
      f"stream_window_full drops: {window:,}")
print(f"  stream + kernel drops = {stored + kernel:,} (of {requests:,} requests): "
      f"{'whole' if stored + kernel >= requests and window == 0 else 'NOT WHOLE'}")
PY
