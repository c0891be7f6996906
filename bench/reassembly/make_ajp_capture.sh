#!/usr/bin/env bash
# Records real AJP13 traffic for the reassembly checks: apache2 (mod_proxy_ajp) in front of
# tomcat10. Three network namespaces: "web" (10.78.0.1, apache2 on 127.0.0.1:8080 and
# ajp_client.py) and "tomcat" (10.78.0.2, tomcat's AJP connector on 10.78.0.2:8009) each reach
# a bridge in a middle namespace over a veth pair (MTU 1500, offloads off so the capture sees
# wire-size segments). tcpdump records port 8009 on tomcat's veth. apache hands every request
# on with `ProxyPass / ajp://10.78.0.2:8009/`; tomcat runs a small servlet on /r/* that reads
# the whole request body (so tomcat asks for the rest of it with GET_BODY_CHUNK; GETs and
# HEADs without a body it leaves alone) and answers with a short text; /n/* has no servlet
# and gets a 404 (a PUT a 405) without the body being read.
# nft in the bridge's forward hook drops a share of packets, as on a real link:
#   - DATA_LOSS per mille (default 10) of apache's data segments: the capture sees a hole
#     that the retransmission fills later;
#   - TOMCAT_LOSS per mille (default 8) of tomcat's packets (ACKs, answers, GET_BODY_CHUNK):
#     apache re-sends segments the capture already holds.
# Both may be 0.
#
#   bash bench/reassembly/make_ajp_capture.sh OUTDIR [REQUESTS] [SEED]
#   bash bench/reassembly/make_ajp_capture.sh --stats CAPTURE [ACCESS_LOG]
#
# Writes OUTDIR/ajp.pcap and OUTDIR/ajp.access.log (apache's log, "%m %U %>s %I %B" a line:
# method, path, status, bytes received with the head, bytes of the answer's body), checks
# that apache logged once each request the client sent (its list: OUTDIR/ajp.sent), and
# prints what the capture holds (the same as --stats prints for any capture of port 8009):
# Forward Requests and how many span segments, body packets, tomcat's GET_BODY_CHUNKs,
# retransmitted segments, and whether the Forward Requests' method and URI match the log. Runs from OUTDIR/apache
# and OUTDIR/tomcat (configuration, logs, the servlet). Needs root (namespaces, nft),
# apache2, tomcat10 and a JDK (javac, for the servlet). The namespaces go away on any exit.
# AJP_PACKET (default 8192, the usual) sets tomcat's packetSize and apache's
# ProxyIOBufferSize together; heads stay below it. WORKERS sets the client's connections
# at a time (3).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3

