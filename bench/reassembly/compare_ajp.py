#!/usr/bin/env python3
"""Checks the sensor's records of an AJP13 capture against apache's access log.

    compare_ajp.py RECORDS.jsonl ACCESS_LOG [--show N] [--strict]

  RECORDS     one JSON object per record, with at least "Method" and "Url";
  ACCESS_LOG  make_ajp_capture.sh's apache log: method and path (%U) are the first two
              fields of a line.

make_ajp_capture.sh gives every request its own path, so (method, URL) names one request:
a second record of it is a duplicate, a record of no logged request is extra. Prints
found, missing, duplicated and extra, with a few examples of each; --strict makes any of
the last three an exit status of 1.
"""
import argparse
import collections
import json
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("records")
    ap.add_argument("access_log")
    ap.add_argument("--show", type=int, default=5, help="examples shown of each kind")
    ap.add_argument("--strict", action="store_true")
    a = ap.parse_args()

    with open(a.access_log, encoding="latin-1") as fh:
        logged = collections.Counter(tuple(line.split()[:2]) for line in fh if line.strip())
    seen = collections.Counter()
    bad = 0
    with open(a.records, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            if not line.strip():
                continue
            try:
                r = json.loads(line)
                seen[(r["Method"], r["Url"])] += 1
            except (ValueError, KeyError, TypeError):
                bad += 1
                print(f"{a.records}:{n}: not a record with Method and Url", file=sys.stderr)

    found = logged & seen
    missing = logged - seen
    duplicated = collections.Counter({k: seen[k] - logged[k] for k in logged if seen[k] > logged[k]})
    extra = collections.Counter({k: n for k, n in seen.items() if k not in logged})
    total = sum(logged.values())
    print(f"logged {total}, records {sum(seen.values())}")
    print(f"found      {sum(found.values())}" + (f" ({100 * sum(found.values()) / total:.1f}%)" if total else ""))
    for name, c in (("missing", missing), ("duplicated", duplicated), ("extra", extra)):
        print(f"{name:<10} {sum(c.values())}")
        for (method, url), k in list(c.items())[:a.show]:
            print(f"    {method} {url}" + (f" x{k}" if k > 1 else ""))
    if bad:
        print(f"unreadable {bad}")
    if a.strict and (missing or duplicated or extra or bad):
        sys.exit(1)


if __name__ == "__main__":
    main()
