#!/usr/bin/env bash
# Records real HTTP traffic for the reassembly checks. Three network namespaces: the client
# (10.77.0.2) and the server (10.77.0.1) each reach a bridge in a middle namespace over a
# veth pair (MTU 1500, offloads off so the capture sees wire-size segments). nginx listens
# on 10.77.0.1:8080, client.py talks to it, and tcpdump records on the server's veth.
# nft in the bridge's forward hook drops a share of packets, so the capture holds what a
# real one does:
#   - about 1.5% of the client's data segments: the capture sees a hole that the
#     retransmission fills later;
#   - about 1.2% of the server's packets (ACKs and responses): the client re-sends
#     segments the capture has already seen.
# (Dropping in the client's own output hook would not do: TCP sees the local error and
# holds back what follows, so the capture would never show a hole.)
#
#   bash bench/reassembly/make_capture.sh OUTDIR [REQUESTS] [SEED]
#
# Writes OUTDIR/capture.pcap, OUTDIR/access.log (nginx's log: combined, then request
# length, client port, connection serial and request number on it) and prints the number
# of requests nginx logged. Needs root (namespaces, nft). The namespaces go away on any
# exit. DATA_LOSS and SERVER_LOSS (per mille) change the drop rates.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
OUT="${1:?usage: make_capture.sh OUTDIR [REQUESTS] [SEED]}"
REQUESTS="${2:-3000}"
SEED="${3:-20240611}"
DATA_LOSS="${DATA_LOSS:-15}"
SERVER_LOSS="${SERVER_LOSS:-12}"
PY=/usr/bin/python3

for t in nginx tcpdump nft ethtool ip; do
  command -v "$t" >/dev/null || {
    echo "needs $t: apt-get install -y nginx tcpdump nftables ethtool iproute2" >&2
    exit 1
  }
done

mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
RUN="$OUT/nginx"
rm -rf "$RUN"
mkdir -p "$RUN"
rm -f "$OUT/capture.pcap" "$OUT/access.log"

SRV="doz-rsm-srv-$$"
CLI="doz-rsm-cli-$$"
MID="doz-rsm-mid-$$"
VS="rsms$$"
VC="rsmc$$"
DUMP_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$DUMP_PID" ] && kill -INT "$DUMP_PID" 2>/dev/null && wait "$DUMP_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  for ns in "$CLI" "$SRV" "$MID"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

for ns in "$SRV" "$CLI" "$MID"; do ip netns add "$ns"; done
ip -n "$MID" link add br0 type bridge
ip link add "$VS" netns "$SRV" mtu 1500 type veth peer name s0 netns "$MID" mtu 1500
ip link add "$VC" netns "$CLI" mtu 1500 type veth peer name c0 netns "$MID" mtu 1500
ip -n "$SRV" addr add 10.77.0.1/24 dev "$VS"
ip -n "$CLI" addr add 10.77.0.2/24 dev "$VC"
for ns_dev in "$SRV:$VS" "$CLI:$VC" "$MID:s0" "$MID:c0"; do
  ns="${ns_dev%%:*}" dev="${ns_dev#*:}"
  ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off tx off rx off >/dev/null
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$dev" up
done
ip -n "$MID" link set s0 master br0
ip -n "$MID" link set c0 master br0
ip -n "$MID" link set br0 up

# Pure ACKs and SYNs are shorter than 100 bytes: only the client's data segments qualify.
ip netns exec "$MID" nft -f - <<NFT
table bridge loss {
  chain pass {
    type filter hook forward priority 0; policy accept;
    tcp dport 8080 ip length > 100 numgen random mod 1000 < $DATA_LOSS counter drop
    tcp sport 8080 numgen random mod 1000 < $SERVER_LOSS counter drop
  }
}
NFT

cat >"$RUN/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $RUN/nginx.pid;
error_log $RUN/error.log notice;
events { worker_connections 256; }
http {
  log_format bench '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status '
                   '\$body_bytes_sent "\$http_referer" "\$http_user_agent" '
                   '\$request_length \$remote_port \$connection \$connection_requests';
  access_log $RUN/access.log bench;
  client_body_temp_path $RUN/body;
  proxy_temp_path $RUN/proxy;
  fastcgi_temp_path $RUN/fastcgi;
  uwsgi_temp_path $RUN/uwsgi;
  scgi_temp_path $RUN/scgi;
  client_header_buffer_size 1k;
  large_client_header_buffers 4 16k;
  client_max_body_size 1m;
  client_body_buffer_size 16k;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  default_type text/plain;
  server {
    listen 10.77.0.1:8080;
    location /p/ { return 200 "ok\n"; }
    # sub_filter drops Content-Length: these responses go out chunked
    location /c/ { sub_filter_types text/plain; sub_filter "ok" "fine"; return 200 "ok chunked\n"; }
    location / { return 404; }
  }
}
CONF
ip netns exec "$SRV" nginx -e "$RUN/error.log" -p "$RUN" -c "$RUN/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 100); do  # nginx is up before the capture starts: the probe stays out of it
  ip netns exec "$CLI" bash -c '(exec 3<>/dev/tcp/10.77.0.1/8080) 2>/dev/null' && break
  sleep 0.1
done

ip netns exec "$SRV" tcpdump -i "$VS" -s 65535 -U -w "$OUT/capture.pcap" tcp port 8080 \
  2>"$RUN/tcpdump.log" &
DUMP_PID=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$RUN/tcpdump.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5

ip netns exec "$CLI" "$PY" "$HERE/client.py" 10.77.0.1 8080 "$REQUESTS" "$SEED"
sleep 1  # the last FINs and ACKs
read -r DROP_C DROP_S < <(ip netns exec "$MID" nft list table bridge loss |
  grep -o 'packets [0-9]*' | cut -d' ' -f2 | paste -sd' ')
echo "dropped: $DROP_C client data segments, $DROP_S server packets" >&2

kill -INT "$DUMP_PID"
wait "$DUMP_PID" || true
DUMP_PID=""
kill -QUIT "$NGINX_PID"
wait "$NGINX_PID" || true
NGINX_PID=""
tail -n 2 "$RUN/tcpdump.log" >&2
cp "$RUN/access.log" "$OUT/access.log"
echo "nginx logged $(wc -l <"$OUT/access.log") requests; capture: $OUT/capture.pcap"
