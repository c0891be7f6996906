#!/usr/bin/python3
"""HTTP/1.x client for make_capture.sh: plain sockets, no HTTP library.

Sends TOTAL requests to HOST:PORT over keep-alive connections of 1 to 20 requests, some of
them as bursts of 3 pipelined requests written with a single send(), and reads every
response (Content-Length, chunked, or up to the close) so the connection stays in step.
Heads run from about 300 B to 9 KB (cookies, bearer tokens, long referers, Accept-*
headers, now and then a long query string); POST and PUT carry 10 B to 3 KB bodies, sent
with Content-Length or chunked. The same seed gives the same requests, in the same order.

Every URL holds a serial number (`r=N`) so each request is unique in the capture; the
serial also appears in the Referer and Cookie, so a record that mixes fields of two
requests shows up in a comparison.

    client.py HOST PORT TOTAL SEED
"""
import random
import socket
import sys

USER_AGENTS = [
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "curl/7.88.1",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
]
HOSTS = ["10.77.0.1:8080", "10.77.0.1", "192.168.40.12:8080", "172.16.9.3"]
SECTIONS = ["api/v2/items", "static/js", "account/profile", "search", "cart/checkout",
            "img/thumbs", "news/2024/03"]
ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
TOKEN = ALNUM + "-_"


def word(rng, n, alphabet=ALNUM):
    return "".join(rng.choice(alphabet) for _ in range(n))


def head_target(rng):
    roll = rng.random()
    if roll < 0.40:
        return rng.randint(300, 1200)
    if roll < 0.75:
        return rng.randint(1200, 3000)
    return rng.randint(3000, 9000)


