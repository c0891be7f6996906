#!/usr/bin/python3
"""HTTP/1.1 client for make_ajp_capture.sh: talks to apache2, which hands every request on
to tomcat over AJP13, so what matters is the AJP traffic the requests turn into.

Sends TOTAL requests over keep-alive connections of 1 to 25 requests, WORKERS connections
at a time (default 3), and reads every response so each connection stays in step. Every
request has its own path, /r/NNNNNN (a servlet that reads the whole body) or, for about 6%,
/n/NNNNNN (no servlet: tomcat answers 404, or 405 to a PUT, without reading the body).
No query strings.

The mix, by share of requests:
  small GETs (300-700 B heads)                                       ~34%
  GETs with a 2-6 KB Cookie (the Forward Request spans 2-5 segments)  ~20%
  GETs with a long User-Agent (300 B-1.2 KB) and Referer (0.8-3 KB)   ~10%
  HEAD, DELETE, OPTIONS                                                ~7%
  POST and PUT with Content-Length: 10-500 B, 512-767 B, 1-8 KB and
  8-24 KB bodies (the larger ones go in several AJP body packets)     ~22%
  POST with a chunked body of 100 B-12 KB in 1-6 chunks                ~7%
A third of the POSTs and PUTs carry a 2-4 KB Cookie too; a fifth of all requests carry
X-Forwarded-For, a tenth ask the servlet for a 2-12 KB answer (X-Reply-Bytes). A head
never grows past MAXHEAD bytes (default 7600, so the Forward Request fits an 8 KB AJP
packet). The same seed gives the same requests; only the order in which the workers'
connections interleave varies.

Writes "METHOD PATH" of every request sent, in the order made, to SENT_FILE if given.

    ajp_client.py HOST PORT TOTAL SEED [MAXHEAD] [SENT_FILE]
"""
import os
import queue
import random
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Reader, word, TOKEN, USER_AGENTS  # noqa: E402

WORKERS = int(os.environ.get("WORKERS", "3"))
LANGS = ["en-US,en;q=0.9", "de-DE,de;q=0.9,en;q=0.6", "fr-FR,fr;q=0.8,en-US;q=0.5,en;q=0.3"]
ACCEPTS = ["*/*", "application/json",
           "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"]
TYPES = ["application/x-www-form-urlencoded", "application/json", "text/plain",
         "application/octet-stream"]


def body_size(rng):
    roll = rng.random()
    if roll < 0.30:
        return rng.randint(10, 500)
    if roll < 0.45:  # a body packet whose chunk length starts with the byte 0x02
        return rng.randint(512, 767)
    if roll < 0.72:
        return rng.randint(1000, 8000)
    return rng.randint(8200, 24000)


def cookie_of(rng, serial, size):
    cookie = f"JSESSIONID={word(rng, 32).upper()}; rid={serial}"
    while len(cookie) < size:
        cookie += f"; {word(rng, rng.randint(3, 10))}={word(rng, rng.randint(10, 160), TOKEN)}"
    return cookie[:size]


