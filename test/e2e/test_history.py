"""The history: thermel-history fed with export files of chosen times (and beside thermel and
the emulated station), what the round-robin file then holds as read back by librrd's own
rrdtool, its faults, and the charts thermel-chart draws from it."""

import fcntl
import io
import json
import math
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from fake_botapi import FakeBotApi, message
from harness import BUILD, RECORDING_SCRIPT, Background, ProgramDir, environment, ini, stop_process, wait_until

HISTORY = os.path.join(BUILD, "thermel-history")
CHART = os.path.join(BUILD, "thermel-chart")
T0 = 1767225600  # 2026-01-01 00:00 UTC: a day, an hour and ten minutes begin here
FILE_SIZE = 5278928  # the layout's fixed size in bytes
COLOURS = [(0x1F, 0x77, 0xB4), (0xD6, 0x27, 0x28), (0x2C, 0xA0, 0x2C)]

CONFIG = ini("""
    [SERVER]
    pollcycle = 60
    [EXPORT]
    textfile = {export}
    [0]
    name = Kitchen
    tu1 = 25.0
    td1 = 15.0
    [1]
    name = Freezer
    td1 = -20.0
    """)


def sensor_lines(i, name, celsius, read_at):
    labels = 'sensor="%d",name="%s"' % (i, name)
    return ["thermel_temperature_celsius{%s} %.1f" % (labels, celsius),
            "thermel_reading_timestamp_seconds{%s} %d" % (labels, read_at)]


class Feed:
    """Export files as thermel writes them, one a poll: each poll at its time (its end) with the
    readings given (None: the poll brought none for that sensor, which keeps its older sample),
    read `read` seconds before the end, the poll begun `begun` seconds before it."""

    def __init__(self, folder, cycle=60, names=("Kitchen", "Freezer")):
        self.folder, self.cycle, self.names = folder, cycle, names
        self.last = {}  # sensor: (celsius, read_at)
        self.crossing = {}  # sensor: (at, key, celsius)
        self.count = 0

    def text(self, at, readings, read=0, begun=None):
        for i, value in enumerate(readings):
            if value is not None:
                self.last[i] = (value, at - read)
        lines = ["thermel_poll_cycle_seconds %d" % self.cycle,
                 "thermel_last_poll_start_timestamp_seconds %d" % (at - (read if begun is None else begun)),
                 "thermel_last_poll_timestamp_seconds %d" % at]
        if self.last:
            lines.append("thermel_last_reading_timestamp_seconds %d" % max(a for _, a in self.last.values()))
        for i, (value, read_at) in sorted(self.last.items()):
            lines += sensor_lines(i, self.names[i], value, read_at)
        for i, (cat, key, celsius) in sorted(self.crossing.items()):
            labels = 'sensor="%d",name="%s",key="%s",direction="%s"' % (
                i, self.names[i], key, "rise" if key.startswith("tu") else "fall")
            lines.append("thermel_last_crossing_timestamp_seconds{%s} %d" % (labels, cat))
            lines.append("thermel_last_crossing_celsius{%s} %.1f" % (labels, celsius))
        return "\n".join(lines) + "\n"

    def write(self, at, readings, path=None, read=0, begun=None):
        """One poll's export: to a numbered file of its own, or put in place at path."""
        self.count += 1
        target = path or os.path.join(self.folder, "%07d.prom" % self.count)
        with open(target + ".tmp", "w", encoding="utf-8") as f:
            f.write(self.text(at, readings, read, begun))
        os.rename(target + ".tmp", target)
        return target


