# shellcheck shell=bash
# Sourced by the test, demo and benchmark scripts: a private nats-server on a free loopback
# port. The caller stops it by PID (nats_stop, or kill "$NATS_PID") when it ends.
#   free_port                    prints a free loopback TCP port
#   nats_start LOG [OPTION...]   starts `nats-server -a 127.0.0.1 -p PORT OPTION...` with its
#                                output in LOG and returns once the port answers (1 when it
#                                does not within 10 s); sets PORT, URL and NATS_PID
#   nats_start --monitor LOG [OPTION...]
#                                the same with a monitoring port (-m MONITOR) as well, also
#                                answering on return; sets MONITOR too
#   nats_stop                    stops the server started by nats_start, if any

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nats_answers PORT...: true when every loopback PORT accepts a connection.
nats_answers() {
  local p
  for p in "$@"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || return 1
  done
}

nats_start() {
  local monitor=0 log ports
  if [ "${1:-}" = --monitor ]; then
    monitor=1
    shift
  fi
  log="$1"
  shift
  PORT=$(free_port)
  ports=("$PORT")
  if [ "$monitor" = 1 ]; then
    MONITOR=$(free_port)
    ports+=("$MONITOR")
    set -- -m "$MONITOR" "$@"
  fi
  nats-server -a 127.0.0.1 -p "$PORT" "$@" >"$log" 2>&1 &
  NATS_PID=$!
  URL="nats://127.0.0.1:$PORT"
  local _
  for _ in $(seq 100); do
    nats_answers "${ports[@]}" && return 0
    kill -0 "$NATS_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "nats-server on 127.0.0.1:$PORT did not start; its log: $log" >&2
  return 1
}

nats_stop() {
  if [ -n "${NATS_PID:-}" ]; then
    kill "$NATS_PID" 2>/dev/null || true
  fi
}
