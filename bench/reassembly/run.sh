#!/usr/bin/env bash
# End to end on one capture: the sensor reads it with -pcap-file and publishes into a
# private nats-server, dozorovudid-tap prints the records as JSON, tshark lists the
# requests it finds with reassembly, and compare.py checks the records against nginx's
# access log and tshark.
#
#   bash bench/reassembly/run.sh [BUILD] [CAPTURE] [ACCESS_LOG]
#
# BUILD defaults to /work/main/build (built first when the sensor is missing), CAPTURE to
# /tmp/reassembly/capture.pcap, ACCESS_LOG to CAPTURE's name with .access.log for .pcap
# when that exists (the committed fixture), else access.log beside CAPTURE. The lost
# requests of a holes capture (X.lost beside X.pcap) are excluded on their own.
#   REASSEMBLE=1        run the sensor with -reassemble
#   PROTOCOL=ajp13      an AJP13 capture (make_ajp_capture.sh): -protocol ajp13, and the
#                       records checked against apache's log by compare_ajp.py, not tshark
#   SENSOR_ARGS="..."   more options for the sensor
#   STRICT=1            exit 1 unless every expected request came once with tshark's fields
#   WORK=dir            keep the records, tshark lines and the sensor's log there
#                       (default: a new directory under /tmp, printed at the end)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" 2>/dev/null && pwd || echo "${1:-$ROOT/build}")"
CAPTURE="${2:-/tmp/reassembly/capture.pcap}"
if [ -n "${3:-}" ]; then
  ACCESS="$3"
elif [ -f "${CAPTURE%.pcap}.access.log" ]; then
  ACCESS="${CAPTURE%.pcap}.access.log"
else
  ACCESS="$(dirname "$CAPTURE")/access.log"
fi
LOST="${CAPTURE%.pcap}.lost"
SENSOR="$BUILD/src/dozorovudid"
TAP="$BUILD/tools/tap/dozorovudid-tap"
SUBJECT="reassembly.check"

[ -r "$CAPTURE" ] || { echo "no capture $CAPTURE (bash $HERE/make_capture.sh DIR)" >&2; exit 1; }
[ -r "$ACCESS" ] || { echo "no access log $ACCESS" >&2; exit 1; }
if [ ! -x "$SENSOR" ] || [ ! -x "$TAP" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$BUILD" -j2 --target dozorovudid dozorovudid-tap
fi
for t in nats-server tshark; do
  command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }
done

WORK="${WORK:-$(mktemp -d /tmp/reassembly-run.XXXXXX)}"
mkdir -p "$WORK"
NATS_PID=""
TAP_PID=""
cleanup() {
  [ -n "$TAP_PID" ] && kill "$TAP_PID" 2>/dev/null || true
  [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true
}
trap cleanup EXIT

# shellcheck source=records.sh
. "$HERE/records.sh"
start_records "$TAP" "$SUBJECT" "$WORK"

ARGS=(-pcap-file "$CAPTURE" -nats-url "$URL" -nats-queue "$SUBJECT" -snapshot-len 65535)
[ "${REASSEMBLE:-0}" = 1 ] && ARGS+=(-reassemble)
[ "${PROTOCOL:-http}" = ajp13 ] && ARGS+=(-protocol ajp13)
# shellcheck disable=SC2206
[ -n "${SENSOR_ARGS:-}" ] && ARGS+=($SENSOR_ARGS)
echo "$SENSOR ${ARGS[*]}" >&2
START=$(date +%s.%N)
STATUS=0
"$SENSOR" "${ARGS[@]}" >"$WORK/sensor.out" 2>"$WORK/sensor.log" || STATUS=$?
END=$(date +%s.%N)
# The records are on their way to the tap: wait until no more come for a second.
last=-1
while :; do
  now=$(wc -l <"$WORK/records.jsonl")
  [ "$now" = "$last" ] && break
  last=$now
  sleep 1
done
kill "$TAP_PID" 2>/dev/null || true
wait "$TAP_PID" 2>/dev/null || true
TAP_PID=""

[ "${PROTOCOL:-http}" = ajp13 ] || bash "$HERE/tshark_requests.sh" "$CAPTURE" >"$WORK/tshark.tsv"

echo "capture:  $CAPTURE"
echo "sensor:   exit status $STATUS, $(awk "BEGIN {printf \"%.1f\", $END - $START}") s" \
  "${REASSEMBLE:+(REASSEMBLE=$REASSEMBLE)}"
if [ -s "$WORK/sensor.log" ]; then
  echo "sensor log, most frequent lines (numbers blanked):"
  sed -E 's/[0-9]+/N/g' "$WORK/sensor.log" | sort | uniq -c | sort -rn | head -n 5 || true
fi
RC=0
if [ "${PROTOCOL:-http}" = ajp13 ]; then
  CMP=("$WORK/records.jsonl" "$ACCESS")
  [ "${STRICT:-0}" = 1 ] && CMP+=(--strict)
  python3 "$HERE/compare_ajp.py" "${CMP[@]}" || RC=$?
else
  CMP=(--access-log "$ACCESS" --tshark "$WORK/tshark.tsv" --records "$WORK/records.jsonl")
  [ -f "$LOST" ] && CMP+=(--exclude "$LOST")
  [ "${STRICT:-0}" = 1 ] && CMP+=(--strict)
  python3 "$HERE/compare.py" "${CMP[@]}" || RC=$?
fi
echo "work dir: $WORK"
[ "$STATUS" = 0 ] || exit "$STATUS"
exit "$RC"
