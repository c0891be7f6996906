#!/usr/bin/env bash
# What the metrics endpoint costs the hot paths. Two workloads, each run without (A) and with
# (B) the endpoint, alternately A B A B ..., while a scraper reads /metrics and /healthz ten
# times a second (150 times Prometheus' default rate):
#   replay - the whole process replaying the nginx log into a local nats-server
#            (-metrics-address for B);
#   packet - the savefile-to-NATS packet path of build/bench/packet_path_bench
#            (BM_WholeProcess: libpcap, reader, queue, workers, NATS; --metrics-address for B).
# Prints for each workload and figure (CPU = user + sys seconds, wall seconds) the median and
# the min-max of A and of B, and the median of the pairwise B/A ratios.
#   bash bench/metrics_endpoint_bench.sh [build-dir] [pairs]
# Inputs: bash /work/shared/bench/gen-data.sh /tmp/doz-bench (nginx-combined.log, http.pcap).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
PAIRS="${2:-7}"
DATA=/tmp/doz-bench
LOG="$DATA/nginx-combined.log"
FORMAT="$(awk -F'\t' '$1 == "nginx-combined.log" {print $2}' "$DATA/nginx-formats.txt")"
BIN="$BUILD/src/dozorovudid"
PACKET="$BUILD/bench/packet_path_bench"
[ -x "$BIN" ] && [ -x "$PACKET" ] || { echo "build $BIN and $PACKET first" >&2; exit 1; }

WORK="$(mktemp -d)"
NATS_PID=""
SCRAPER_PID=""
cleanup() {
  [ -n "$SCRAPER_PID" ] && kill "$SCRAPER_PID" 2>/dev/null || true
  [ -n "$NATS_PID" ] && kill "$NATS_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=../scripts/lib/nats.sh
. scripts/lib/nats.sh
nats_start "$WORK/nats.log"
METRICS=$(free_port)

# The scraper runs through A and B alike; during A nothing listens and it is refused.
( while :; do
    curl -s -o /dev/null "http://127.0.0.1:$METRICS/metrics" || true
    curl -s -o /dev/null "http://127.0.0.1:$METRICS/healthz" || true
    sleep 0.1
  done ) &
SCRAPER_PID=$!

timed() {  # timed <result-file> <command...>: appends "wall cpu"
  local out="$1"; shift
  /usr/bin/time -f '%e %U %S' -o "$WORK/t" "$@" >/dev/null 2>&1
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$WORK/t" >> "$out"
}

for i in $(seq "$PAIRS"); do
  timed "$WORK/replay.A" "$BIN" -nats-url "$URL" -nats-queue bench.replay \
    -nginx-replay "$LOG" -nginx-format "$FORMAT"
  timed "$WORK/replay.B" "$BIN" -nats-url "$URL" -nats-queue bench.replay \
    -nginx-replay "$LOG" -nginx-format "$FORMAT" -metrics-address "127.0.0.1:$METRICS"
  DOZ_BENCH_NATS_URL="$URL" timed "$WORK/packet.A" "$PACKET" \
    --benchmark_filter=BM_WholeProcess
  DOZ_BENCH_NATS_URL="$URL" timed "$WORK/packet.B" "$PACKET" \
    --benchmark_filter=BM_WholeProcess --metrics-address="127.0.0.1:$METRICS"
  echo "pair $i of $PAIRS done" >&2
done

python3 - "$WORK" <<'PY'
import statistics, sys
work = sys.argv[1]
def load(name):
    return [tuple(map(float, l.split())) for l in open(f"{work}/{name}")]
for w in ("replay", "packet"):
    a, b = load(f"{w}.A"), load(f"{w}.B")
    for col, fig in ((1, "CPU s"), (0, "wall s")):
        av, bv = [r[col] for r in a], [r[col] for r in b]
        ratios = [y / x for x, y in zip(av, bv) if x > 0]
        print(f"{w:6} {fig:6}  A median {statistics.median(av):7.3f} (min {min(av):.3f} max {max(av):.3f})"
              f"   B median {statistics.median(bv):7.3f} (min {min(bv):.3f} max {max(bv):.3f})"
              f"   B/A median {statistics.median(ratios):.3f} (min {min(ratios):.3f} max {max(ratios):.3f})")
PY
