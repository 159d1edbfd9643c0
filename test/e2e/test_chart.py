"""thermel-chart as its users meet it: what its pictures say, read back from the SVG's glyphs
(matched against the same font drawn by Debian's rrdtool), its CSV, its summary and its
refusals, over histories that thermel-history made from export files."""

import fcntl
import math
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from harness import ini
from test_history import COLOURS, T0, Feed, Store, pixels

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
                # Eight sensors: two a line, each its name and its minimum and maximum.
                self.assertTrue([line for line in lines if "%s  %.1f bis %.1f \u00b0C" % (name, 20 + i, 20 + i) in line],
                                lines)
        self.assertEqual(summary.decode().splitlines(), ["%d\t%s\t%.1f\t%.1f\t%.1f\t%.1f\t%d" % (i, name, 20 + i, 20 + i, 20 + i,
                                                                                          20 + i, T0 + 7200)
                                                     for i, name in enumerate(HOSTILE)])
        # The PNG and one sensor alone draw as well.
        self.assertEqual(self.chart("--end", end).stdout[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.chart("--end", end, "4").stdout[:8], b"\x89PNG\r\n\x1a\n")


class Locked(Store):
    def test_a_chart_waits_for_the_update_that_holds_the_history(self):
        self.feed([(T0 + 60 * k, [20.0, 0.0]) for k in range(1, 61)])
        history = self.working if os.path.exists(self.working) else self.stored
        for kind in ("--csv", "--svg"):
            with self.subTest(kind=kind):
                # As thermel-history holds it while it writes a poll: a second here.
                with open(history, "r+b") as writer:
                    fcntl.lockf(writer, fcntl.LOCK_EX)
                    chart = subprocess.Popen([os.path.join(self.prog.dir, "thermel-chart"), "--end", str(T0 + 3600), kind],
                                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    time.sleep(1)
                out, err = chart.communicate(timeout=30)
                self.assertEqual((chart.returncode, err), (0, b""))
                self.assertTrue(out, kind)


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
                self.assertEqual(summary.splitlines(), ["0\tKitchen\t20.0\t20.0\t20.0\t20.0\t%d" % (T0 + 86400),
                                                        "1\tFreezer\t-\t-\t-\t-\t-"])
                with open(path, "rb") as f:
                    lines = legend(f.read(), self.working)
                [freezer] = [line for line in lines if line.startswith("Freezer")]
                self.assertNotIn("nan", freezer)
                self.assertNotIn("min", freezer)
        # A minute later the period holds its first reading.
        summary = self.chart("--end", str(T0 + 86400 + 60), "--summary", "-o", path).stdout.decode()
        self.assertEqual(summary.splitlines()[1], "1\tFreezer\t-18.0\t-18.0\t-18.0\t-18.0\t%d" % (T0 + 86400 + 60))


def axis_labels(svg, history):
    """The value axis's labels (14-point text left of the plot), top down, as (y, text)."""
    labels = []
    for y, line in text_lines(svg, history, 14):
        whole = "".join(c for _, c in line)
        text = "".join(c for x, c in line if x < 110).strip()
        if text and not set(whole) & set(":?"):  # neither the time axis nor other text
            labels.append((y, text))
    return labels


def time_labels(svg, history):
    """The time axis's labels, left to right."""
    lines = [line for _, line in text_lines(svg, history, 14) if "?" not in "".join(c for _, c in line)]
    words = []
    last = None
    for x, c in max(lines, key=len):
        if last is None or x - last > 20:  # a label's glyphs stand closer than that
            words.append("")
        words[-1] += c
        last = x
    return words


def title(svg, history):
    return ["".join(c for _, c in line).strip() for _, line in text_lines(svg, history, 18)
            if any(c not in "? " for _, c in line)]


FRIDGE = ini("""
    [EXPORT]
    textfile = {export}
    [0]
    name = Fridge
    tu1 = 12.0
    td1 = 2.0
    [1]
    name = Freezer
    [2]
    name = Garage
    """)


class Picture(Store):
    """What the chat's picture says: German, and readable on a phone."""

    config = FRIDGE

    def svg(self, *arguments):
        path = os.path.join(self.prog.root, "chart.svg")
        self.chart("--svg", "-o", path, *arguments)
        with open(path, "rb") as f:
            return f.read()

    def test_the_picture_speaks_german(self):
        # The fridge at 6 to 8 degrees; the freezer never read; a notified crossing at 06:00.
        feed = Feed(tempfile.mkdtemp(dir=self.prog.root), names=["s0", "s1", "s2"])
        self.replay([feed.write(T0 + 60 * k, [round(7 + math.sin(k / 100.0), 1), None, 15.0]) for k in range(1, 1441)])
        with open(os.path.join(self.state, "history-crossings"), "w") as f:
            f.write("%d 0 tu1 8.1\n" % (T0 + 6 * 3600))
        svg = self.svg("--end", str(T0 + 86400))
        self.assertEqual(title(svg, self.working), ["Temperaturen der letzten 24 Stunden \u00b7 " + socket.gethostname()])
        lines = legend(svg, self.working)
        self.assertEqual(lines, ["Fridge  min 6.0 \u00b7 \u00d8 7.1 \u00b7 max 8.0 \u00b0C     \u25b2 12.0 \u00b7 \u25bc 2.0 \u00b0C",
                                 "Freezer  keine Messung", "Garage  min 15.0 \u00b7 \u00d8 15.0 \u00b7 max 15.0 \u00b0C",
                                 "senkrecht gepunktet: die gemeldeten Schwellen\u00fcberg\u00e4nge"])
        for period, first in (("7d", "26.12."), ("30d", None), ("1y", None)):
            with self.subTest(period=period):
                svg = self.svg("--end", str(T0 + 86400), "--period", period)
                words = {"7d": "der letzten 7 Tage", "30d": "der letzten 30 Tage", "1y": "des letzten Jahres"}[period]
                self.assertEqual(title(svg, self.working)[0].split(" \u00b7 ")[0], "Temperaturen " + words)
                text = " ".join(time_labels(svg, self.working))
                self.assertFalse(re.search("[A-Za-z?]", text), text)  # numbers only: no English month or day
                if first:
                    self.assertTrue(text.startswith(first), text)

    def test_value_axis_labels_are_decimals_that_never_repeat(self):
        cases = {
            "a fridge between 6 and 8": (lambda k: round(7 + math.sin(k / 100.0), 1), 0.5),
            "flat at 20.0": (lambda k: 20.0, 0.2),
            "a freezer between -25.5 and -18.2": (lambda k: round(-21.85 + 3.65 * math.sin(k / 100.0), 1), None),
            "within a tenth": (lambda k: 19.95 + (k % 2) / 10, None),
        }
        for case, (reading, step) in cases.items():
            with self.subTest(case=case):
                for name in os.listdir(self.runtime) + os.listdir(self.state):
                    for folder in (self.runtime, self.state):
                        if os.path.exists(os.path.join(folder, name)):
                            os.unlink(os.path.join(folder, name))
                self.feed([(T0 + 60 * k, [None, reading(k)]) for k in range(1, 1441)])
                labels = axis_labels(self.svg("--end", str(T0 + 86400), "Freezer"), self.working)
                texts = [t for _, t in labels]
                self.assertEqual(len(set(texts)), len(texts), texts)
                self.assertTrue(all(re.fullmatch(r"-?\d+\.\d", t) for t in texts), texts)
                values = [float(t) for t in texts]
                steps = {round(a - b, 3) for a, b in zip(values, values[1:])}
                self.assertEqual(len(steps), 1, texts)  # evenly spaced
                if step:
                    self.assertEqual(steps, {step})
                self.assertLessEqual(len(texts), 10, texts)
                self.assertLessEqual(min(values), min(reading(k) for k in range(1, 1441)), texts)
                self.assertGreaterEqual(max(values), max(reading(k) for k in range(1, 1441)), texts)

    def test_every_threshold_is_drawn_outside_the_readings(self):
        self.feed([(T0 + 60 * k, [round(7 + math.sin(k / 100.0), 1), None, None]) for k in range(1, 1441)])
        svg = self.svg("--end", str(T0 + 86400), "Fridge")
        labels = axis_labels(svg, self.working)
        values = [float(t) for _, t in labels]
        self.assertLessEqual(min(values), 2.0, labels)  # the axis widens to the thresholds
        self.assertGreaterEqual(max(values), 12.0, labels)
        self.assertEqual(len(set(values)), len(values), labels)
        # Value to image row, from the labels' rows (the SVG's points are the PNG's pixels).
        (y_top, top), (y_bottom, bottom) = labels[0], labels[-1]
        row = lambda v: y_top + (float(top) - v) * (y_bottom - y_top) / (float(top) - float(bottom))
        width, height, data = pixels(self.chart("--end", str(T0 + 86400), "Fridge").stdout)
        dash = tuple(round(c * 0xB0 / 255 + 255 * (1 - 0xB0 / 255)) for c in COLOURS[0])
        dashed = []
        for y in range(height):
            run = sum(1 for x in range(0, width, 2)
                      if all(abs(data[3 * (y * width + x) + n] - dash[n]) <= 3 for n in range(3)))
            if run > 100:
                dashed.append(y)
        for threshold in (2.0, 12.0):
            # The label's baseline lies a little below its grid line: allow for it.
            self.assertTrue(any(abs(y - row(threshold)) <= 10 for y in dashed), (threshold, row(threshold), dashed))

    def test_eight_sensors_leave_the_plot_half_the_picture(self):
        names = ["K\u00fchlschrank links", "Gefriertruhe Keller", "Gew\u00e4chshaus", "Wohnzimmer", "Kinderzimmer",
                 "Dachboden", "Weinkeller", "Au\u00dfen Nordseite"]
        self.prog.write("thermel.ini", "[EXPORT]\ntextfile = %s\n" % self.export + "".join(
            "[%d]\nname = %s\ntu1 = %.1f\ntd1 = %.1f\ntu2 = %.1f\n" % (i, n, 10 * i + 5, 10 * i - 15, 10 * i + 8)
            for i, n in enumerate(names)))
        feed = Feed(tempfile.mkdtemp(dir=self.prog.root), names=["s%d" % i for i in range(8)])
        self.replay([feed.write(T0 + 60 * k, [10.0 * i + 2 * math.sin(k / 50.0) for i in range(8)])
                     for k in range(1, 1441)])
        with open(os.path.join(self.state, "history-crossings"), "w") as f:
            f.write("%d 3 tu1 35.1\n" % (T0 + 6 * 3600))
        for chosen in ((), ("0", "1", "2", "3")):
            with self.subTest(sensors=chosen):
                svg = self.svg("--end", str(T0 + 86400), *chosen)
                labels = axis_labels(svg, self.working)
                self.assertGreaterEqual(labels[-1][0] - labels[0][0], 320, labels)  # the plot's height
                lines = legend(svg, self.working)
                for name in names[:len(chosen) or 8]:
                    self.assertTrue([line for line in lines if name in line], (name, lines))
                self.assertIn("senkrecht gepunktet: die gemeldeten Schwellen\u00fcberg\u00e4nge", lines)
        self.assertTrue(re.fullmatch("K\u00fchlschrank links  min -2.0 \u00b7 \u00d8 0.[01] \u00b7 max 2.0 \u00b0C     "
                                     "\u25b2 5.0 \u00b7 \u25b2 8.0 \u00b7 \u25bc -15.0 \u00b0C", lines[0]), lines)

    def test_an_empty_period_says_so_in_the_middle(self):
        self.feed([(T0 + 60 * k, [7.0, None, None]) for k in range(1, 61)])
        svg = self.svg("--end", str(T0 + 10 * 86400))
        lines = text_lines(svg, self.working, 16)
        said = [(y, "".join(c for _, c in line).strip()) for y, line in lines]
        [(y, _)] = [(y, text) for y, text in said if text == "Keine Messung in diesem Zeitraum"]
        self.assertLess(abs(y - 320), 64, said)
        [(x, _)] = [(line[0][0], line) for row, line in lines if row == y]
        self.assertLess(abs((x + [l for r, l in lines if r == y][0][-1][0]) / 2 - 500), 40)  # centred
        self.assertIn("10.01.2026 00:00 bis 11.01.2026 00:00", [text for _, text in said])
        self.assertEqual(axis_labels(svg, self.working), [])  # no axis of nothing
        self.assertEqual(self.chart("--end", str(T0 + 10 * 86400), "--summary", "-o", os.devnull).stdout.decode(),
                         "0\tFridge\t-\t-\t-\t-\t-\n1\tFreezer\t-\t-\t-\t-\t-\n2\tGarage\t-\t-\t-\t-\t-\n")

    def test_a_day_is_titled_with_its_date_and_its_axis_is_its_hours(self):
        # 30 hours: the day of 2026-01-01 at 5 degrees, the hours around it at 9.
        self.feed([(T0 - 3 * 3600 + 60 * k, [5.0 if T0 < T0 - 3 * 3600 + 60 * k <= T0 + 86400 else 9.0, None, None])
                   for k in range(1, 30 * 60 + 1)])
        svg = self.svg("--day", "2026-01-01", "--summary")
        self.assertEqual(title(svg, self.working), ["Temperaturen am Donnerstag, 01.01.2026 \u00b7 " + socket.gethostname()])
        self.assertEqual(time_labels(svg, self.working), ["00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "00:00"])
        summary = self.chart("--day", "2026-01-01", "--summary", "-o", os.devnull).stdout.decode()
        self.assertEqual(summary.splitlines()[0], "0\tFridge\t5.0\t5.0\t5.0\t5.0\t%d" % (T0 + 86400))
        # The day the clocks go forward in Berlin has 23 hours, from its midnight to the next.
        self.env["TZ"] = "Europe/Berlin"
        rows = self.chart("--day", "2026-03-29", "--csv").stdout.decode().splitlines()[1:]
        self.assertEqual((len(rows), rows[0], rows[-1]), (23 * 60, "2026-03-29 00:01:00,,,", "2026-03-30 00:00:00,,,"))
        for day, bad in (("2026-02-30", True), ("2026-1-01", True), ("01.01.2026", True), ("2001-12-31", True),
                         ("2026-01-01", False)):
            with self.subTest(day=day):
                done = self.chart("--day", day, "-o", os.devnull, check=False)
                if bad:
                    self.assertEqual((done.returncode, done.stderr.decode()), (
                        2, "thermel-chart: --day takes a date from 2002-01-01 to 9999-12-31 (YYYY-MM-DD): %s\n" % day))
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
        for other in (["--period", "7d"], ["--end", str(T0)]):
            done = self.chart("--day", "2026-01-01", *other, check=False)
            self.assertEqual((done.returncode, done.stderr.decode()),
                             (2, "thermel-chart: --day is a period of its own: it takes no --period or --end\n"))


if __name__ == "__main__":
    unittest.main()