def make_request(rng, serial, maxhead):
    """One request: (method, path, bytes)."""
    kind = rng.choices(["small", "cookie", "ua", "other", "cl", "chunked"],
                       [34, 20, 10, 7, 22, 7])[0]
    method = "GET"
    if kind == "other":
        method = rng.choice(["HEAD", "HEAD", "DELETE", "OPTIONS"])
    elif kind == "cl":
        method = rng.choices(["POST", "PUT"], [3, 1])[0]
    elif kind == "chunked":
        method = "POST"
    path = f"/{'n' if rng.random() < 0.06 else 'r'}/{serial:06d}"

    headers = [("Host", rng.choice(["10.78.0.1", "10.78.0.1:8080", "127.0.0.1:8080"]))]
    ua = rng.choice(USER_AGENTS)
    if kind == "ua":
        ua += " " + " ".join(f"{word(rng, rng.randint(3, 12))}/{rng.randint(1, 99)}.{rng.randint(0, 9)}"
                             for _ in range(rng.randint(30, 110)))
    headers.append(("User-Agent", ua))
    headers.append(("Accept", rng.choice(ACCEPTS)))
    if rng.random() < 0.7:
        headers.append(("Accept-Language", rng.choice(LANGS)))
    if rng.random() < 0.6:
        headers.append(("Accept-Encoding", "gzip, deflate, br"))
    if kind == "ua":
        ref = f"http://10.78.0.1/from/{serial}/{word(rng, 20)}?utm_source="
        headers.append(("Referer", ref + word(rng, rng.randint(800, 3000), TOKEN)))
    elif rng.random() < 0.5:
        headers.append(("Referer", f"http://10.78.0.1/from/{serial}/{word(rng, rng.randint(5, 40))}"))
    if rng.random() < 0.2:
        headers.append(("X-Forwarded-For", f"203.0.113.{rng.randint(1, 254)}"
                        + (f", 198.51.100.{rng.randint(1, 254)}" if rng.random() < 0.3 else "")))
    if rng.random() < 0.1:
        headers.append(("X-Reply-Bytes", str(rng.randint(2000, 12000))))

    body = b""
    if kind in ("cl", "chunked"):
        body = word(rng, rng.randint(100, 12000) if kind == "chunked" else body_size(rng)).encode()
        headers.append(("Content-Type", rng.choice(TYPES)))
        headers.append(("Transfer-Encoding", "chunked") if kind == "chunked"
                       else ("Content-Length", str(len(body))))

    cookie = None
    if kind == "cookie":
        cookie = cookie_of(rng, serial, rng.randint(2000, 6000))
    elif kind in ("cl", "chunked") and rng.random() < 0.33:
        cookie = cookie_of(rng, serial, rng.randint(2000, 4000))
    elif rng.random() < 0.5:
        cookie = cookie_of(rng, serial, rng.randint(40, 200))
    if cookie:
        used = len(f"{method} {path} HTTP/1.1\r\n") + sum(len(k) + len(v) + 4 for k, v in headers)
        room = maxhead - used - len("Cookie: \r\n\r\n")
        if room < len(cookie):
            cookie = cookie[:max(room, 20)]
        headers.append(("Cookie", cookie))
    rest = headers[1:]
    rng.shuffle(rest)
    headers = headers[:1] + rest

    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    out = head.encode() + b"\r\n"
    if kind == "chunked":
        cuts = sorted(rng.sample(range(1, len(body)), rng.randint(0, 5)))
        for a, b in zip([0] + cuts, cuts + [len(body)]):
            out += f"{b - a:x}\r\n".encode() + body[a:b] + b"\r\n"
        out += b"0\r\n\r\n"
    else:
        out += body
    return method, path, out


def connect(host, port):
    sock = socket.create_connection((host, port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock, Reader(sock)


def worker(host, port, groups, tally, lock):
    try:
        serve(host, port, groups, tally, lock)
    except Exception as e:  # noqa: BLE001 - told in main, which then fails
        with lock:
            tally["errors"] = tally.get("errors", []) + [repr(e)]


def serve(host, port, groups, tally, lock):
    while True:
        try:
            group = groups.get_nowait()
        except queue.Empty:
            return
        sock, reader = connect(host, port)
        opened = 1
        statuses = {}
        for i, (method, _, data) in enumerate(group):
            sock.sendall(data)
            status, keep = reader.response(method)
            statuses[status] = statuses.get(status, 0) + 1
            if not keep and i + 1 < len(group):  # apache ended it: go on over a new one
                sock.close()
                sock, reader = connect(host, port)
                opened += 1
        sock.close()
        with lock:
            tally["connections"] += opened
            for s, n in statuses.items():
                tally[s] = tally.get(s, 0) + n


def main():
    host, port, total, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    maxhead = int(sys.argv[5]) if len(sys.argv) > 5 else 7600
    rng = random.Random(seed)
    groups = queue.Queue()
    made = []
    serial = 0
    while serial < total:
        n = min(rng.randint(1, 25), total - serial)
        group = []
        for _ in range(n):
            serial += 1
            group.append(make_request(rng, serial, maxhead))
        made.extend(group)
        groups.put(group)
    if len(sys.argv) > 6:
        with open(sys.argv[6], "w") as f:
            f.writelines(f"{m} {p}\n" for m, p, _ in made)

    tally = {"connections": 0}
    lock = threading.Lock()
    threads = [threading.Thread(target=worker, args=(host, port, groups, tally, lock))
               for _ in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = ", ".join(f"{n} x {s}" for s, n in sorted((k, v) for k, v in tally.items()
                                                         if isinstance(k, int)))
    print(f"client: {total} requests over {tally['connections']} connections "
          f"({WORKERS} at a time), {sum(len(d) for _, _, d in made)} bytes; answers: {statuses}",
          file=sys.stderr)
    if tally.get("errors"):
        sys.exit("client: " + "; ".join(tally["errors"]))


if __name__ == "__main__":
    main()
