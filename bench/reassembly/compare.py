#!/usr/bin/env python3
"""Checks the sensor's request records against nginx's access log and tshark.

    compare.py --access-log access.log --tshark tshark.tsv --records records.jsonl
               [--exclude holes.lost] [--show N] [--strict]

  access log  make_capture.sh's nginx format: combined, then request length, client port,
              connection serial and request number (a plain combined log works too, then
              requests are matched without the port);
  tshark      the lines of tshark_requests.sh;
  records     one JSON object per record, as dozorovudid-tap prints them;
  exclude     lines "client_port tcp_seq method url" (derive.py's holes.lost): requests
              whose head is not wholly in the capture; they are neither expected nor extra.

Requests are matched as a multiset of (client port, method, URL); make_capture.sh puts a
serial number in every URL, so each key names one request and a second record of it is a
duplicate. Records are checked field by field (method, URL, protocol, host, user agent,
referer, cookie) against tshark's line for the same key. --strict makes any missing,
duplicate, extra or mismatching record an exit status of 1.
"""
import argparse
import collections
import json
import re
import sys

LOG = re.compile(r'^\S+ \S+ \S+ \[[^\]]*\] "(?P<request>(?:[^"\\]|\\.)*)" \d+ \d+ '
                 r'"(?:[^"\\]|\\.)*" "(?:[^"\\]|\\.)*"(?: -?\d+ (?P<port>\d+) \d+ \d+)?\s*$')
FIELDS = [("Method", 1), ("Url", 2), ("Protocol", 3), ("Host", 4), ("UserAgent", 5),
          ("Referer", 6), ("Cookie", 7)]


def read_log(path):
    keys = []
    with open(path, encoding="latin-1") as fh:
        for n, line in enumerate(fh, 1):
            m = LOG.match(line)
            if not m:
                print(f"{path}:{n}: not in the expected format", file=sys.stderr)
                continue
            parts = m["request"].split(" ")
            if len(parts) < 2:
                continue  # nginx logs a bad request line as it came
            keys.append((int(m["port"]) if m["port"] else None, parts[0], parts[1]))
    return keys


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--access-log", required=True)
    ap.add_argument("--tshark", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--exclude")
    ap.add_argument("--show", type=int, default=5, help="examples shown of each kind")
    ap.add_argument("--strict", action="store_true")
    a = ap.parse_args()

    logged = read_log(a.access_log)
    with_port = all(k[0] is not None for k in logged)

    def key(port, method, url):
        return (int(port) if with_port else None, method, url)

    excluded = collections.Counter()
    if a.exclude:
        with open(a.exclude) as fh:
            for line in fh:
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) == 4:
                    excluded[key(parts[0], parts[2], parts[3])] += 1
    expected = collections.Counter(logged) - excluded

    tshark = {}
    tshark_keys = collections.Counter()
    with open(a.tshark, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            cols = line.rstrip("\n").split("\t")
            if len(cols) < 8:
                continue
            k = key(cols[0], cols[1], cols[2])
            tshark_keys[k] += 1
            tshark.setdefault(k, cols)

    records = []
    with open(a.records, encoding="utf-8", errors="replace") as fh:
        for n, line in enumerate(fh, 1):
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                records.append(json.loads(line))
            except ValueError:
                print(f"{a.records}:{n}: not JSON", file=sys.stderr)
    got = collections.Counter(key(r.get("PortSrc", 0), r.get("Method", ""), r.get("Url", ""))
                              for r in records)

    matched = expected & got
    missing = expected - got
    surplus = got - expected  # records past nginx's count of their key, or unknown keys
    duplicates = collections.Counter({k: n for k, n in surplus.items() if k in expected})
    of_excluded = collections.Counter({k: n for k, n in surplus.items()
                                       if k in excluded and k not in expected})
    extra = collections.Counter({k: n for k, n in surplus.items()
                                 if k not in expected and k not in excluded})
    t_matched = expected & tshark_keys

    mismatch = collections.Counter()
    examples = collections.defaultdict(list)
    unchecked = 0
    for r in records:
        k = key(r.get("PortSrc", 0), r.get("Method", ""), r.get("Url", ""))
        if k not in expected:
            continue
        cols = tshark.get(k)
        if cols is None:
            unchecked += 1
            continue
        for name, col in FIELDS:
            if str(r.get(name, "")) != cols[col]:
                mismatch[name] += 1
                if len(examples[name]) < a.show:
                    examples[name].append(f"{k[0]} {k[1]} {k[2][:60]}: record {str(r.get(name, ''))[:80]!r}"
                                          f" tshark {cols[col][:80]!r}")

    n_exp = sum(expected.values())
    match_how = "client port, method, URL" if with_port else "method, URL (no port in the log)"
    print(f"matched by: {match_how} (multiset)")
    print(f"nginx logged:        {len(logged)}")
    if a.exclude:
        print(f"excluded (holes):    {sum(excluded.values())}")
    print(f"expected:            {n_exp}")
    print(f"tshark found:        {sum(tshark_keys.values())} "
          f"({sum(t_matched.values())} of the expected, {n_exp - sum(t_matched.values())} missing)")
    print(f"records:             {len(records)}")
    pct = 100.0 * sum(matched.values()) / n_exp if n_exp else 0.0
    print(f"matched:             {sum(matched.values())} ({pct:.1f}%)")
    print(f"missing:             {sum(missing.values())}")
    print(f"duplicates:          {sum(duplicates.values())} "
          f"(of {len(duplicates)} requests)")
    if a.exclude:
        print(f"records of excluded: {sum(of_excluded.values())}")
    print(f"extra:               {sum(extra.values())}")
    print(f"field mismatches vs tshark: {sum(mismatch.values())} "
          f"({unchecked} records without a tshark line to check against)")
    for name, _ in FIELDS:
        if mismatch[name]:
            print(f"  {name}: {mismatch[name]}")
            for e in examples[name]:
                print(f"    {e}")
    for title, bag in (("missing", missing), ("duplicates", duplicates), ("extra", extra)):
        if bag and a.show:
            print(f"some {title}:")
            for k in list(bag)[:a.show]:
                print(f"  {k[0]} {k[1]} {k[2][:100]} x{bag[k]}")
    bad = sum(missing.values()) + sum(duplicates.values()) + sum(extra.values()) + \
        sum(mismatch.values())
    return 1 if a.strict and bad else 0


if __name__ == "__main__":
    sys.exit(main())
