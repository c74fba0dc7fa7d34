#!/usr/bin/env python3
"""The converter: well-formed SVG with a lane per task, bars placed by time,
an empty window, and clear refusals of files it cannot draw."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "trace2svg.py")
NS = "{http://www.w3.org/2000/svg}"


def trace():
    """Three tasks and the idle task, a tick and an interrupt line, times in us:
    A runs 0-10 ms, B 10-30 ms, idle 30-100 ms, C 100-110 ms."""
    ev = [{"ph": "M", "pid": 1, "tid": 0, "name": "process_name", "args": {"name": "Orvalk"}}]
    for tid, name in ((110, "A (10)"), (111, "B (11)"), (112, "C (12)"), (163, "Idle (63)"),
                      (200, "IRQ 0 (tick)"), (203, "IRQ 3")):
        ev.append({"ph": "M", "pid": 1, "tid": tid, "name": "thread_name", "args": {"name": name}})
    for tid, a, b in ((110, 0, 10), (111, 10, 30), (163, 30, 100), (112, 100, 110)):
        ev.append({"ph": "X", "pid": 1, "tid": tid, "name": "run", "cat": "run",
                   "ts": a * 1000.0, "dur": (b - a) * 1000.0})
    ev.append({"ph": "X", "pid": 1, "tid": 203, "name": "ISR", "cat": "interrupt", "ts": 50000.0, "dur": 12.5})
    ev.append({"ph": "i", "pid": 1, "tid": 200, "name": "tick", "cat": "tick", "s": "t", "ts": 20000.0})
    ev.append({"ph": "i", "pid": 1, "tid": 111, "name": "timeout", "cat": "kernel", "s": "t", "ts": 10000.0,
               "args": {"object": "Q<&>"}})
    return {"otherData": {"dropped": 0}, "traceEvents": ev}


class Converter(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text, name="in.json"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True, timeout=30)

    def svg(self, *args):
        src = self.write(json.dumps(trace()))
        r = self.run_tool(src, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return ET.fromstring(r.stdout)  # raises if the XML is not well formed

    def test_one_lane_per_task_and_per_line(self):
        root = self.svg()
        lanes = [g for g in root.iter(NS + "g") if g.get("class") == "lane"]
        tasks = sorted(g.get("data-tid") for g in lanes if g.get("data-kind") == "task")
        lines = sorted(g.get("data-tid") for g in lanes if g.get("data-kind") == "line")
        self.assertEqual(tasks, ["110", "111", "112", "163"])
        self.assertEqual(lines, ["200", "203"])
        labels = [t.text for g in lanes for t in g.iter(NS + "text")]
        self.assertIn("B (11)", labels)

    def test_bars_are_placed_and_sized_by_time(self):
        # Window 0-100 ms: B's bar 10-30 ms is a fifth of the plot, a tenth in.
        root = self.svg("--from", "0", "--to", "100", "--width", "1180")
        runs = [r for r in root.iter(NS + "rect") if r.get("class") == "run"]
        self.assertEqual(len(runs), 3, "C starts where the window ends: no bar")
        plot_w = 1180 - 180 - 20
        b = [r for r in runs if "10 to 30 ms" in "".join(r.itertext())]
        self.assertEqual(len(b), 1)
        self.assertAlmostEqual(float(b[0].get("x")), 180 + plot_w * 0.1, places=1)
        self.assertAlmostEqual(float(b[0].get("width")), plot_w * 0.2, places=1)
        self.assertEqual(len([r for r in root.iter(NS + "rect") if r.get("class") == "isr"]), 1)
        self.assertEqual(len([l for l in root.iter(NS + "line") if l.get("class") == "tick"]), 1)
        self.assertEqual(len([r for r in root.iter(NS + "rect") if r.get("class") == "timeout"]), 1)

    def test_a_bar_across_the_window_edge_is_cut_at_the_edge(self):
        root = self.svg("--from", "20", "--to", "60", "--width", "1180")
        for r in root.iter(NS + "rect"):
            if r.get("class") == "run":
                x, w = float(r.get("x")), float(r.get("width"))
                self.assertGreaterEqual(x, 180 - 0.01)
                self.assertLessEqual(x + w, 1180 - 20 + 0.01)

    def test_a_window_without_events_is_an_empty_valid_picture(self):
        root = self.svg("--from", "5000", "--to", "6000")
        self.assertEqual([r for r in root.iter(NS + "rect") if r.get("class") in ("run", "isr")], [])
        lanes = [g for g in root.iter(NS + "g") if g.get("class") == "lane" and g.get("data-kind") == "task"]
        self.assertEqual(len(lanes), 4, "the lanes are still drawn")

    def test_bad_input_gives_one_clear_line_and_a_non_zero_exit(self):
        whole = json.dumps(trace())
        cases = {
            "truncated": (whole[: len(whole) // 2], "truncated"),
            "not json": ("hello", "not complete JSON"),
            "empty": ("", "not complete JSON"),
            "no events": ('{"otherData":{}}', "no traceEvents"),
            "events not a list": ('{"traceEvents":{}}', "no traceEvents"),
            "event not an object": ('{"traceEvents":[1]}', "event 0"),
            "time not a number": ('{"traceEvents":[{"ph":"X","tid":1,"ts":"x","dur":1}]}', "'ts'"),
            "negative duration": ('{"traceEvents":[{"ph":"X","tid":1,"ts":1,"dur":-1}]}', "negative"),
        }
        for what, (text, says) in cases.items():
            with self.subTest(what):
                r = self.run_tool(self.write(text, what.replace(" ", "_") + ".json"))
                self.assertEqual(r.returncode, 2)
                self.assertIn(says, r.stderr)
                self.assertTrue(r.stderr.startswith("trace2svg: "), r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(r.stdout, "")
        for what, args in {"missing file": [os.path.join(self.dir.name, "none.json")],
                           "window backwards": [self.write(whole), "--from", "10", "--to", "5"],
                           "not text": [self.write_bytes(b"\xff\xfe\x00")]}.items():
            with self.subTest(what):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith("trace2svg: "), r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def write_bytes(self, data):
        path = os.path.join(self.dir.name, "bin.json")
        with open(path, "wb") as f:
            f.write(data)
        return path


if __name__ == "__main__":
    unittest.main()
