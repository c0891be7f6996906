#!/usr/bin/python3
"""Derived copies of a capture from make_capture.sh, harder for a reassembler.

    derive.py IN.pcap OUTDIR [--port 8080] [--seed N] [--only wrapped|swapped|holes|stats]

Writes into OUTDIR:
  swapped.pcap  about 10% of the pairs of successive client->server data segments of a
                connection trade places in the file (each slot keeps its timestamp);
  wrapped.pcap  the client->server sequence numbers of several connections moved, with the
                server's ACK numbers and SACK blocks, so that they pass 2^32 inside a request
                head that spans segments (in one of them right at a segment boundary, in the
                others inside a segment);
  holes.pcap    20 client->server data segments removed, each carrying bytes of a request
                head that spans segments, with every re-sent copy of their bytes, so the
                bytes are really gone;
  holes.lost    the requests whose head lost bytes, one a line:
                "client_port tcp_seq_of_the_head's_first_byte method url".
It also prints what the capture holds: requests, heads spanning segments, pipelined
requests, re-sent and out-of-order segments. Rewritten packets get fresh checksums.
"""
import argparse
import os
import random
import sys

from scapy.all import IP, TCP, rdpcap, wrpcap  # noqa: E402

MOD = 1 << 32


class Flow:
    """The client->server half of one connection, its segments and its requests."""

    def __init__(self, key, start):
        self.key = key          # (client ip, client port, server ip, server port)
        self.start = start      # packets of the connection: indexes start to stop - 1
        self.stop = None
        self.isn = None         # sequence number of the SYN, when seen
        self.segs = []          # (packet index, seq, payload length), in file order
        self.first = []         # the first copy of each byte range, as (index, rel, end)
        self.requests = []      # dicts: rel, end (of the head), method, url, segs, spans

    def base(self):
        return (self.isn + 1) % MOD if self.isn is not None else min(s for _, s, _ in self.segs)

    def rel(self, seq):
        return (seq - self.base()) % MOD


def load(path, port):
    pkts = rdpcap(path)
    current = {}
    every = []
    for i, p in enumerate(pkts):
        if IP not in p or TCP not in p:
            continue
        ip, tcp = p[IP], p[TCP]
        if tcp.dport != port:
            continue
        key = (ip.src, tcp.sport, ip.dst, tcp.dport)
        old = current.get(key)
        if tcp.flags.S and not (old and old.isn == tcp.seq):  # a re-sent SYN is the same
            if old:
                old.stop = i  # the port is used again by a new connection
            current[key] = Flow(key, i)
            current[key].isn = tcp.seq
            every.append(current[key])
            continue
        if key not in current:
            current[key] = Flow(key, 0)
            every.append(current[key])
        n = len(tcp.payload)
        if n:
            current[key].segs.append((i, tcp.seq, n))
    return pkts, [f for f in every if f.segs]


def body_end(stream, have, pos, fields):
    """End of the body that starts at pos, or None when it runs past what was captured."""
    te = fields.get("transfer-encoding", "").lower()
    if "chunked" in te:
        while True:
            eol = stream.find(b"\r\n", pos)
            if eol < 0:
                return None
            n = int(stream[pos:eol].split(b";")[0], 16)
            pos = eol + 2
            if n == 0:
                while True:  # trailers up to the empty line
                    eol = stream.find(b"\r\n", pos)
                    if eol < 0:
                        return None
                    if eol == pos:
                        return eol + 2
                    pos = eol + 2
            pos += n + 2
    return pos + int(fields.get("content-length", "0"))


