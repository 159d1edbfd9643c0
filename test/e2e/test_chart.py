"""thermel-chart as its users meet it: what its pictures say, read back from the SVG's glyphs
(matched against the same font drawn by Debian's rrdtool), its CSV, its summary and its
refusals, over histories that thermel-history made from export files."""

import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from harness import ini
from test_history import T0, Feed, Store

SVG = "{http://www.w3.org/2000/svg}"
XLINK = "{http://www.w3.org/1999/xlink}href"
# The characters the tests read back; anything else reads as "?".
ALPHABET = [chr(c) for c in range(33, 127)] + list("\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df\u00b0\u25b2\u25bc\u00b7\u00d8\u2212")


def glyph_uses(svg):
    """(x, y, outline) of each glyph drawn in an SVG of cairo's, which draws text as <use>s of
    glyph symbols."""
    root = ElementTree.fromstring(svg)
    outlines = {}
    for symbol in root.iter(SVG + "symbol"):
        path = symbol.find(SVG + "path")
        outlines[symbol.get("id")] = path.get("d") if path is not None else ""
    return [(float(use.get("x")), float(use.get("y")), outlines[use.get(XLINK)[1:]]) for use in root.iter(SVG + "use")]


_glyphs = {}


def glyph_table(history, size):
    """Outline to character for DejaVu Sans at size points, as rrdtool draws it: every
    character of ALPHABET on a legend line of its own."""
    if size not in _glyphs:
        arguments = ["rrdtool", "graph", "-", "--imgformat", "SVG", "--font", "LEGEND:%d:DejaVu Sans" % size,
                     "--start", str(T0), "--end", str(T0 + 3600), "--width", "100", "--height", "10",
                     "--x-grid", "none", "--y-grid", "none", "--disable-rrdtool-tag",
                     "DEF:a=%s:s0:AVERAGE" % history, "LINE1:a#000000"]
        arguments += ["COMMENT:%s\\l" % ("\\:" if c == ":" else c) for c in ALPHABET]
        svg = subprocess.run(arguments, capture_output=True, check=True).stdout
        lines = {}
        for _, y, outline in glyph_uses(svg):
            lines.setdefault(y, []).append(outline)
        rows = [lines[y] for y in sorted(lines)]
        assert [len(r) for r in rows] == [1] * len(ALPHABET), [len(r) for r in rows]
        _glyphs[size] = {row[0]: c for row, c in zip(rows, ALPHABET)}
    return _glyphs[size]


def text_lines(svg, history, size):
    """The lines of text of that size in the picture, top down, each as (y, [(x, character)]);
    a space's glyph (an empty outline) reads as " ", other sizes' glyphs as "?"."""
    table = glyph_table(history, size)
    lines = {}
    for x, y, outline in glyph_uses(svg):
        lines.setdefault(y, []).append((x, table.get(outline, "?" if outline else " ")))
    return [(y, sorted(lines[y])) for y in sorted(lines)]


def legend(svg, history):
    """The legend's lines (16-point text) as strings, top down."""
    return ["".join(c for _, c in line).strip() for _, line in text_lines(svg, history, 16)
            if any(c not in "? " for _, c in line)]


HOSTILE = [r"x:y\l", r"Kitchen\g", r"a\bc", r"x\:dashes", r"ends\b", r"tab\there", r"a\\:b\.", r"50%:\r"]