# Reads a capture of port 8009: reassembles each direction of each connection by sequence
# number (first copy of every byte wins), walks the AJP packets and tells which segments
# carried the bytes of each.
stats() {
  "$PY" - "$@" <<'PY'
import bisect
import collections
import struct
import sys

MOD = 1 << 32
METHODS = ["UNKNOWN", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "PROPFIND",
           "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "ACL", "REPORT",
           "VERSION-CONTROL", "CHECKIN", "CHECKOUT", "UNCHECKOUT", "SEARCH", "MKWORKSPACE",
           "UPDATE", "LABEL", "MERGE", "BASELINE-CONTROL", "MKACTIVITY"]


def frames(path):
    data = open(path, "rb").read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        e = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        e = ">"
    else:
        sys.exit(f"{path}: not a pcap file")
    link = struct.unpack(e + "I", data[20:24])[0]
    off, n = 24, 0
    while off + 16 <= len(data):
        incl = struct.unpack(e + "I", data[off + 8:off + 12])[0]
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        n += 1
        if link == 1:
            at, kind = 14, frame[12:14]
            while kind in (b"\x81\x00", b"\x88\xa8"):
                kind, at = frame[at + 2:at + 4], at + 4
            if kind != b"\x08\x00":
                continue
            ip = frame[at:]
        elif link == 113:
            ip = frame[16:]
        elif link in (12, 101):
            ip = frame
        else:
            sys.exit(f"{path}: link type {link} not read here")
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        tcp = ip[(ip[0] & 15) * 4:struct.unpack(">H", ip[2:4])[0]]
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        yield n, (ip[12:16], sport, ip[16:20], dport), seq, tcp[13], tcp[(tcp[12] >> 4) * 4:]


class Half:
    """One direction of one connection."""

    def __init__(self, isn):
        self.isn = isn
        self.segs = []  # (frame, seq, payload) in file order

    def assemble(self):
        base = (self.isn + 1) % MOD if self.isn is not None else self.segs[0][1]
        covered, pieces = [], []  # merged [start, end) byte ranges; new bytes per frame
        top = retrans = stale = after_hole = 0
        self.fills = set()  # frames that brought bytes behind the highest seen: holes filled
        for frame, seq, data in self.segs:
            a = (seq - base) % MOD
            if a >= MOD // 2:
                a -= MOD
            b = a + len(data)
            if b <= 0:
                retrans += 1
                stale += 1
                continue
            if a < top:
                retrans += 1
            elif a > top:
                after_hole += 1
            new, x = [], max(a, 0)
            for s, t in covered:
                if t <= x or s >= b:
                    continue
                if s > x:
                    new.append((x, s))
                x = max(x, t)
            if x < b:
                new.append((x, b))
            if not new:
                stale += 1
            elif a < top:
                self.fills.add(frame)
            for s, t in new:
                pieces.append((s, t, frame, data[s - a:t - a]))
                covered.append((s, t))
            covered.sort()
            merged = []
            for s, t in covered:
                if merged and s <= merged[-1][1]:
                    merged[-1] = (merged[-1][0], max(merged[-1][1], t))
                else:
                    merged.append((s, t))
            covered = merged
            top = max(top, b)
        pieces.sort()
        buf, self.starts, self.frames, pos = bytearray(), [], [], 0
        for s, t, frame, data in pieces:
            if s != pos:
                break  # bytes the capture never got: the stream stops here
            self.starts.append(s)
            self.frames.append(frame)
            buf += data
            pos = t
        self.buf = bytes(buf)
        self.gap = pos < (covered[-1][1] if covered else 0)
        self.retrans, self.stale, self.after_hole = retrans, stale, after_hole

    def carried_by(self, a, b):
        """Frames that brought the bytes [a, b)."""
        i = bisect.bisect_right(self.starts, a) - 1
        j = bisect.bisect_right(self.starts, b - 1) - 1
        return set(self.frames[i:j + 1])


def string(p, at):
    n = struct.unpack(">H", p[at:at + 2])[0]
    if n == 0xFFFF:
        return None, at + 2
    if p[at + 2 + n] != 0:
        raise ValueError("string without its NUL")
    return p[at + 2:at + 2 + n].decode("latin-1"), at + 3 + n


def forward_request(p):
    """(method, uri, headers) of a Forward Request, or None if p is not one."""
    if len(p) < 2 or p[0] != 2:
        return None
    try:
        code, at = p[1], 2
        _, at = string(p, at)        # protocol
        uri, at = string(p, at)
        for _ in range(3):           # remote_addr, remote_host, server_name
            _, at = string(p, at)
        at += 3                      # server_port, is_ssl
        count = struct.unpack(">H", p[at:at + 2])[0]
        at += 2
        headers = {}
        for _ in range(count):
            if p[at] == 0xA0:
                name = {0x08: "content-length"}.get(p[at + 1], f"0xa0{p[at + 1]:02x}")
                at += 2
            else:
                name, at = string(p, at)
                name = name.lower()
            headers[name], at = string(p, at)
        method = METHODS[code] if code < len(METHODS) else None
        while True:
            attr = p[at]
            at += 1
            if attr == 0xFF:
                break
            if attr == 0x0A:         # req_attribute: name and value
                _, at = string(p, at)
            if attr == 0x0B:         # ssl_key_size: a number
                at += 2
                continue
            value, at = string(p, at)
            if attr == 0x0D:         # the stored method of a request with code 0xff
                method = value
        if at != len(p):
            return None
        return method, uri, headers
    except (IndexError, ValueError, struct.error):
        return None


def main():
    path = sys.argv[1]
    halves, current = [], {}
    for n, key, seq, flags, payload in frames(path):
        if 8009 not in (key[1], key[3]):
            continue
        h = current.get(key)
        if flags & 0x02:  # SYN: a new connection unless the same SYN again
            if h is None or h.isn != seq:
                h = current[key] = Half(seq)
                halves.append((key, h))
            continue
        if h is None:
            h = current[key] = Half(None)
            halves.append((key, h))
        if payload:
            h.segs.append((n, seq, payload))

    c = collections.Counter()
    methods = collections.Counter()
    uris = collections.Counter()
    most_segs = 0
    chunk_first_byte = collections.Counter()
    for key, h in halves:
        if not h.segs:
            continue
        h.assemble()
        to_tomcat = key[3] == 8009
        side = "web" if to_tomcat else "tomcat"
        c[f"{side} segments"] += len(h.segs)
        c[f"{side} retrans"] += h.retrans
        c[f"{side} stale"] += h.stale
        c[f"{side} after_hole"] += h.after_hole
        c[f"{side} gaps"] += h.gap
        if to_tomcat:
            c["connections"] += 1
        starts = set(h.starts)
        buf, pos, req = h.buf, 0, None
        while pos + 4 <= len(buf):
            magic = b"\x12\x34" if to_tomcat else b"AB"
            if buf[pos:pos + 2] != magic:
                c[f"{side} lost track"] += 1
                break
            length = struct.unpack(">H", buf[pos + 2:pos + 4])[0]
            end = pos + 4 + length
            if end > len(buf):
                c[f"{side} cut off"] += 1
                break
            p = buf[pos + 4:end]
            carriers = h.carried_by(pos, end)
            segs = len(carriers)
            filled = bool(carriers & h.fills)
            inside = pos not in starts
            if not to_tomcat:
                c[f"tomcat type {p[0] if p else -1}"] += 1
                if p and p[0] == 5:
                    c["end reuse" if p[1:2] == b"\x01" else "end close"] += 1
                pos = end
                continue
            fr = forward_request(p)
            if fr:
                method, uri, headers = fr
                req = {"cl": int(headers.get("content-length", "0") or 0),
                       "chunked": "chunked" in headers.get("transfer-encoding", "").lower(),
                       "got": 0, "packets": 0, "last_empty": False, "uri": uri}
                c["forward"] += 1
                c["forward spanning"] += segs > 1
                c["forward inside"] += inside
                c["forward filled"] += filled
                most_segs = max(most_segs, segs)
                methods[method] += 1
                uris[(method, uri)] += 1
                if req["cl"]:
                    c["cl requests"] += 1
                if req["chunked"]:
                    c["chunked requests"] += 1
            elif length == 0 or (length >= 2 and struct.unpack(">H", p[:2])[0] == length - 2):
                n = length - 2 if length else 0
                c["body"] += 1
                c["body empty"] += n == 0
                c["body length 0"] += length == 0
                c["body spanning"] += segs > 1
                c["body inside"] += inside
                c["body filled"] += filled
                c["body largest"] = max(c["body largest"], n)
                if length:
                    chunk_first_byte[p[0]] += 1
                if req is not None:
                    req["got"] += n
                    req["packets"] += 1
                    req["last_empty"] = n == 0
                    if req["cl"] and req["packets"] == 1:
                        c["cl first packet right after"] += 1
                    if req["cl"] and n and req["got"] >= req["cl"] > req["got"] - n:
                        c["cl complete"] += 1
                    if req["chunked"] and n == 0:
                        c["chunked ended empty"] += 1
                    if req["cl"] and n == 0:
                        c["cl empty after"] += 1
            else:
                c[f"other type {p[0] if p else -1}"] += 1
            pos = end

    def pct(a, b):
        return f"{100 * a / b:.1f}%" if b else "-"

    print(f"AJP connections: {c['connections']}")
    print(f"Forward Requests: {c['forward']}; spanning more than one segment: "
          f"{c['forward spanning']} ({pct(c['forward spanning'], c['forward'])}), "
          f"up to {most_segs} segments; starting inside a segment: {c['forward inside']}; "
          f"completed by a retransmission that filled a hole: {c['forward filled']}")
    print("  methods: " + ", ".join(f"{m} {n}" for m, n in methods.most_common()))
    print(f"body packets: {c['body']} (spanning segments {c['body spanning']}, starting inside "
          f"a segment {c['body inside']}, completed by a retransmission {c['body filled']}, "
          f"largest chunk {c['body largest']} B); empty: "
          f"{c['body empty']} ({c['body length 0']} of them with no chunk length at all)")
    print("  chunk length's first byte: " + ", ".join(
        f"0x{b:02x} {n}" for b, n in sorted(chunk_first_byte.items())))
    print(f"  with Content-Length: {c['cl requests']} requests, {c['cl complete']} whose body "
          f"went over AJP in full; an empty packet after: {c['cl empty after']}")
    print(f"  chunked: {c['chunked requests']} requests, {c['chunked ended empty']} ended by an "
          f"empty body packet")
    names = {3: "SEND_BODY_CHUNK", 4: "SEND_HEADERS", 5: "END_RESPONSE", 6: "GET_BODY_CHUNK",
             9: "CPONG"}
    print("tomcat's packets: " + ", ".join(
        f"{names.get(int(k.split()[-1]), k.split()[-1])} {n}"
        for k, n in sorted(c.items()) if k.startswith("tomcat type "))
        + f" (END_RESPONSE reuse {c['end reuse']}, close {c['end close']})")
    for side in ("web", "tomcat"):
        print(f"{side}->{'tomcat' if side == 'web' else 'web'} data segments: "
              f"{c[side + ' segments']}; retransmitted {c[side + ' retrans']} (nothing new in "
              f"{c[side + ' stale']}), after a hole {c[side + ' after_hole']}")
    trouble = {k: n for k, n in c.items()
               if n and (k.startswith("other") or k.endswith(("lost track", "cut off", "gaps")))}
    if trouble:
        print("NOT READ: " + ", ".join(f"{k} {n}" for k, n in sorted(trouble.items())))
    if len(sys.argv) > 2:
        logged = collections.Counter(tuple(line.split()[:2]) for line in open(sys.argv[2])
                                     if line.strip())
        missing = sum((logged - uris).values())
        extra = sum((uris - logged).values())
        print(f"access log: {sum(logged.values())} requests; Forward Requests matching them "
              f"(method, URI): {sum((logged & uris).values())}, missing {missing}, extra {extra}")
        if missing or extra or trouble:
            sys.exit(1)


main()
PY
}