def analyse(pkts, flow):
    """Rebuilds the client's byte stream from the first copy of every byte and finds the
    request heads in it."""
    size = max(flow.rel(s) + n for _, s, n in flow.segs)
    stream = bytearray(size)
    have = bytearray(size)
    stats = {"resent": 0, "ooo": 0}
    highest = 0
    for i, seq, n in flow.segs:
        r = flow.rel(seq)
        missing = have[r:r + n].count(0)
        if not missing:
            stats["resent"] += 1
            continue
        if r > highest:
            stats["ooo"] += 1  # a hole before it: filled later, or never
        highest = max(highest, r + n)
        data = bytes(pkts[i][TCP].payload)
        if missing == n:
            stream[r:r + n] = data
            have[r:r + n] = b"\x01" * n
        else:
            for k in range(r, r + n):
                if not have[k]:
                    stream[k] = data[k - r]
                    have[k] = 1
        flow.first.append((i, r, r + n))
    stream = bytes(stream)
    pos = 0
    while pos < size:
        end = stream.find(b"\r\n\r\n", pos)
        if end < 0 or not all(have[pos:end + 4]):
            break
        head = stream[pos:end].decode("latin-1").split("\r\n")
        parts = head[0].split(" ")
        if len(parts) != 3:
            break
        fields = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip()
        req = {"rel": pos, "end": end + 4, "method": parts[0], "url": parts[1]}
        covering = [(i, a, b) for i, a, b in flow.first if a < req["end"] and b > pos]
        req["segs"] = covering
        req["spans"] = not any(a <= pos and b >= req["end"] for _, a, b in covering)
        req["alone"] = any(a == pos and b >= req["end"] for _, a, b in covering)
        flow.requests.append(req)
        nxt = body_end(stream, have, end + 4, fields)
        if nxt is None:
            break
        pos = nxt
    return stats


def fix(p):
    del p[IP].chksum
    del p[TCP].chksum


def shift_acks(p, delta):
    tcp = p[TCP]
    if tcp.flags.A:
        tcp.ack = (tcp.ack + delta) % MOD
    opts = []
    for name, val in tcp.options:
        if name == "SAck":
            val = tuple((v + delta) % MOD for v in val)
        opts.append((name, val))
    tcp.options = opts


