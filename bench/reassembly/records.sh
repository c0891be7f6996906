# Sourced by run.sh and live.sh: a private nats-server on free loopback ports (started by
# scripts/lib/nats.sh), and dozorovudid-tap subscribed to a subject with its records as JSON
# lines in a file.

# shellcheck source=../../scripts/lib/nats.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/nats.sh"

# Subscriptions the nats-server with monitoring port $MON holds (0 while it does not answer).
subscriptions() {
  python3 -c "import json,urllib.request as u; print(json.load(u.urlopen('http://127.0.0.1:$MON/subsz'))['num_subscriptions'])" \
    2>/dev/null || echo 0
}

# start_records TAP SUBJECT WORK: starts the nats-server (log WORK/nats.log) and the tap
# (records WORK/records.jsonl, log WORK/tap.log), and returns once the tap is subscribed.
# Sets PORT, MON, URL, NATS_PID and TAP_PID; the caller stops both.
start_records() {
  local tap="$1" subject="$2" work="$3"
  nats_start --monitor "$work/nats.log"
  MON=$MONITOR
  "$tap" -nats-url "$URL" -subject "$subject" -fingerprints "" >"$work/records.jsonl" \
    2>"$work/tap.log" &
  TAP_PID=$!
  for _ in $(seq 100); do
    [ "$(subscriptions)" -gt 0 ] && break
    sleep 0.1
  done
}
