#!/usr/bin/env python3
"""Draws a recorded run (trace-event JSON) as a self-contained SVG timeline.

    trace2svg.py FILE [-o OUT.svg] [--from MS] [--to MS] [--width PX]

One lane per task, its running time as bars; a lane per interrupt line with
each interrupt as a mark; the ticks as marks on the time axis, which is in
milliseconds from the moment the first task started (OSStart; records made
before it, in the start-up, fall before 0), or from the start of the
recording with --absolute. --from and --to choose the window (default: the
whole run). Posts are drawn as small marks on the
task they ready, timeouts as red ones. Nothing but the standard library is
used: no network, no browser.

Exit status: 0 when the picture is written; 2, with one line on standard
error, when the input cannot be read or is not such a file.
"""
import argparse
import json
import math
import sys
from xml.sax.saxutils import escape, quoteattr

LANE_H = 18
GAP = 4
LEFT = 180
TOP = 46
AXIS_H = 44
PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2", "#edc948",
           "#ff9da7", "#9c755f", "#e15759", "#bab0ac"]


class BadInput(Exception):
    pass


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        raise BadInput("cannot read %s: %s" % (path, e.strerror or e))
    except UnicodeDecodeError as e:
        raise BadInput("%s is not UTF-8 text: %s" % (path, e))
    except ValueError as e:
        raise BadInput("%s is not complete JSON (truncated?): %s" % (path, e))
    if isinstance(doc, list):
        doc = {"traceEvents": doc}
    if not isinstance(doc, dict) or not isinstance(doc.get("traceEvents"), list):
        raise BadInput("%s has no traceEvents list" % path)
    return doc


def num(e, key, i):
    v = e.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise BadInput("event %d: %r is not a number" % (i, key))
    return float(v)


def parse(doc):
    """Lanes and marks from the events, times in ms."""
    names, sort = {}, {}
    runs, isrs, ticks, marks = [], [], [], []
    for i, e in enumerate(doc["traceEvents"]):
        if not isinstance(e, dict):
            raise BadInput("event %d is not an object" % i)
        ph = e.get("ph")
        tid = e.get("tid", 0)
        args = e.get("args") if isinstance(e.get("args"), dict) else {}
        if ph == "M":
            if e.get("name") == "thread_name":
                names[tid] = str(args.get("name", tid))
            elif e.get("name") == "thread_sort_index":
                sort[tid] = args.get("sort_index", 0)
            continue
        cat = e.get("cat", "")
        if ph == "X":
            ts, dur = num(e, "ts", i) / 1000.0, num(e, "dur", i) / 1000.0
            if dur < 0:
                raise BadInput("event %d: negative duration" % i)
            (isrs if cat == "interrupt" else runs).append((tid, ts, ts + dur, str(e.get("name", ""))))
        elif ph in ("i", "I"):
            ts = num(e, "ts", i) / 1000.0
            if cat == "tick":
                ticks.append(ts)
            elif e.get("name") in ("post", "timeout"):
                marks.append((tid, ts, e.get("name"), args))
    return names, sort, runs, isrs, ticks, marks


def nice_step(span_ms, width_px):
    # About one labelled step every 90 pixels, rounded to 1, 2 or 5 x 10^k.
    raw = span_ms * 90.0 / max(width_px, 1)
    k = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    for m in (1, 2, 5, 10):
        if raw <= m * k:
            return m * k
    return 10 * k


def fmt_ms(v):
    return ("%.3f" % v).rstrip("0").rstrip(".")


def shift(parsed, zero):
    names, sort, runs, isrs, ticks, marks = parsed
    return (names, sort, [(t, a - zero, b - zero, n) for t, a, b, n in runs],
            [(t, a - zero, b - zero, n) for t, a, b, n in isrs], [t - zero for t in ticks],
            [(t, ts - zero, n, g) for t, ts, n, g in marks])