def wrapped(pkts, flows, rng, count=6):
    out = pkts.copy()
    chosen = [f for f in flows if any(r["spans"] and len(r["segs"]) >= 2 for r in f.requests)]
    chosen = chosen[:: max(1, len(chosen) // count)][:count]
    done = []
    for n, f in enumerate(chosen):
        req = next(r for r in f.requests if r["spans"] and len(r["segs"]) >= 2)
        if n == 0:
            wrap = req["segs"][1][1]  # the head's second segment starts at seq 0
        else:
            wrap = rng.randint(req["rel"] + 1, req["end"] - 2)
        delta = (0 - (f.base() + wrap)) % MOD
        cip, cport, sip, sport = f.key
        for i in range(f.start, f.stop or len(out)):
            p = out[i]
            if IP not in p or TCP not in p:
                continue
            ip, tcp = p[IP], p[TCP]
            if (ip.src, tcp.sport, ip.dst, tcp.dport) == f.key:
                p = p.copy()
                p[TCP].seq = (tcp.seq + delta) % MOD
                fix(p)
                out[i] = p
            elif (ip.src, tcp.sport, ip.dst, tcp.dport) == (sip, sport, cip, cport):
                p = p.copy()
                shift_acks(p, delta)
                fix(p)
                out[i] = p
        done.append(f"{cport} head seq {(f.base() + req['rel']) % MOD} -> "
                    f"{(f.base() + req['rel'] + delta) % MOD}, wraps {wrap - req['rel']} bytes "
                    f"into a {req['end'] - req['rel']}-byte head ({req['method']} {req['url'][:40]})")
    return out, done


def swapped(pkts, flows, rng, share=0.10):
    out = list(pkts)
    times = [p.time for p in pkts]
    n = 0
    for f in flows:
        idx = [i for i, _, _ in f.segs]
        k = 0
        while k + 1 < len(idx):
            if rng.random() < share:
                a, b = idx[k], idx[k + 1]
                out[a], out[b] = out[b], out[a]
                n += 1
                k += 2
            else:
                k += 1
    for i, p in enumerate(out):
        if p.time != times[i]:
            p = p.copy()
            p.time = times[i]
            out[i] = p
    return out, n


def holes(pkts, flows, rng, count=20):
    spanning = [(f, r) for f in flows for r in f.requests if r["spans"]]
    by_flow = {}
    for f, r in spanning:
        by_flow.setdefault(id(f), []).append((f, r))
    # one head per connection while there are enough connections, spread over the file
    picks = [rng.choice(v) for v in by_flow.values()]
    rng.shuffle(picks)
    picks = picks[:count]
    if len(picks) < count:
        rest = [x for x in spanning if x not in picks]
        picks += rng.sample(rest, min(count - len(picks), len(rest)))
    drop = set()
    touched = {}
    for f, r in picks:
        _, a, b = rng.choice(r["segs"])
        for i, seq, n in f.segs:  # every copy holding any of these bytes
            s = f.rel(seq)
            if s < b and s + n > a:
                drop.add(i)
        touched[id(f)] = f
    lost = []
    for f in touched.values():
        kept = sorted((f.rel(s), f.rel(s) + n) for i, s, n in f.segs if i not in drop)
        gaps = []
        at = 0
        for s, e in kept:
            if s > at:
                gaps.append((at, s))
            at = max(at, e)
        for r in f.requests:
            if any(g0 < r["end"] and g1 > r["rel"] for g0, g1 in gaps):
                lost.append(f"{f.key[1]} {(f.base() + r['rel']) % MOD} {r['method']} {r['url']}")
    out = [p for i, p in enumerate(pkts) if i not in drop]
    return out, lost, len(picks), len(drop)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("pcap")
    ap.add_argument("outdir")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--only", choices=["swapped", "wrapped", "holes", "stats"])
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    pkts, flows = load(a.pcap, a.port)
    resent = ooo = 0
    for f in flows:
        s = analyse(pkts, f)
        resent += s["resent"]
        ooo += s["ooo"]
    reqs = [r for f in flows for r in f.requests]
    spans = sum(r["spans"] for r in reqs)
    alone = sum(r["alone"] for r in reqs)
    # a head that starts inside a segment follows other bytes written with it: pipelined
    inside = sum(1 for f in flows for r in f.requests
                 if not any(s == r["rel"] for _, s, _ in f.first))
    segs = sum(len(f.segs) for f in flows)
    print(f"{a.pcap}: {len(pkts)} packets, {len(flows)} connections with data, "
          f"{segs} client data segments")
    print(f"  requests found: {len(reqs)}; heads spanning segments: {spans}; heads alone at "
          f"the start of a segment (readable one segment at a time): {alone}")
    print(f"  heads starting inside a segment, after the bytes of an earlier request "
          f"(pipelined): {inside}")
    print(f"  client segments re-sent (bytes all seen before): {resent}; arriving after a "
          f"hole (out of order): {ooo}")
    sys.stdout.flush()

    if a.only in (None, "swapped"):
        out, n = swapped(pkts, flows, random.Random(a.seed))
        wrpcap(os.path.join(a.outdir, "swapped.pcap"), out)
        print(f"swapped.pcap: {n} pairs of client segments exchanged")
    if a.only in (None, "wrapped"):
        out, done = wrapped(pkts, flows, random.Random(a.seed + 1))
        wrpcap(os.path.join(a.outdir, "wrapped.pcap"), out)
        print(f"wrapped.pcap: {len(done)} connections moved")
        for line in done:
            print("  port " + line)
    if a.only in (None, "holes"):
        out, lost, n, dropped = holes(pkts, flows, random.Random(a.seed + 2))
        wrpcap(os.path.join(a.outdir, "holes.pcap"), out)
        with open(os.path.join(a.outdir, "holes.lost"), "w") as fh:
            fh.write("".join(line + "\n" for line in lost))
        print(f"holes.pcap: {n} segments cut ({dropped} packets with their copies); "
              f"holes.lost: {len(lost)} requests lost head bytes")


if __name__ == "__main__":
    main()