class HostileNames(Store):
    """Names are shown as written, whatever rrdgraph's legend would make of them."""

    config = ini("""
        [SERVER]
        pollcycle = 60
        [EXPORT]
        textfile = {export}
        """) + "".join("[%d]\nname = %s\n" % (i, name.replace("{", "{{")) for i, name in enumerate(HOSTILE)) + \
        "tu1 = 25.0\n"

    def test_every_name_shows_as_written(self):
        feed = Feed(tempfile.mkdtemp(dir=self.prog.root), names=["s%d" % i for i in range(8)])
        self.replay([feed.write(T0 + 60 * k, [20.0 + i for i in range(8)]) for k in range(1, 121)])
        end = str(T0 + 7200)
        summary = self.chart("--end", end, "--svg", "--summary", "-o", os.path.join(self.prog.root, "chart.svg")).stdout
        with open(os.path.join(self.prog.root, "chart.svg"), "rb") as f:
            lines = legend(f.read(), self.working)
        for i, name in enumerate(HOSTILE):
            with self.subTest(name=name):
                self.assertTrue([line for line in lines if line.startswith(name) and "min" in line], lines)
        self.assertEqual(summary.decode().splitlines(), ["%d\t%s\t%.1f\t%.1f\t%.1f" % (i, name, 20 + i, 20 + i, 20 + i)
                                                     for i, name in enumerate(HOSTILE)])
        # The PNG and one sensor alone draw as well.
        self.assertEqual(self.chart("--end", end).stdout[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.chart("--end", end, "4").stdout[:8], b"\x89PNG\r\n\x1a\n")


class Refusals(Store):
    def test_an_end_that_is_no_time_is_a_usage_error(self):
        self.feed([(T0 + 60, [20.0, 0.0])])
        output = os.path.join(self.prog.root, "chart.png")
        for end in ("abc", "1e12", "99999999999999999999", "-99999999999999999999", "-5", "", "12 ", " 12",
                    "0x10", "1767225600.5", "999999999", "253402300800"):
            with self.subTest(end=end):
                done = self.chart("--end", end, "-o", output, check=False)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertEqual(done.stderr.decode(), "thermel-chart: --end takes seconds since the epoch from "
                                 "1000000000 (2001) to 253402300799 (9999): %s\n" % end)
                self.assertFalse(os.path.exists(output))
        for end in ("1000000000", "253402300799", str(T0 + 3600)):
            with self.subTest(end=end):
                self.assertEqual(self.chart("--end", end).stdout[:8], b"\x89PNG\r\n\x1a\n")

    def test_a_csv_of_another_file_fails_and_keeps_the_last_good_one(self):
        self.feed([(T0 + 60 * k, [20.0, 0.0]) for k in range(1, 61)])
        output = os.path.join(self.prog.root, "readings.csv")
        self.chart("--end", str(T0 + 3600), "--period", "6h", "--csv", "-o", output)
        with open(output, encoding="utf-8") as f:
            good = f.read()
        self.assertEqual(good.splitlines()[-1], "2026-01-01 01:00:00,20.0,0.0")
        other = os.path.join(self.prog.root, "other.rrd")

        def another_layout():
            subprocess.run(["rrdtool", "create", other, "--start", str(T0), "--step", "60", "DS:t:GAUGE:120:U:U",
                            "RRA:AVERAGE:0.5:1:1000"], check=True)
            subprocess.run(["rrdtool", "update", other] + ["%d:%d" % (T0 + 60 * k, k) for k in range(1, 61)], check=True)

        def text():
            with open(other, "w", encoding="utf-8") as f:
                f.write("not a history\n")

        for case, make, said in (("another layout", another_layout, "it holds no data source s0 (not thermel's layout)"),
                                 ("a text file", text, None)):
            with self.subTest(case=case):
                make()
                done = self.chart("--end", str(T0 + 3600), "--period", "6h", "--csv", "-o", output, "--history", other,
                                  check=False)
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("thermel-chart: cannot read %s: " % other), lines)
                if said:
                    self.assertTrue(lines[0].endswith(said), lines)
                with open(output, encoding="utf-8") as f:
                    self.assertEqual(f.read(), good)
                os.unlink(other)


class LaterSensor(Store):
    """The freezer is read for the first time a minute after the period's end: the morning
    report's picture of yesterday, for a sensor back after midnight."""

    def test_no_nan_for_a_sensor_read_only_after_the_end(self):
        self.feed([(T0 + 60 * k, [20.0, None]) for k in range(1, 1441)] +
                  [(T0 + 86400 + 60 * k, [21.0, -18.0]) for k in range(1, 11)])
        for end in (T0 + 86400, T0 + 86400 + 30):
            with self.subTest(end=end):
                path = os.path.join(self.prog.root, "chart.svg")
                summary = self.chart("--end", str(end), "--svg", "--summary", "-o", path).stdout.decode()
                self.assertEqual(summary.splitlines(), ["0\tKitchen\t20.0\t20.0\t20.0", "1\tFreezer\t-\t-\t-"])
                with open(path, "rb") as f:
                    lines = legend(f.read(), self.working)
                [freezer] = [line for line in lines if line.startswith("Freezer")]
                self.assertNotIn("nan", freezer)
                self.assertNotIn("min", freezer)
        # A minute later the period holds its first reading.
        summary = self.chart("--end", str(T0 + 86400 + 60), "--summary", "-o", path).stdout.decode()
        self.assertEqual(summary.splitlines()[1], "1\tFreezer\t-18.0\t-18.0\t-18.0")


if __name__ == "__main__":
    unittest.main()