class Store(unittest.TestCase):
    """A program directory with thermel-history and thermel-chart beside a thermel.ini, and the
    state and runtime folders that systemd would give them."""

    config = CONFIG

    def setUp(self):
        self.prog = ProgramDir(None, script=None, program=HISTORY)
        self.addCleanup(self.prog.cleanup)
        os.symlink(os.path.abspath(CHART), os.path.join(self.prog.dir, "thermel-chart"))
        self.state = os.path.join(self.prog.root, "state")
        self.runtime = os.path.join(self.prog.root, "run")
        self.exports = os.path.join(self.prog.root, "exports")
        for folder in (self.state, self.runtime, self.exports):
            os.mkdir(folder)
        self.export = os.path.join(self.exports, "thermel.prom")
        self.prog.write("thermel.ini", self.config.format(export=self.export))
        self.env = environment()
        self.env.update(STATE_DIRECTORY=self.state, RUNTIME_DIRECTORY=self.runtime, TZ="UTC")
        self.working = os.path.join(self.runtime, "history.rrd")
        self.stored = os.path.join(self.state, "history.rrd")

    def replay(self, files, check=True):
        done = subprocess.run([os.path.join(self.prog.dir, "thermel-history"), "--replay", *files], env=self.env,
                              capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def feed(self, polls, cycle=60):
        """Replays polls, (time, readings) pairs, in chunks of files; the stderr of all runs."""
        feed = Feed(tempfile.mkdtemp(dir=self.prog.root), cycle)
        errors = ""
        files = [feed.write(at, readings) for at, readings in polls]
        for start in range(0, len(files), 5000):
            errors += self.replay(files[start:start + 5000]).stderr
            for name in files[start:start + 5000]:
                os.unlink(name)
        return errors

    def fetch(self, function, resolution, start, end, path=None):
        """The rows of the archive of that function and resolution in (start, end]: time to a
        list of values (None: unknown)."""
        done = subprocess.run(["rrdtool", "fetch", path or self.working, function, "-r", str(resolution),
                               "-s", str(start), "-e", str(end)], capture_output=True, text=True, check=True)
        rows = {}
        for line in done.stdout.splitlines():
            if ":" not in line:
                continue
            at, values = line.split(":", 1)
            rows[int(at)] = [None if "nan" in v else float(v) for v in values.split()]
        return {at: values for at, values in rows.items() if start < at <= end}

    def good_history(self, path):
        """A valid history of this layout at path, made by another store."""
        other = Store("setUp")
        other.setUp()
        self.addCleanup(other.doCleanups)
        other.feed([(T0 + 60, [20.0, None])])
        shutil.copy(other.working, path)

    def chart(self, *arguments, check=True):
        done = subprocess.run([os.path.join(self.prog.dir, "thermel-chart"), *arguments], env=self.env,
                              capture_output=True, timeout=60)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
        return done


def consolidated(values, xff=0.5):
    """A row of an archive over these primary values: average, minimum and maximum of the known
    ones, unknown when more than xff of them are unknown."""
    known = [v for v in values if v is not None]
    if not values or (len(values) - len(known)) / len(values) > xff:
        return None, None, None
    return sum(known) / len(known), min(known), max(known)


def kitchen(k):
    return round(20 + 6 * math.sin(k / 40.0), 1)


class DayAtPollResolution(Store):
    """26 hours at a 60 s cycle, with a poll that brought no reading for one sensor, polls that
    brought none at all, and an unnamed sensor that is never read."""

    def test_every_archive_holds_the_series(self):
        missing_freezer = set(range(300, 341))
        no_reading = set(range(500, 506))
        polls = []
        expected = {}  # poll time: (kitchen, freezer)
        for k in range(1, 26 * 60 + 1):
            at = T0 + 60 * k
            if k in no_reading:
                polls.append((at, [None, None]))
                expected[at] = (None, None)
                continue
            freezer = None if k in missing_freezer else round(-18 + (k % 7) / 10, 1)
            polls.append((at, [kitchen(k), freezer]))
            expected[at] = (kitchen(k), freezer)
        self.feed(polls[:1])
        self.assertEqual(os.path.getsize(self.working), FILE_SIZE)
        self.feed(polls[1:])
        end = T0 + 26 * 3600

        # The readings themselves, for the last two days.
        rows = self.fetch("AVERAGE", 60, end - 86400, end)
        self.assertEqual(len(rows), 1440)
        for at, values in rows.items():
            kitchen_value, freezer_value = expected[at]
            self.assertEqual(values[0] is None, kitchen_value is None, at)
            if kitchen_value is not None:
                self.assertAlmostEqual(values[0], kitchen_value, places=6)
            self.assertEqual(values[1] is None, freezer_value is None, at)
            if freezer_value is not None:
                self.assertAlmostEqual(values[1], freezer_value, places=6)
            self.assertEqual(values[2:], [None] * 6)  # never read: unknown, not 0

        # Per 10 minutes and per hour: average, minimum and maximum of the readings in each.
        for resolution in (600, 3600):
            archives = {f: self.fetch(f, resolution, T0, end) for f in ("AVERAGE", "MIN", "MAX")}
            self.assertEqual(len(archives["AVERAGE"]), 26 * 3600 // resolution)
            for row_end in archives["AVERAGE"]:
                inside = [expected.get(at, (None, None)) for at in range(row_end - resolution + 60, row_end + 1, 60)]
                for sensor in (0, 1):
                    average, low, high = consolidated([v[sensor] for v in inside])
                    for function, want in (("AVERAGE", average), ("MIN", low), ("MAX", high)):
                        got = archives[function][row_end][sensor]
                        self.assertEqual(got is None, want is None, (resolution, function, row_end, sensor))
                        if want is not None:
                            self.assertAlmostEqual(got, want, places=6, msg=(resolution, function, row_end))
        # The gap of the freezer shows in its 10-minute rows: more than half unknown.
        self.assertIsNone(self.fetch("AVERAGE", 600, T0 + 310 * 60, T0 + 320 * 60)[T0 + 320 * 60][1])

        # The size never changed, and the stored copy is the working one after the end.
        self.assertEqual(os.path.getsize(self.working), FILE_SIZE)
        with open(self.working, "rb") as a, open(self.stored, "rb") as b:
            self.assertTrue(a.read() == b.read())


class PollCycles(Store):
    """The shortest and the longest poll cycle give a correct history in the same file."""

    def test_cycle_0_averages_the_polls_of_each_step(self):
        # thermel at pollcycle 0 polls about once a second (the pause after the read).
        polls = [(T0 + s, [round(10 + (s % 13) / 10, 1), None]) for s in range(1, 2 * 3600 + 1)]
        self.feed(polls, cycle=0)
        rows = self.fetch("AVERAGE", 60, T0 + 600, T0 + 7200)
        for row_end, values in rows.items():
            inside = [10 + ((s - T0) % 13) / 10 for s in range(row_end - 59, row_end + 1)]
            self.assertAlmostEqual(values[0], sum(inside) / 60, places=4)
        for function, pick in (("MIN", min), ("MAX", max)):
            for row_end, values in self.fetch(function, 600, T0 + 600, T0 + 7200).items():
                averages = [sum(10 + ((s - T0) % 13) / 10 for s in range(e - 59, e + 1)) / 60
                            for e in range(row_end - 540, row_end + 1, 60)]
                self.assertAlmostEqual(values[0], pick(averages), places=4)

    def test_cycle_3600_for_a_year(self):
        hours = 370 * 24
        polls = [(T0 + 3600 * h, [round(5 + 10 * math.sin(h / 100.0), 1), None]) for h in range(1, hours + 1)]
        started = time.monotonic()
        self.feed(polls, cycle=3600)
        self.assertLess(time.monotonic() - started, 60)
        end = T0 + 3600 * hours
        for function in ("AVERAGE", "MIN", "MAX"):
            rows = self.fetch(function, 3600, end - 365 * 86400, end)
            self.assertEqual(len(rows), 365 * 24)
            for row_end, values in rows.items():
                h = (row_end - T0) // 3600
                self.assertAlmostEqual(values[0], round(5 + 10 * math.sin(h / 100.0), 1), places=6, msg=function)
        self.assertEqual(os.path.getsize(self.working), FILE_SIZE)


class Gaps(Store):
    def test_an_hour_without_thermel_is_a_gap_not_a_line(self):
        before = [(T0 + 60 * k, [20.0, None]) for k in range(1, 31)]
        after = [(T0 + 1800 + 3600 + 60 * k, [30.0, None]) for k in range(0, 31)]
        self.feed(before + after)
        rows = self.fetch("AVERAGE", 60, T0, T0 + 1800 + 3600 + 1800)
        for at, values in rows.items():
            if at <= T0 + 1800:
                self.assertEqual(values[0], 20.0, at)
            elif at < T0 + 1800 + 3600:
                self.assertIsNone(values[0], at)  # thermel was not running
            else:
                self.assertEqual(values[0], 30.0, at)
        rows = self.fetch("AVERAGE", 600, T0 + 1800, T0 + 5400)
        self.assertEqual([v[0] for v in rows.values()], [None] * 6)  # the silent hour: unknown

    def test_the_clock_stepping_back_skips_the_older_polls_said_once(self):
        times = [T0 + 60, T0 + 120, T0 + 180, T0 + 90, T0 + 150, T0 + 180, T0 + 240]
        errors = self.feed([(at, [float(n), None]) for n, at in enumerate(times)])
        self.assertEqual(errors.count("the clock went back"), 1, errors)
        rows = self.fetch("AVERAGE", 60, T0, T0 + 240)
        self.assertEqual([rows[T0 + 60 * k][0] for k in (1, 2, 3, 4)], [0.0, 1.0, 2.0, 6.0])


class PollOfTheReading(Store):
    def test_a_reading_is_kept_with_the_poll_in_which_it_was_read(self):
        # Each poll ends some seconds after its read (1 s, 4 s: a notification script that
        # takes its time); the third brought no reading, and keeps none of the second's.
        feed = Feed(self.exports)
        files = [feed.write(T0 + 60, [20.0, None], read=1, begun=2), feed.write(T0 + 120, [21.0, None], read=4, begun=5),
                 feed.write(T0 + 180, [None, None], begun=10), feed.write(T0 + 240, [23.0, None], read=1, begun=1)]
        self.assertEqual(self.replay(files).stderr, "")
        rows = self.fetch("AVERAGE", 60, T0, T0 + 240)
        self.assertEqual([rows[T0 + 60 * k][0] for k in (1, 2, 3, 4)], [20.0, 21.0, None, 23.0])


class UnusableExports(Store):
    """Files in the export's place that thermel did not write whole: each is said once, with
    why, and gives nothing; the polls around them are kept."""

    def test_each_is_said_and_skipped(self):
        whole = Feed(self.exports).text(T0 + 120, [21.0, None])
        cut = whole.index("thermel_last_poll_start_timestamp_seconds") + len("thermel_last_poll_start_timestamp_seconds 17")
        cases = {"binary data": (b"RRD\x00\x000003\x00\xff\xfe\x01" * 20, "it is no text"),
                 "an empty file": (b"", "it is empty"),
                 "plain text": (b"Hello, this is not an export.\n", "line 1 is no sample"),
                 "another program's metrics": (b"node_load1 0.5\n", "it holds no thermel samples"),
                 "a file cut inside its first time": (whole[:cut].encode(), "its last line is cut off")}
        for case, (content, why) in cases.items():
            with self.subTest(case=case):
                for folder in (self.state, self.runtime):
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                feed = Feed(self.exports)
                first = feed.write(T0 + 60, [20.0, None])
                bad = os.path.join(self.exports, "bad.prom")
                with open(bad, "wb") as f:
                    f.write(content)
                last = feed.write(T0 + 180, [22.0, None])
                errors = self.replay([first, bad, bad, last]).stderr
                self.assertEqual(errors.count("thermel-history: %s is no readings export (%s)" % (bad, why)), 1, errors)
                self.assertNotIn("clock went back", errors)
                # The next poll stands for the time since the one before, as after any poll missed.
                rows = self.fetch("AVERAGE", 60, T0, T0 + 180)
                self.assertEqual([rows[T0 + 60 * k][0] for k in (1, 2, 3)], [20.0, 22.0, 22.0])

    def test_a_reading_that_is_not_finite_is_unknown(self):
        feed = Feed(self.exports)
        files = [feed.write(T0 + 60, [20.0, -18.0])]
        for value in ("+Inf", "-Inf", "NaN"):
            text = feed.text(T0 + 120, [0.0, -18.0]).replace(
                'thermel_temperature_celsius{sensor="0",name="Kitchen"} 0.0', 'thermel_temperature_celsius'
                '{sensor="0",name="Kitchen"} ' + value)
            path = os.path.join(self.exports, value + ".prom")
            with open(path, "w") as f:
                f.write(text)
            for folder in (self.state, self.runtime):
                for name in os.listdir(folder):
                    os.unlink(os.path.join(folder, name))
            with self.subTest(value=value):
                self.assertEqual(self.replay(files + [path]).stderr, "")
                rows = self.fetch("AVERAGE", 60, T0, T0 + 120)
                self.assertEqual(rows[T0 + 120], [None, -18.0] + [None] * 6)


class Links(Store):
    """A symbolic link the history did not make is never written through: it is said once and
    moved aside, and the history goes on in a file of its own."""

    def test_no_link_is_followed(self):
        victims = os.path.join(self.prog.root, "victims")
        os.mkdir(victims)

        def precious(path):
            with open(path, "w") as f:
                f.write("precious\n")

        # Where the link stands, what it points at (made by the function), and whether a stored
        # history is there before.
        cases = {"the stored temporary": (self.stored + ".tmp", precious, False),
                 "the working temporary": (self.working + ".tmp", precious, True),
                 "the working history": (self.working, self.good_history, False),
                 "the stored history": (self.stored, self.good_history, False),
                 "the working history, dangling": (self.working, None, False)}
        for case, (link, make, stored_before) in cases.items():
            with self.subTest(case=case):
                for folder in (self.state, self.runtime, victims):
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                if stored_before:
                    self.good_history(self.stored)
                target = os.path.join(victims, "target")
                if make is not None:
                    make(target)
                    with open(target, "rb") as f:
                        original = f.read()
                os.symlink(target, link)
                errors = self.feed([(T0 + 120, [21.0, None]), (T0 + 180, [22.0, None])])
                said = "%s is a symbolic link, which is not followed: moved to %s.link-" % (link, link)
                self.assertEqual(errors.count(said), 1, errors)
                if make is not None:
                    with open(target, "rb") as f:
                        self.assertTrue(f.read() == original)
                self.assertEqual(os.listdir(victims), ["target"] if make else [])
                aside = [n for n in os.listdir(os.path.dirname(link))
                         if n.startswith(os.path.basename(link) + ".link-")]
                self.assertEqual(len(aside), 1)
                self.assertEqual(os.readlink(os.path.join(os.path.dirname(link), aside[0])), target)
                for path in (self.working, self.stored):
                    self.assertFalse(os.path.islink(path), path)
                    self.assertEqual(os.path.getsize(path), FILE_SIZE)
                self.assertEqual(self.fetch("AVERAGE", 60, T0 + 120, T0 + 180, path=self.stored)[T0 + 180][0], 22.0)


    def test_the_crossings_are_not_written_through_a_link(self):
        target = os.path.join(self.prog.root, "precious")
        with open(target, "w") as f:
            f.write("precious\n")
        crossings = os.path.join(self.state, "history-crossings")
        os.symlink(target, crossings)
        feed = Feed(self.exports)
        feed.crossing[0] = (T0 + 60, "tu1", 25.4)
        errors = self.replay([feed.write(T0 + 60, [25.4, None])]).stderr
        self.assertEqual(errors.count("%s is a symbolic link, which is not followed: moved to" % crossings), 1, errors)
        with open(target) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertFalse(os.path.islink(crossings))
        with open(crossings) as f:
            self.assertEqual(f.read(), "%d 0 tu1 25.4\n" % (T0 + 60))


class FullFolder(Store):
    def test_a_file_too_large_for_its_folder_names_the_cause(self):
        # A file size limit stands for a full file system, which needs root to make: librrd
        # gives no reason for either.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        feed = Feed(self.exports)
        files = [feed.write(T0 + 60 * k, [20.0, None]) for k in (1, 2)]
        done = subprocess.run([os.path.join(self.prog.dir, "thermel-history"), "--replay", *files], env=self.env,
                              capture_output=True, text=True, timeout=60, preexec_fn=limited)
        self.assertEqual((done.returncode, done.stderr),
                         (0, "thermel-history: cannot update %s: File too large; polls are skipped until it works\n"
                          % self.working))
        self.assertEqual(os.listdir(self.runtime), [])


class Crossings(Store):
    def test_each_notified_crossing_is_kept_once(self):
        feed = Feed(self.exports)
        files = [feed.write(T0 + 60, [24.0, None])]
        feed.crossing[0] = (T0 + 120, "tu1", 25.4)
        files += [feed.write(T0 + 120, [25.4, None]), feed.write(T0 + 180, [25.6, None])]
        feed.crossing[0] = (T0 + 240, "td1", 14.9)
        feed.crossing[1] = (T0 + 240, "td1", -20.1)
        files.append(feed.write(T0 + 240, [14.9, -20.1]))
        self.replay(files[:2])
        self.replay(files[1:])  # a restart reads an export it saw already
        with open(os.path.join(self.state, "history-crossings"), encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), ["%d 0 tu1 25.4" % (T0 + 120), "%d 0 td1 14.9" % (T0 + 240),
                                                     "%d 1 td1 -20.1" % (T0 + 240)])


class Damage(Store):
    """A file that is no history of this layout is said once, moved aside and replaced."""

    def test_damaged_and_foreign_files(self):
        def cut_short(path):
            self.good_history(path)
            os.truncate(path, FILE_SIZE // 2)

        def other_layout(path):
            subprocess.run(["rrdtool", "create", path, "--step", "60", "DS:t:GAUGE:120:U:U",
                            "RRA:AVERAGE:0.5:1:100"], check=True)

        def text(path):
            with open(path, "w") as f:
                f.write("not a history\n")

        cases = {"cut short": cut_short, "another layout": other_layout, "a text file": text,
                 "empty": lambda path: open(path, "w").close()}
        for case, make in cases.items():
            for where in ("stored", "working"):
                with self.subTest(case=case, where=where):
                    for folder in (self.state, self.runtime):
                        for name in os.listdir(folder):
                            os.unlink(os.path.join(folder, name))
                    path = self.stored if where == "stored" else self.working
                    make(path)
                    with open(path, "rb") as f:
                        original = f.read()
                    errors = self.feed([(T0 + 120, [21.0, None]), (T0 + 180, [22.0, None])])
                    self.assertEqual(errors.count("no usable history"), 1, errors)
                    folder = os.path.dirname(path)
                    aside = [n for n in os.listdir(folder) if n.startswith("history.rrd.damaged-")]
                    self.assertEqual(len(aside), 1, os.listdir(folder))
                    with open(os.path.join(folder, aside[0]), "rb") as f:
                        self.assertTrue(f.read() == original)
                    self.assertEqual(os.path.getsize(self.working), FILE_SIZE)
                    self.assertEqual(self.fetch("AVERAGE", 60, T0 + 120, T0 + 180)[T0 + 180][0], 22.0)


def mountable():
    return os.geteuid() == 0 and shutil.which("mount") is not None


class Watching(Store):
    """thermel-history as the service: it watches the export's folder and takes each export
    thermel puts in place."""

    def start(self):
        self.errors = os.path.join(self.prog.root, "history.err")
        with open(self.errors, "wb") as err:
            self.process = subprocess.Popen([os.path.join(self.prog.dir, "thermel-history")], env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.end)
        time.sleep(0.3)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=10), 0)

    def said(self):
        with open(self.errors, encoding="utf-8") as f:
            return f.read()

    def wait_for(self, predicate, timeout=30):
        try:
            wait_until(predicate, timeout, every=0.02)
        except AssertionError:
            self.fail("never reached; said: %r" % self.said())

    def last_update(self):
        """The time of the last poll kept, as librrd reads it: a reader that locks the file
        like a chart does, which the history waits for."""
        done = subprocess.run(["rrdtool", "last", self.working], capture_output=True, text=True)
        return int(done.stdout) if done.returncode == 0 else 0