def make_request(rng, serial):
    """One request as bytes."""
    method = rng.choices(["GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"],
                         [55, 33, 4, 4, 2, 2])[0]
    version = "HTTP/1.0" if rng.random() < 0.03 else "HTTP/1.1"
    kind = rng.choices(["p", "c", "n"], [80, 12, 8])[0]  # nginx: 200, chunked 200, 404
    if version == "HTTP/1.0":
        kind = "p"  # a chunked answer to 1.0 would end the connection
    path = f"/{kind}/{rng.choice(SECTIONS)}/{word(rng, rng.randint(3, 12))}"
    query = f"r={serial}"
    if rng.random() < 0.5:
        query += f"&q={word(rng, rng.randint(2, 20))}&page={rng.randint(1, 99)}"
    if rng.random() < 0.05:  # a request line that alone may fill a segment
        query += "&state=" + word(rng, rng.randint(1000, 3000), TOKEN)
    url = f"{path}?{query}"
    target = head_target(rng)

    headers = [("Host", rng.choice(HOSTS)), ("User-Agent", rng.choice(USER_AGENTS))]
    headers.append(("Accept", rng.choice([
        "*/*", "application/json",
        "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"])))
    headers.append(("Accept-Language", "en-US,en;q=0.9,de;q=0.7,fr;q=0.5"))
    headers.append(("Accept-Encoding", "gzip, deflate, br"))
    if rng.random() < 0.8:
        ref = f"http://10.77.0.1:8080/from/{serial}/{word(rng, rng.randint(5, 40))}"
        if rng.random() < 0.3:
            ref += "?utm_source=" + word(rng, rng.randint(100, 900), TOKEN)
        headers.append(("Referer", ref))
    if version == "HTTP/1.0":
        headers.append(("Connection", "keep-alive"))
    if rng.random() < 0.4:
        headers.append(("Authorization", "Bearer " + word(rng, rng.randint(200, 900), TOKEN)))
    if rng.random() < 0.2:
        headers.append(("X-Forwarded-For", f"203.0.113.{rng.randint(1, 254)}"))

    body = b""
    chunked = False
    if method in ("POST", "PUT"):
        body = word(rng, rng.randint(10, 3000)).encode()
        chunked = version == "HTTP/1.1" and rng.random() < 0.3
        headers.append(("Content-Type", rng.choice(
            ["application/x-www-form-urlencoded", "application/json", "text/plain"])))
        headers.append(("Transfer-Encoding", "chunked") if chunked
                       else ("Content-Length", str(len(body))))

    def size(cookie):
        lines = [f"{method} {url} {version}"] + [f"{k}: {v}" for k, v in headers]
        if cookie:
            lines.append("Cookie: " + cookie)
        return sum(len(line) + 2 for line in lines) + 2

    # Fill up to the target: first a cookie, then Accept-* style padding headers.
    cookie = f"rid={serial}; sid={word(rng, 24)}"
    while size(cookie) < target - 40 and len(cookie) < 6000:
        cookie += f"; {word(rng, rng.randint(3, 10))}={word(rng, rng.randint(10, 120), TOKEN)}"
    extra = 0
    while size(cookie) < target - 40:
        name = rng.choice(["Accept-Charset", "Accept-Datetime", "X-Client-Data", "X-Trace"])
        headers.append((f"{name}-{extra}", word(rng, rng.randint(20, 400), TOKEN)))
        extra += 1
    headers.append(("Cookie", cookie))
    rest = headers[1:]  # Host stays first, the rest in any order
    rng.shuffle(rest)
    headers = headers[:1] + rest

    head = f"{method} {url} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    out = head.encode() + b"\r\n"
    if chunked:
        cuts = sorted(rng.sample(range(1, len(body)), min(rng.randint(0, 3), len(body) - 1)))
        for a, b in zip([0] + cuts, cuts + [len(body)]):
            out += f"{b - a:x}\r\n".encode() + body[a:b] + b"\r\n"
        out += b"0\r\n\r\n"
    else:
        out += body
    return method, out


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed by the server")
        self.buf += data

    def until(self, sep):
        while sep not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(sep, 1)
        return line

    def exactly(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def response(self, method):
        """Reads one response; returns (status, server keeps the connection)."""
        head = self.until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        version, status = head[0].split(" ")[:2]
        fields = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip().lower()
        keep = fields.get("connection") != "close"
        if version == "HTTP/1.0":
            keep = fields.get("connection") == "keep-alive"
        status = int(status)
        if method == "HEAD" or status in (204, 304) or status < 200:
            return status, keep
        if "chunked" in fields.get("transfer-encoding", ""):
            while True:
                n = int(self.until(b"\r\n").split(b";")[0], 16)
                if n == 0:
                    while self.until(b"\r\n"):  # trailers up to the empty line
                        pass
                    return status, keep
                self.exactly(n + 2)
        if "content-length" in fields:
            self.exactly(int(fields["content-length"]))
            return status, keep
        try:  # no length: the body runs to the close
            while True:
                self.fill()
        except EOFError:
            self.buf = b""
        return status, False


def main():
    host, port, total, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    serial = 0
    connections = bursts = 0
    while serial < total:
        n = min(rng.randint(1, 20), total - serial)
        sock = socket.create_connection((host, port), timeout=30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = Reader(sock)
        connections += 1
        left = n
        while left > 0:
            group = 3 if left >= 3 and rng.random() < 0.12 else 1
            reqs = []
            for _ in range(group):
                serial += 1
                reqs.append(make_request(rng, serial))
            if group == 3:
                bursts += 1
            sock.sendall(b"".join(r for _, r in reqs))
            keep = True
            for method, _ in reqs:
                _, keep = reader.response(method)
            left -= group
            if not keep and left > 0:  # the server ended it: go on over a new connection
                sock.close()
                sock = socket.create_connection((host, port), timeout=30)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                reader = Reader(sock)
                connections += 1
        sock.close()
    print(f"client: {serial} requests over {connections} connections, "
          f"{bursts} pipelined bursts of 3", file=sys.stderr)


if __name__ == "__main__":
    main()
