#!/usr/bin/env bash
# One line per HTTP request that tshark finds in CAPTURE with TCP and HTTP reassembly on:
#   client_port  method  uri  version  host  user_agent  referer  cookie  frame
# tab separated, empty for a missing header, in the order of the frames that complete
# the heads. Several pipelined requests completed by one frame are one "http" layer each
# in tshark's JSON (repeated keys), so they come out as one line each here.
#
#   bash bench/reassembly/tshark_requests.sh CAPTURE > tshark.tsv
set -euo pipefail
CAPTURE="${1:?usage: tshark_requests.sh CAPTURE}"
tshark -r "$CAPTURE" -n \
  -o tcp.desegment_tcp_streams:TRUE -o tcp.reassemble_out_of_order:TRUE \
  -o http.desegment_headers:TRUE -o http.desegment_body:TRUE \
  -Y http.request -T json -J "frame tcp http" 2>/dev/null |
  python3 -c '
import json, sys

def pairs(items):
    # Repeated keys (one "http" per request of the frame) become lists.
    out = {}
    for k, v in items:
        if k in out:
            if not isinstance(out[k], Many):
                out[k] = Many([out[k]])
            out[k].append(v)
        else:
            out[k] = v
    return out

class Many(list):
    pass

def each(v):
    return list(v) if isinstance(v, Many) else [v]

def find(node, name):
    if isinstance(node, list):
        for x in node:
            got = find(x, name)
            if got is not None:
                return got
    elif isinstance(node, dict):
        if name in node:
            return each(node[name])[0]
        for v in node.values():
            got = find(v, name)
            if got is not None:
                return got
    return None

FIELDS = ["http.request.method", "http.request.uri", "http.request.version", "http.host",
          "http.user_agent", "http.referer", "http.cookie"]
for frame in json.load(sys.stdin, object_pairs_hook=pairs):
    layers = frame["_source"]["layers"]
    port = find(layers.get("tcp", {}), "tcp.srcport")
    number = find(layers.get("frame", {}), "frame.number") or ""
    for http in each(layers.get("http", [])):
        if find(http, "http.request.method") is None:
            continue
        row = [port] + [find(http, f) or "" for f in FIELDS] + [number]
        print("\t".join(str(x).replace("\t", " ").replace("\n", " ") for x in row))
'