def draw(doc, t0, t1, width, title, absolute=False):
    parsed = parse(doc)
    if not absolute and parsed[2]:
        parsed = shift(parsed, min(a for _, a, _, _ in parsed[2]))
    names, sort, runs, isrs, ticks, marks = parsed
    task_tids = sorted({t for t, *_ in runs} | {t for t, *_ in marks} |
                       {t for t, n in names.items() if t < 200 and t != 0},
                       key=lambda t: (sort.get(t, t), t))
    line_tids = sorted({t for t, *_ in isrs} | ({200} if ticks else set()) |
                       {t for t in names if t >= 200}, key=lambda t: (sort.get(t, t), t))
    rows = task_tids + line_tids
    all_t = [a for _, a, _, _ in runs + isrs] + [b for _, _, b, _ in runs + isrs] + ticks
    if t0 is None:
        t0 = min(all_t) if all_t else 0.0
    if t1 is None:
        t1 = max(all_t) if all_t else t0 + 1.0
    if t1 <= t0:
        t1 = t0 + 1.0
    plot_w = width - LEFT - 20
    height = TOP + len(rows) * (LANE_H + GAP) + AXIS_H + 10

    def x(t):
        return LEFT + (min(max(t, t0), t1) - t0) * plot_w / (t1 - t0)

    def y(tid):
        return TOP + rows.index(tid) * (LANE_H + GAP)

    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="11">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="18" font-size="13" font-weight="bold">%s</text>' % escape(title),
           '<text x="10" y="34" fill="#555">window %s ms to %s ms</text>' % (fmt_ms(t0), fmt_ms(t1))]
    for tid in rows:
        yy = y(tid)
        label = names.get(tid, "lane %s" % tid)
        kind = "task" if tid in task_tids else "line"
        out.append('<g class="lane" data-kind="%s" data-tid="%s">' % (kind, tid))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#f4f4f4"/>' % (LEFT, yy, plot_w, LANE_H))
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (LEFT - 6, yy + 13, escape(label)))
        out.append('</g>')
    colour = {tid: "#b8b8b8" if "Idle" in names.get(tid, "") else PALETTE[i % len(PALETTE)]
              for i, tid in enumerate(task_tids)}
    for tid, a, b, name in runs:
        if b <= t0 or a >= t1 or tid not in colour:
            continue
        out.append('<rect class="run" x="%.2f" y="%d" width="%.2f" height="%d" fill="%s">'
                   '<title>%s</title></rect>' %
                   (x(a), y(tid) + 2, max(x(b) - x(a), 0.5), LANE_H - 4, colour[tid],
                    escape("%s: %s to %s ms" % (name, fmt_ms(a), fmt_ms(b)))))
    for tid, a, b, name in isrs:
        if b < t0 or a > t1 or (b == a and (a == t0 or a == t1)):
            continue
        out.append('<rect class="isr" x="%.2f" y="%d" width="%.2f" height="%d" fill="#222">'
                   '<title>%s</title></rect>' %
                   (x(a), y(tid) + 3, max(x(b) - x(a), 1.0), LANE_H - 6,
                    escape("%s: %s ms, %.1f us" % (name, fmt_ms(a), (b - a) * 1000.0))))
    for tid, t, name, args in marks:
        if t < t0 or t > t1 or tid not in task_tids:
            continue
        what = name + (" " + str(args["object"]) if "object" in args else "")
        out.append('<rect class="%s" x="%.2f" y="%d" width="2" height="5" fill="%s">'
                   '<title>%s</title></rect>' %
                   (name, x(t) - 1, y(tid), "#d62728" if name == "timeout" else "#222",
                    escape("%s at %s ms" % (what, fmt_ms(t)))))
    axis_y = TOP + len(rows) * (LANE_H + GAP) + 4
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333"/>' % (LEFT, axis_y, LEFT + plot_w, axis_y))
    for t in ticks:
        if t0 <= t <= t1:
            out.append('<line class="tick" x1="%.2f" y1="%d" x2="%.2f" y2="%d" stroke="#888"/>' %
                       (x(t), axis_y, x(t), axis_y + 4))
    step = nice_step(t1 - t0, plot_w)
    v = math.ceil(t0 / step) * step
    while v <= t1 + 1e-9:
        out.append('<line x1="%.2f" y1="%d" x2="%.2f" y2="%d" stroke="#333"/>' % (x(v), axis_y, x(v), axis_y + 8))
        out.append('<text x="%.2f" y="%d" text-anchor="middle">%s</text>' % (x(v), axis_y + 20, fmt_ms(v)))
        v += step
    out.append('<text x="%d" y="%d" text-anchor="end" fill="#555">%s</text>' %
               (LEFT + plot_w, axis_y + 34, "ms from the start of the recording" if absolute
                else "ms from OSStart"))
    out.append('</svg>')
    return "\n".join(out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description="Draws a recorded run as an SVG timeline.")
    ap.add_argument("file")
    ap.add_argument("-o", "--output", help="SVG file to write (default: standard output)")
    ap.add_argument("--from", dest="t0", type=float, help="window start, ms")
    ap.add_argument("--to", dest="t1", type=float, help="window end, ms")
    ap.add_argument("--width", type=int, default=1200)
    ap.add_argument("--absolute", action="store_true",
                    help="times from the start of the recording, not from OSStart")
    a = ap.parse_args(argv)
    try:
        if a.t0 is not None and a.t1 is not None and a.t1 <= a.t0:
            raise BadInput("--to (%s) must be after --from (%s)" % (a.t1, a.t0))
        if a.width < LEFT + 100:
            raise BadInput("--width must be at least %d" % (LEFT + 100))
        doc = load(a.file)
        meta = doc.get("otherData") if isinstance(doc.get("otherData"), dict) else {}
        title = "Orvalk run: %s" % a.file.rsplit("/", 1)[-1]
        if meta.get("dropped"):
            title += " (buffer full: %s records lost)" % meta["dropped"]
        svg = draw(doc, a.t0, a.t1, a.width, title, a.absolute)
        if a.output:
            with open(a.output, "w", encoding="utf-8") as f:
                f.write(svg)
        else:
            sys.stdout.write(svg)
    except BadInput as e:
        print("trace2svg: " + str(e), file=sys.stderr)
        return 2
    except OSError as e:
        print("trace2svg: cannot write: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
