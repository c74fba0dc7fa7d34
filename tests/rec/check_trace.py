#!/usr/bin/env python3
"""Checks a recorded run (trace-event JSON written by the recorder).

    check_trace.py FILE [--switches N] [--lanes NAME,...] [--min-span-ms MS]
                        [--allow-dropped]

Checks that the file parses; that every task lane is named; that the run
slices never overlap, neither in one lane nor across lanes (one processor
runs one task at a time); that there is one slice per switch record plus the
first start; that in every lane the switches recorded equal the kernel's own
count of switches into that task; and that interrupt slices nest within their
line. Prints one line and exits 0 when all hold, 1 otherwise.
"""
import argparse
import json
import sys

# Times are microseconds with three decimals, printed from whole nanoseconds:
# a slice that ends where the next begins matches it exactly, and this only
# absorbs the float parsing.
EPS = 0.0005


def fail(msg):
    print("check_trace: FAIL: " + msg)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--switches", type=int, help="the kernel's switch count")
    ap.add_argument("--lanes", default="", help="task names that must have a lane")
    ap.add_argument("--min-span-ms", type=float, default=0.0)
    ap.add_argument("--allow-dropped", action="store_true")
    a = ap.parse_args()

    try:
        with open(a.file, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        fail("%s does not parse: %s" % (a.file, e))
    meta = doc.get("otherData")
    events = doc.get("traceEvents")
    if not isinstance(meta, dict) or not isinstance(events, list):
        fail("no otherData or traceEvents")
    if meta.get("dropped", 0) != 0 and not a.allow_dropped:
        fail("%d records did not fit" % meta["dropped"])

    names = {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]

    runs = [e for e in events if e.get("ph") == "X" and e.get("cat") == "run"]
    lanes = {}
    for e in runs:
        if e["tid"] not in names:
            fail("run slice in unnamed lane %d" % e["tid"])
        if e["dur"] < 0:
            fail("negative duration at %.3f" % e["ts"])
        lanes.setdefault(e["tid"], []).append(e)

    # One processor: all run slices, in time order, follow one another.
    runs.sort(key=lambda e: e["ts"])
    for prev, nxt in zip(runs, runs[1:]):
        if prev["ts"] + prev["dur"] > nxt["ts"] + EPS:
            fail("%s runs until %.3f but %s starts at %.3f" %
                 (names[prev["tid"]], prev["ts"] + prev["dur"], names[nxt["tid"]], nxt["ts"]))

    sw = meta.get("switch_records")
    if runs and len(runs) != sw + 1:
        fail("%d run slices for %d switch records" % (len(runs), sw))
    # The kernel counts a switch where it decides one (OSTCBCtxSwCtr of the
    # task it chose); the recorder where the port carries it out. A
    # difference is a decision that no switch followed.
    off = ["%d: %d of %d" % (l["prio"], l["switches_in"], l["kernel_count"])
           for l in meta.get("lanes", []) if l["switches_in"] != l["kernel_count"]]
    if meta.get("kernel_switches") != sw or off:
        fail("%d switch records, but the kernel counted %d switches; not carried out, by "
             "priority (recorded of counted): %s" % (sw, meta.get("kernel_switches"), ", ".join(off)))
    if a.switches is not None and sw != a.switches:
        fail("%d switch records, expected %d" % (sw, a.switches))

    for want in filter(None, a.lanes.split(",")):
        if not any(n.split(" (")[0] == want for n in names.values()):
            fail("no lane named %s (lanes: %s)" % (want, ", ".join(sorted(names.values()))))

    # Interrupt slices of one line nest: each one lies inside, or wholly
    # after, the ones before it.
    isr = {}
    for e in events:
        if e.get("ph") == "X" and e.get("cat") == "interrupt":
            isr.setdefault(e["tid"], []).append(e)
    for tid, lst in isr.items():
        lst.sort(key=lambda e: (e["ts"], -e["dur"]))
        stack = []
        for e in lst:
            while stack and stack[-1] <= e["ts"] + EPS:
                stack.pop()
            end = e["ts"] + e["dur"]
            if stack and end > stack[-1] + EPS:
                fail("interrupt at %.3f on lane %d overlaps an enclosing one" % (e["ts"], tid))
            stack.append(end)

    span = (runs[-1]["ts"] + runs[-1]["dur"] - runs[0]["ts"]) / 1000.0 if runs else 0.0
    if span < a.min_span_ms:
        fail("the run slices span %.1f ms, less than %.1f" % (span, a.min_span_ms))
    print("check_trace: ok: %d switches, %d task lanes, %d interrupt slices, %.1f ms" %
          (sw, len(lanes), sum(len(v) for v in isr.values()), span))


if __name__ == "__main__":
    main()