class Watched(Watching):
    def test_a_file_damaged_while_in_use_is_replaced(self):
        self.start()
        feed = Feed(self.exports)
        feed.write(T0 + 60, [20.0, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 60)
        os.truncate(self.working, 4096)
        feed.write(T0 + 120, [21.0, None], self.export)  # finds it damaged: moved aside
        self.wait_for(lambda: "no usable history" in self.said())
        feed.write(T0 + 180, [22.0, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 180)
        self.stop()
        self.assertEqual(self.said().count("no usable history"), 1, self.said())
        self.assertEqual(len([n for n in os.listdir(self.runtime) if n.startswith("history.rrd.damaged-")]), 1)
        self.assertEqual(os.path.getsize(self.working), FILE_SIZE)
        self.assertEqual(self.fetch("AVERAGE", 60, T0 + 120, T0 + 180)[T0 + 180][0], 22.0)

    def test_a_missing_export_folder_is_waited_for(self):
        shutil.rmtree(self.exports)
        self.start()
        self.wait_for(lambda: "cannot watch" in self.said())
        os.mkdir(self.exports)
        Feed(self.exports).write(T0 + 60, [21.5, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 60, timeout=15)
        self.stop()
        self.assertEqual(self.said().count("cannot watch"), 1, self.said())

    def test_a_lock_at_the_moment_of_a_poll_is_waited_for(self):
        self.start()
        feed = Feed(self.exports)
        feed.write(T0 + 60, [20.0, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 60)
        # A reader holds the file for two seconds as the poll comes (the history sees the export
        # within milliseconds): the poll waits for it.
        with open(self.working, "rb") as reader:
            fcntl.lockf(reader, fcntl.LOCK_SH)
            feed.write(T0 + 120, [21.0, None], self.export)
            time.sleep(2)
        self.wait_for(lambda: self.last_update() == T0 + 120 or "cannot update" in self.said())
        self.assertEqual(self.said(), "")
        # Another writer holds it beyond 5 s: the poll is skipped, said once, and the file,
        # which cannot be judged meanwhile, stays.
        with open(self.working, "r+b") as writer:
            fcntl.lockf(writer, fcntl.LOCK_EX)
            began = time.monotonic()
            feed.write(T0 + 180, [22.0, None], self.export)
            self.wait_for(lambda: "still locked" in self.said())
            self.assertGreater(time.monotonic() - began, 4.5)
        feed.write(T0 + 240, [23.0, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 240)
        self.stop()
        self.assertEqual(self.said(), "thermel-history: cannot update %s: could not lock RRD (still locked by another "
                         "program after 5 s); polls are skipped until it works\n"
                         "thermel-history: %s is updated again\n" % (self.working, self.working))
        self.assertEqual(sorted(os.listdir(self.runtime)), ["history.rrd"])
        rows = self.fetch("AVERAGE", 60, T0, T0 + 240)
        self.assertEqual([rows[T0 + 60 * k][0] for k in (1, 2, 3, 4)], [20.0, 21.0, 23.0, 23.0])

    def test_readers_cost_no_poll(self):
        # Charts of the whole history, read again and again while the polls come, by two
        # readers at once.
        self.start()
        feed = Feed(self.exports)
        feed.write(T0 + 60, [20.1, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 60)
        reader = ("while :; do rrdtool fetch %s AVERAGE -r 600 -s %d -e %d >/dev/null 2>&1; done"
                  % (self.working, T0 - 62 * 86400, T0 + 3600))
        readers = [subprocess.Popen(["sh", "-c", reader], start_new_session=True) for _ in range(2)]
        for process in readers:
            self.addCleanup(process.wait)
            self.addCleanup(os.killpg, process.pid, signal.SIGKILL)
        polls = 150
        for k in range(2, polls + 1):
            feed.write(T0 + 60 * k, [20.0 + k / 10, None], self.export)
            # Kept, or said that it cannot be.
            self.wait_for(lambda: self.last_update() == T0 + 60 * k or "cannot update" in self.said())
            if "cannot update" in self.said():
                break
        self.stop()
        self.assertEqual(self.said(), "")
        rows = self.fetch("AVERAGE", 60, T0, T0 + 60 * polls)
        self.assertEqual([rows[T0 + 60 * k][0] for k in range(1, polls + 1)],
                         [round(20.0 + k / 10, 1) for k in range(1, polls + 1)])


@unittest.skipUnless(mountable(), "needs root to mount a tmpfs")
class Service(Watching):
    """The service's file systems: a full one, a read-only one."""

    def mount(self, folder, options):
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder])

    def test_a_full_tmpfs_is_said_once_when_it_starts_and_once_when_it_ends(self):
        self.mount(self.runtime, "size=1m")
        self.start()
        feed = Feed(self.exports)
        for k in (1, 2, 3):
            feed.write(T0 + 60 * k, [20.0 + k, None], self.export)
            self.wait_for(lambda: self.said().count("cannot update") == 1)
        self.assertIn("cannot update %s: No space left on device;" % self.working, self.said())
        time.sleep(0.3)
        self.assertFalse(os.path.exists(self.working))
        subprocess.run(["mount", "-o", "remount,size=16m", self.runtime], check=True)
        feed.write(T0 + 240, [24.0, None], self.export)
        self.wait_for(lambda: self.last_update() == T0 + 240)
        self.wait_for(lambda: "updated again" in self.said())
        self.stop()
        said = self.said()
        self.assertEqual(said.count("cannot update"), 1, said)
        self.assertEqual(said.count("updated again"), 1, said)
        self.assertEqual(self.fetch("AVERAGE", 60, T0 + 180, T0 + 240)[T0 + 240][0], 24.0)

    def test_a_read_only_state_folder_keeps_the_history_in_memory(self):
        self.mount(self.state, "size=16m,ro")
        self.start()
        feed = Feed(self.exports)
        # A write to storage each 15 minutes of readings: the second and third fail, said once.
        for k in (1, 2, 3):
            feed.write(T0 + 900 * k, [20.0 + k, None], self.export)
            self.wait_for(lambda: self.last_update() == T0 + 900 * k)
        self.assertEqual(self.said().count("stays in memory"), 1, self.said())
        subprocess.run(["mount", "-o", "remount,rw", self.state], check=True)
        feed.write(T0 + 3600, [24.0, None], self.export)
        self.wait_for(lambda: "written to %s again" % self.stored in self.said())
        self.stop()
        self.assertEqual(self.said().count("stays in memory"), 1)
        self.assertEqual(self.fetch("AVERAGE", 60, T0 + 3540, T0 + 3600, path=self.stored)[T0 + 3600][0], 24.0)


class BesideThermel(Store):
    """thermel beside the emulated station writes its export; thermel-history keeps each poll."""

    config = ini("""
        [SERVER]
        pollcycle = 1
        [EXPORT]
        textfile = {export}
        [0]
        name = Kitchen
        tu1 = 25.0
        """)

    def test_the_polls_and_the_crossing_arrive(self):
        config = self.config.format(export=self.export)
        server = Background(config, "reply 240\nreply 256\nreply 257\nreply 258\n", time_scale=1)
        self.addCleanup(server.cleanup)
        history = subprocess.Popen([os.path.join(self.prog.dir, "thermel-history")], env=self.env,
                                   stderr=subprocess.PIPE)
        # The step that holds these polls is still open: the file shows their last update.
        seen = []
        try:
            deadline = time.monotonic() + 60
            while server.process.poll() is None and time.monotonic() < deadline:
                done = subprocess.run(["rrdtool", "lastupdate", self.working], capture_output=True, text=True)
                if done.returncode == 0:
                    value = done.stdout.splitlines()[-1].split(":")[1].split()[0]
                    if not seen or seen[-1] != value:
                        seen.append(value)
                time.sleep(0.05)
            server.finish(timeout=30)
            time.sleep(0.5)
        finally:
            history.send_signal(signal.SIGTERM)
            _, err = history.communicate(timeout=10)
        self.assertEqual(history.returncode, 0, err)
        with open(os.path.join(self.state, "history-crossings"), encoding="utf-8") as f:
            lines = f.read().split()
        self.assertEqual(lines[1:], ["0", "tu1", "25.6"])
        self.assertLess(abs(int(lines[0]) - time.time()), 60)
        # Every reading in turn; the poll after the station was unplugged brought none.
        self.assertEqual(seen[:4], ["24.0", "25.6", "25.7", "25.8"], seen)
        self.assertIn(seen[4:], ([], ["U"]))
        done = subprocess.run(["rrdtool", "lastupdate", self.stored], capture_output=True, text=True, check=True)
        self.assertEqual(done.stdout.splitlines()[-1].split(":")[1].split()[:2], ["U", "U"])


class SlowScript(Store):
    """thermel with a notification script that takes 2 s: the poll ends seconds after its read."""

    config = BesideThermel.config + "[BOT]\ntoken = TOKEN\nchat_id = 111\n"

    def kitchen_now(self):
        """The kitchen's value at the last update of the working file; None before the first."""
        done = subprocess.run(["rrdtool", "lastupdate", self.working], capture_output=True, text=True)
        return done.stdout.splitlines()[-1].split(":")[1].split()[0] if done.returncode == 0 else None

    def test_the_reading_that_crossed_is_kept(self):
        config = self.config.format(export=self.export)
        server = Background(config, "reply 240\nreply 300\nreply 310\n", time_scale=1,
                            script=RECORDING_SCRIPT + "sleep 2\n")
        self.addCleanup(server.cleanup)
        history = subprocess.Popen([os.path.join(self.prog.dir, "thermel-history")], env=self.env,
                                   stderr=subprocess.PIPE)
        self.addCleanup(stop_process, history)
        seen = []
        deadline = time.monotonic() + 90
        while server.process.poll() is None and time.monotonic() < deadline:
            value = self.kitchen_now()
            if value is not None and (not seen or seen[-1] != value):
                seen.append(value)
            time.sleep(0.05)
        self.assertEqual(server.finish(timeout=30)[0], 3)
        # The poll that found the station gone, the last, brings no reading.
        wait_until(lambda: self.kitchen_now() == "U", 20, "the last poll kept")
        history.send_signal(signal.SIGTERM)
        _, err = history.communicate(timeout=10)
        self.assertEqual((history.returncode, err), (0, b""))
        self.assertEqual(seen[:3], ["24.0", "30.0", "31.0"], seen)
        self.assertTrue([e for e in server.events() if e.startswith("notify 3 [TOKEN] [111] [*Kitchen* 30.0")])


def pixels(png):
    """The size and RGB bytes of a PNG, decoded by Debian's python3-pil (which belongs to the
    system's Python, whichever runs the tests)."""
    script = ("import sys, PIL.Image, io; i = PIL.Image.open(io.BytesIO(sys.stdin.buffer.read())).convert('RGB'); "
              "sys.stdout.buffer.write(b'%d %d\\n' % i.size + i.tobytes())")
    done = subprocess.run(["/usr/bin/python3", "-c", script], input=png, capture_output=True, check=True)
    head, data = done.stdout.split(b"\n", 1)
    width, height = map(int, head.split())
    return width, height, data


class Chart(Store):
    """A day with the kitchen at 20 °C, then a gap, then 30 °C; the freezer at 0 °C."""

    def setUp(self):
        super().setUp()
        polls = []
        for k in range(1, 24 * 60 + 1):
            kitchen_value = 20.0 if k <= 8 * 60 else (None if k <= 16 * 60 else 30.0)
            polls.append((T0 + 60 * k, [kitchen_value, 0.0]))
        self.feed(polls)
        self.end = str(T0 + 86400)
        # A notified crossing of the kitchen at 04:00, and one of the day before, not drawn.
        with open(os.path.join(self.state, "history-crossings"), "w") as f:
            f.write("%d 0 tu1 25.1\n%d 0 td1 14.9\n" % (T0 - 3600, T0 + 4 * 3600))

    def colour_rows(self, width, height, data, colour, tolerance=0):
        """For each image row, the columns whose pixel has that colour."""
        rows = {}
        for y in range(height):
            for x in range(width):
                r, g, b = data[3 * (y * width + x):3 * (y * width + x) + 3]
                if abs(r - colour[0]) <= tolerance and abs(g - colour[1]) <= tolerance and abs(b - colour[2]) <= tolerance:
                    rows.setdefault(y, []).append(x)
        return rows

    def test_png_lines_thresholds_and_gap_stand_where_the_data_puts_them(self):
        png = self.chart("--end", self.end, "--period", "24h").stdout
        self.assertLessEqual(len(png), 150 * 1024)
        width, height, data = pixels(png)
        self.assertEqual((width, height), (1000, 640))
        kitchen_rows = self.colour_rows(width, height, data, COLOURS[0])
        freezer_rows = self.colour_rows(width, height, data, COLOURS[1])
        # The legend holds a small box of each colour; a line is a band of rows with long runs.
        def bands(rows):
            """The middle rows of the bands of rows with long runs, top down."""
            long_rows = sorted(y for y, xs in rows.items() if len(xs) > 100)
            groups = [[long_rows[0]]]
            for y in long_rows[1:]:
                if y <= groups[-1][-1] + 2:
                    groups[-1].append(y)
                else:
                    groups.append([y])
            return [sum(g) / len(g) for g in groups]

        line30, line20 = bands(kitchen_rows)
        [freezer] = bands(freezer_rows)
        self.assertLess(line30, line20)  # warmer is higher
        self.assertLess(line20, freezer)
        # Degrees are evenly spaced: 0 °C lies twice as far below 20 as 30 lies above it.
        self.assertAlmostEqual((freezer - line20) / (line20 - line30), 2.0, delta=0.2)
        line20, line30, freezer = round(line20), round(line30), round(freezer)
        left, right = min(kitchen_rows[line20]), max(kitchen_rows[line30])
        # The kitchen's line at 20 spans the first third, at 30 the last; between them nothing.
        span = max(freezer_rows[freezer]) - min(freezer_rows[freezer])
        self.assertAlmostEqual(max(kitchen_rows[line20]) - left, span / 3, delta=span * 0.03)
        self.assertAlmostEqual(right - min(kitchen_rows[line30]), span / 3, delta=span * 0.03)
        middle = range(left + span * 5 // 12, left + span * 7 // 12)
        self.assertFalse([x for y, xs in kitchen_rows.items() for x in xs if x in middle and y < freezer - 5])
        # The thresholds: dashed lines of the kitchen's colour, lighter, at 25 and at 15 °C.
        dash = tuple(round(c * 0xB0 / 255 + 255 * (1 - 0xB0 / 255)) for c in COLOURS[0])
        dash_rows = self.colour_rows(width, height, data, dash, tolerance=3)
        dashed = sorted(y for y, xs in dash_rows.items() if len(xs) > 150)
        self.assertTrue(dashed, dash_rows.keys())
        for degrees in (25, 15):
            y = line20 + (line20 - line30) * (20 - degrees) / 10
            self.assertTrue(any(abs(d - y) <= 2 for d in dashed), (degrees, y, dashed))
        # The crossing: a dotted upright line of the kitchen's colour at 04:00 (a sixth of the
        # way), and no other.
        columns = {}
        for y, xs in kitchen_rows.items():
            for x in xs:
                columns[x] = columns.get(x, 0) + 1
        upright = [x for x, count in columns.items() if count > 100]
        self.assertTrue(upright, sorted(columns.items(), key=lambda c: -c[1])[:5])
        self.assertLessEqual(max(upright) - min(upright), 1, upright)
        self.assertAlmostEqual(upright[0], left + span / 6, delta=3)

    def test_svg_csv_and_summary(self):
        svg = self.chart("--end", self.end, "--svg", "--period", "6h", "Kit").stdout
        root = ElementTree.fromstring(svg)
        self.assertTrue(root.tag.endswith("svg"))
        self.assertEqual((root.get("width"), root.get("height")), ("1000pt", "640pt"))
        csv = self.chart("--end", self.end, "--csv", "--period", "24h").stdout.decode().splitlines()
        self.assertEqual(csv[0], 'time,"Kitchen","Freezer"')
        self.assertEqual(len(csv), 1 + 1440)
        self.assertEqual(csv[1], "2026-01-01 00:01:00,20.0,0.0")
        self.assertEqual(csv[600], "2026-01-01 10:00:00,,0.0")
        self.assertEqual(csv[-1], "2026-01-02 00:00:00,30.0,0.0")
        output = os.path.join(self.prog.root, "chart.png")
        summary = self.chart("--end", self.end, "--summary", "-o", output, "1").stdout.decode()
        self.assertEqual(summary, "1\tFreezer\t0.0\t0.0\t0.0\t0.0\t%s\n" % self.end)
        summary = self.chart("--end", self.end, "--summary", "-o", output, "--period", "6h", "kitchen").stdout.decode()
        self.assertEqual(summary, "0\tKitchen\t30.0\t30.0\t30.0\t30.0\t%s\n" % self.end)
        with open(output, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_unknown_sensor_or_period_names_the_known_ones(self):
        cases = [(["--period", "3h"], "thermel-chart: no period 3h: the periods are 6h, 24h, 7d, 30d, 1y\n"),
                 (["Garage"], "thermel-chart: no sensor Garage: the sensors are 0 Kitchen, 1 Freezer\n"),
                 (["7"], "thermel-chart: no sensor 7: the sensors are 0 Kitchen, 1 Freezer\n")]
        for arguments, said in cases:
            with self.subTest(arguments=arguments):
                done = self.chart(*arguments, check=False)
                self.assertEqual((done.returncode, done.stderr.decode(), done.stdout), (2, said, b""))

    def test_every_period_draws_quickly(self):
        for period, limit in (("6h", 0.5), ("24h", 0.5), ("7d", 1), ("30d", 1), ("1y", 1)):
            started = time.monotonic()
            png = self.chart("--end", self.end, "--period", period).stdout
            self.assertLess(time.monotonic() - started, limit * 5)  # bench/run measures it closely
            self.assertEqual(pixels(png)[:2], (1000, 640))


if __name__ == "__main__":
    unittest.main()


class ChartCommand(unittest.TestCase):
    """/chart at the Bot API stand-in: the PNG as a multipart sendPhoto with its caption, and the
    one-line answers to a sensor and a period the bot does not know."""

    def test_chart_photo_and_answers(self):
        from test_bot import Bot
        now = int(time.time())
        base = now - now % 60
        config = ini("""
            [BOT]
            token = 123:abc
            chat_id = 111
            [EXPORT]
            textfile = {export}
            [0]
            name = Kitchen
            tu1 = 25.0
            [1]
            name = Freezer
            """)
        with FakeBotApi() as api:
            bot = Bot(api, config="")
            self.addCleanup(bot.cleanup)
            with open(bot.config, "w") as f:
                f.write(config.format(export=bot.prom))
            for program in (HISTORY, CHART):
                os.symlink(os.path.abspath(program), os.path.join(bot.prog, os.path.basename(program)))
            # Five hours: the kitchen at 21 °C, then at 23 °C; the freezer at -18 °C.
            feed = Feed(bot.root)
            files = [feed.write(base - 300 * 60 + 60 * k, [21.0 if k <= 150 else 23.0, -18.0]) for k in range(1, 301)]
            done = subprocess.run([os.path.join(bot.prog, "thermel-history"), "--replay", *files], env=bot.env,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            bot.write_export("\n".join(sensor_lines(0, "Kitchen", 23.4, now)) + "\n")
            scratch = os.path.join(bot.root, "tmp")
            os.mkdir(scratch)
            bot.env["TMPDIR"] = scratch
            bot.env["RUNTIME_DIRECTORY"] = os.path.join(bot.root, "run")  # no working copy there
            api.add(message(1, 111, "/chart Kitchen 6h"), message(2, 111, "/chart Garage"),
                    message(3, 111, "/chart 3h"), message(4, 111, "/chart@ThermelBot"),
                    message(5, 111, "/chart 6h kit"))
            bot.start()
            deadline = time.monotonic() + 30
            while (len(api.photos) < 3 or len(api.sent) < 2) and time.monotonic() < deadline:
                time.sleep(0.05)
            # The bot removes a chart's file once the API has answered its photo.
            wait_until(lambda: os.listdir(scratch) == [], 10, "the charts' files removed")
            journal = bot.stop()
        self.assertEqual(journal, [])
        self.assertEqual([m["text"] for m in api.sent],
                         ["Unbekannter Sensor Garage. Bekannt: 0 Kitchen, 1 Freezer.",
                          "Unbekannter Zeitraum 3h. Bekannt: 6h, 24h, 7d, 30d, 1y."])
        # The last reading is the chart's own, with its time: the export's newer 23.4 is in
        # none of the figures.
        same_day = time.localtime(base)[:3] == time.localtime()[:3]
        last = time.strftime("um %H:%M" if same_day else "am %d.%m. um %H:%M", time.localtime(base))
        self.assertEqual([p["caption"] for p in api.photos], [
            "Verlauf der letzten 6h\nKitchen: min 21.0 \u00b7 \u00d8 22.0 \u00b7 max 23.0 \u00b0C, zuletzt 23.0 \u00b0C " + last,
            "Verlauf der letzten 24h\nKitchen: min 21.0 \u00b7 \u00d8 22.0 \u00b7 max 23.0 \u00b0C, zuletzt 23.0 \u00b0C " + last +
            "\nFreezer: min -18.0 \u00b7 \u00d8 -18.0 \u00b7 max -18.0 \u00b0C, zuletzt -18.0 \u00b0C " + last,
            "Verlauf der letzten 6h\nKitchen: min 21.0 \u00b7 \u00d8 22.0 \u00b7 max 23.0 \u00b0C, zuletzt 23.0 \u00b0C " + last])
        for photo in api.photos:
            self.assertEqual(photo["chat_id"], "111")
            name, kind, png = photo["photo"]
            self.assertEqual((name, kind), ("chart.png", "image/png"))
            self.assertEqual(pixels(png)[:2], (1000, 640))


class MorningReport(unittest.TestCase):
    """thermel-report: yesterday's minimum, maximum and chart, once a day at HISTORY:report."""

    def run_report(self, report, api):
        from test_bot import Bot
        bot = Bot(api, config="")
        self.addCleanup(bot.cleanup)
        config = ini("""
            [BOT]
            token = 123:abc
            chat_id = 111
            chat_id2 = @kitchen
            [HISTORY]
            {report}
            [0]
            name = Kitchen
            [1]
            name = Freezer
            """)
        with open(bot.config, "w") as f:
            f.write(config.format(report=report))
        report_program = os.path.join(BUILD, "thermel-report")
        for program in (HISTORY, CHART, report_program):
            os.symlink(os.path.abspath(program), os.path.join(bot.prog, os.path.basename(program)))
        # Yesterday the kitchen went from 10.0 to 19.9 °C and back, ten times; today it is at 50.
        now = int(time.time())
        midnight = now - now % 86400  # the runs' TZ is UTC
        feed = Feed(bot.root)
        files = [feed.write(midnight - 86400 + 60 * k, [10 + (k % 100) / 10, -18.0]) for k in range(1, 1441)]
        files += [feed.write(at, [50.0, -18.0]) for at in range(midnight + 60, now, 60)]
        done = subprocess.run([os.path.join(bot.prog, "thermel-history"), "--replay", *files], env=bot.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        bot.env["RUNTIME_DIRECTORY"] = os.path.join(bot.root, "run")  # no working copy there
        runs = [subprocess.run([os.path.join(bot.prog, "thermel-report")], env=bot.env, capture_output=True,
                               text=True, timeout=60) for _ in range(2)]
        self.bot = bot
        return midnight, runs

    def test_yesterday_goes_to_both_chats_once(self):
        with FakeBotApi() as api:
            midnight, runs = self.run_report("report = 00:00", api)
        self.assertEqual([(r.returncode, r.stderr) for r in runs], [(0, ""), (0, "")])
        day = time.strftime("%Y-%m-%d", time.gmtime(midnight - 86400))
        caption = ("Gestern, %s:\nKitchen: min 10.0 \u00b7 max 19.9 \u00b0C\n"
                   "Freezer: min -18.0 \u00b7 max -18.0 \u00b0C") % day
        self.assertEqual([(p["chat_id"], p["caption"]) for p in api.photos], [("111", caption), ("@kitchen", caption)])
        self.assertEqual(pixels(api.photos[0]["photo"][2])[:2], (1000, 640))
        # The picture is yesterday's as a day of its own: titled with its date, its axis its hours.
        chart = subprocess.run([os.path.join(self.bot.prog, "thermel-chart"), "--day", day], env=self.bot.env,
                               capture_output=True, timeout=60, check=True)
        self.assertTrue(api.photos[0]["photo"][2] == chart.stdout)

    def test_nothing_before_the_time_or_without_one(self):
        now = time.gmtime()
        later = (now.tm_hour * 60 + now.tm_min + 90)
        cases = {"no report": "", "a later time": "report = %02d:%02d" % divmod(later, 60) if later < 1440 else None}
        for case, line in cases.items():
            if line is None:
                continue  # too close to midnight for a later time today
            with self.subTest(case=case), FakeBotApi() as api:
                _, runs = self.run_report(line, api)
                self.assertEqual([(r.returncode, r.stderr) for r in runs], [(0, ""), (0, "")])
                self.assertEqual(api.photos, [])
        with FakeBotApi() as api:
            _, runs = self.run_report("report = 7.30", api)
        self.assertEqual(runs[0].returncode, 1)
        self.assertEqual(runs[0].stderr, "thermel-report: HISTORY:report is no time of day (HH:MM): 7.30\n")