if [ "${1:-}" = "--stats" ]; then
  shift
  stats "${1:?usage: make_ajp_capture.sh --stats CAPTURE [ACCESS_LOG]}" "${@:2}"
  exit
fi

OUT="${1:?usage: make_ajp_capture.sh OUTDIR [REQUESTS] [SEED]}"
REQUESTS="${2:-3000}"
SEED="${3:-20240611}"
DATA_LOSS="${DATA_LOSS:-10}"
TOMCAT_LOSS="${TOMCAT_LOSS:-8}"
AJP_PACKET="${AJP_PACKET:-8192}"
MAXHEAD=$(( AJP_PACKET - 600 < 16000 ? AJP_PACKET - 600 : 16000 ))
WEB_IP=10.78.0.1
TOMCAT_IP=10.78.0.2
CATALINA_HOME=/usr/share/tomcat10
MODS=/usr/lib/apache2/modules

for t in apache2 tcpdump nft ethtool ip javac java; do
  command -v "$t" >/dev/null || {
    echo "needs $t: apt-get install -y apache2 tomcat10 default-jdk-headless tcpdump nftables ethtool iproute2" >&2
    exit 1
  }
done
[ -f "$CATALINA_HOME/bin/catalina.sh" ] || { echo "needs tomcat10: apt-get install -y tomcat10" >&2; exit 1; }

mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
WEB="$OUT/apache"
TC="$OUT/tomcat"
rm -rf "$WEB" "$TC"
mkdir -p "$WEB/htdocs" "$TC"/{conf,logs,temp,work,src} "$TC/webapps/ROOT/WEB-INF/classes"
rm -f "$OUT/ajp.pcap" "$OUT/ajp.access.log" "$OUT/ajp.sent"

NS_WEB="doz-ajp-web-$$"
NS_TC="doz-ajp-tc-$$"
NS_MID="doz-ajp-mid-$$"
VW="ajpw$$"
VT="ajpt$$"
DUMP_PID=""
APACHE_PID=""
TOMCAT_PID=""
cleanup() {
  [ -n "$DUMP_PID" ] && kill -INT "$DUMP_PID" 2>/dev/null && wait "$DUMP_PID" 2>/dev/null || true
  [ -n "$APACHE_PID" ] && kill -TERM "$APACHE_PID" 2>/dev/null && wait "$APACHE_PID" 2>/dev/null || true
  [ -n "$TOMCAT_PID" ] && kill -TERM "$TOMCAT_PID" 2>/dev/null && wait "$TOMCAT_PID" 2>/dev/null || true
  for ns in "$NS_WEB" "$NS_TC" "$NS_MID"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

for ns in "$NS_WEB" "$NS_TC" "$NS_MID"; do ip netns add "$ns"; done
ip -n "$NS_MID" link add br0 type bridge
ip link add "$VW" netns "$NS_WEB" mtu 1500 type veth peer name w0 netns "$NS_MID" mtu 1500
ip link add "$VT" netns "$NS_TC" mtu 1500 type veth peer name t0 netns "$NS_MID" mtu 1500
ip -n "$NS_WEB" addr add "$WEB_IP/24" dev "$VW"
ip -n "$NS_TC" addr add "$TOMCAT_IP/24" dev "$VT"
for ns_dev in "$NS_WEB:$VW" "$NS_TC:$VT" "$NS_MID:w0" "$NS_MID:t0"; do
  ns="${ns_dev%%:*}" dev="${ns_dev#*:}"
  ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off tx off rx off >/dev/null
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$dev" up
done
ip -n "$NS_MID" link set w0 master br0
ip -n "$NS_MID" link set t0 master br0
ip -n "$NS_MID" link set br0 up

# Pure ACKs, SYNs and the 4-byte empty body packets are shorter than 100 bytes: only
# apache's data segments qualify. Tomcat's side loses packets of any kind.
ip netns exec "$NS_MID" nft -f - <<NFT
table bridge loss {
  chain pass {
    type filter hook forward priority 0; policy accept;
    tcp dport 8009 ip length > 100 numgen random mod 1000 < $DATA_LOSS counter drop
    tcp sport 8009 numgen random mod 1000 < $TOMCAT_LOSS counter drop
  }
}
NFT

# tomcat: its own CATALINA_BASE, an AJP connector only, one servlet.
cat >"$TC/src/Echo.java" <<'JAVA'
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

// Reads the whole request body (but not that of a GET or HEAD that declares none) and
// answers with what it got, padded to X-Reply-Bytes.
public class Echo extends HttpServlet {
  @Override
  protected void service(HttpServletRequest req, HttpServletResponse resp) throws IOException {
    long got = 0;
    boolean declared = req.getContentLengthLong() > 0 || req.getHeader("Transfer-Encoding") != null;
    boolean plain = "GET".equals(req.getMethod()) || "HEAD".equals(req.getMethod());
    if (declared || !plain) {
      InputStream in = req.getInputStream();
      byte[] buf = new byte[16384];
      for (int n; (n = in.read(buf)) > 0; ) {
        got += n;
      }
    }
    String line = req.getMethod() + " " + req.getRequestURI() + " read " + got + "\n";
    byte[] out = line.getBytes(StandardCharsets.US_ASCII);
    String want = req.getHeader("X-Reply-Bytes");
    if (want != null) {
      int size = Math.max(out.length, Math.min(Integer.parseInt(want), 1 << 20));
      byte[] padded = Arrays.copyOf(out, size);
      Arrays.fill(padded, out.length, size, (byte) 'x');
      out = padded;
    }
    resp.setContentType("text/plain");
    resp.setContentLength(out.length);
    if (!"HEAD".equals(req.getMethod())) {
      resp.getOutputStream().write(out);
    }
  }
}
JAVA
javac -nowarn -cp "$CATALINA_HOME/lib/servlet-api.jar" -d "$TC/webapps/ROOT/WEB-INF/classes" \
  "$TC/src/Echo.java"
cat >"$TC/webapps/ROOT/WEB-INF/web.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0" metadata-complete="true">
  <servlet><servlet-name>echo</servlet-name><servlet-class>Echo</servlet-class></servlet>
  <servlet-mapping><servlet-name>echo</servlet-name><url-pattern>/r/*</url-pattern></servlet-mapping>
</web-app>
XML
cat >"$TC/conf/web.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0">
  <servlet>
    <servlet-name>default</servlet-name>
    <servlet-class>org.apache.catalina.servlets.DefaultServlet</servlet-class>
    <init-param><param-name>listings</param-name><param-value>false</param-value></init-param>
  </servlet>
  <servlet-mapping><servlet-name>default</servlet-name><url-pattern>/</url-pattern></servlet-mapping>
</web-app>
XML
cat >"$TC/conf/server.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector protocol="AJP/1.3" address="$TOMCAT_IP" port="8009" secretRequired="false"
               packetSize="$AJP_PACKET" maxThreads="32" redirectPort="8443" />
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false">
        <Valve className="org.apache.catalina.valves.AccessLogValve" directory="logs"
               prefix="access" suffix=".log" rotatable="false" pattern="%m %U %s %B" />
      </Host>
    </Engine>
  </Service>
</Server>
XML
cp /etc/tomcat10/catalina.properties /etc/tomcat10/logging.properties "$TC/conf/"
ip netns exec "$NS_TC" env CATALINA_HOME="$CATALINA_HOME" CATALINA_BASE="$TC" \
  CATALINA_TMPDIR="$TC/temp" JAVA_OPTS="-Xms64m -Xmx384m -XX:+UseSerialGC -Djava.awt.headless=true" \
  "$CATALINA_HOME/bin/catalina.sh" run >"$TC/logs/catalina.out" 2>&1 &
TOMCAT_PID=$!  # catalina.sh run execs java

# apache: its own ServerRoot, one process (-X), mod_proxy_ajp in front of tomcat.
cat >"$WEB/httpd.conf" <<CONF
ServerRoot "$WEB"
ServerName $WEB_IP
Listen 127.0.0.1:8080
Listen $WEB_IP:8080
LoadModule mpm_event_module $MODS/mod_mpm_event.so
LoadModule authz_core_module $MODS/mod_authz_core.so
LoadModule proxy_module $MODS/mod_proxy.so
LoadModule proxy_ajp_module $MODS/mod_proxy_ajp.so
User www-data
Group www-data
PidFile "$WEB/httpd.pid"
DefaultRuntimeDir "$WEB"
DocumentRoot "$WEB/htdocs"
ErrorLog "$WEB/error.log"
LogLevel warn
LogFormat "%m %U %>s %I %B" ajp
CustomLog "$WEB/access.log" ajp
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 30
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
ProxyIOBufferSize $AJP_PACKET
ProxyPass / ajp://$TOMCAT_IP:8009/
CONF
ip netns exec "$NS_WEB" apache2 -X -d "$WEB" -f "$WEB/httpd.conf" 2>>"$WEB/error.log" &
APACHE_PID=$!

# Both are up before the capture starts: the probes stay out of it. Tomcat takes a while.
up=""
for _ in $(seq 600); do
  kill -0 "$TOMCAT_PID" 2>/dev/null || break
  if ip netns exec "$NS_WEB" bash -c "(exec 3<>/dev/tcp/$TOMCAT_IP/8009) 2>/dev/null"; then
    up=1
    break
  fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "tomcat did not open $TOMCAT_IP:8009; its log:" >&2
  tail -n 30 "$TC/logs/catalina.out" >&2
  exit 1
fi
for _ in $(seq 100); do  # tomcat closes the probe's connection only after a while
  [ -z "$(ip netns exec "$NS_TC" ss -Htn state all '( sport = :8009 )' | grep -v LISTEN)" ] && break
  sleep 0.1
done
up=""
for _ in $(seq 100); do
  kill -0 "$APACHE_PID" 2>/dev/null || break
  if ip netns exec "$NS_WEB" bash -c '(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null'; then
    up=1
    break
  fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "apache did not open 127.0.0.1:8080; its log:" >&2
  tail -n 30 "$WEB/error.log" >&2
  exit 1
fi

ip netns exec "$NS_TC" tcpdump -i "$VT" -s 65535 -U --immediate-mode -w "$OUT/ajp.pcap" tcp port 8009 \
  2>"$TC/logs/tcpdump.log" &
DUMP_PID=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$TC/logs/tcpdump.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5

ip netns exec "$NS_WEB" "$PY" "$HERE/ajp_client.py" 127.0.0.1 8080 "$REQUESTS" "$SEED" \
  "$MAXHEAD" "$OUT/ajp.sent"
sleep 1  # the last ACKs
read -r DROP_W DROP_T < <(ip netns exec "$NS_MID" nft list table bridge loss |
  grep -o 'packets [0-9]*' | cut -d' ' -f2 | paste -sd' ')
echo "dropped: $DROP_W apache data segments, $DROP_T tomcat packets" >&2

# apache first: its pooled AJP connections close, and the capture gets their FINs.
kill -TERM "$APACHE_PID"
wait "$APACHE_PID" || true
APACHE_PID=""
sleep 1
kill -INT "$DUMP_PID"
wait "$DUMP_PID" || true
DUMP_PID=""
kill -TERM "$TOMCAT_PID"
wait "$TOMCAT_PID" || true
TOMCAT_PID=""
tail -n 2 "$TC/logs/tcpdump.log" >&2
cp "$WEB/access.log" "$OUT/ajp.access.log"

logged=$(wc -l <"$OUT/ajp.access.log")
if diff <(sort "$OUT/ajp.sent") <(cut -d' ' -f1,2 "$OUT/ajp.access.log" | sort) >/dev/null; then
  echo "apache logged $logged requests: each of the $REQUESTS sent, once"
else
  echo "apache logged $logged requests, NOT once each of the $REQUESTS sent:" >&2
  diff <(sort "$OUT/ajp.sent") <(cut -d' ' -f1,2 "$OUT/ajp.access.log" | sort) | head >&2
  exit 1
fi
echo "statuses: $(cut -d' ' -f3 "$OUT/ajp.access.log" | sort | uniq -c | awk '{printf "%s x %s, ", $1, $2}' | sed 's/, $//')"
status=0
stats "$OUT/ajp.pcap" "$OUT/ajp.access.log" || status=1
if command -v tshark >/dev/null; then  # a second opinion; out-of-order reassembly is off by default
  ts() {
    tshark -n -r "$OUT/ajp.pcap" -o tcp.desegment_tcp_streams:TRUE \
      -o tcp.reassemble_out_of_order:TRUE -d tcp.port==8009,ajp13 "$@" 2>/dev/null
  }
  echo "tshark: $(ts -Y ajp13.method -T fields -e ajp13.uri | tr , '\n' | grep -c .) Forward Requests," \
    "$(ts -Y 'ajp13.method && tcp.segment.count > 1' | wc -l) frames completing one from segments," \
    "$(ts -Y tcp.analysis.retransmission | wc -l) retransmissions, $(ts -Y tcp.analysis.out_of_order | wc -l) out of order"
fi
echo "capture: $OUT/ajp.pcap ($(stat -c %s "$OUT/ajp.pcap") bytes)"
exit "$status"
