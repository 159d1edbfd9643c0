"""The history's costs for bench/run: thermel-history's CPU a poll and its own memory, the bytes
it writes to storage in a day at a 60 s cycle, and thermel-chart's time and PNG size for 8
sensors. Each builds its history by feeding export files with chosen times to
thermel-history --replay, the same code path as the service's.

    bench/history_costs.py [--build DIR]     (alone, or through bench/run)
"""

import argparse
import math
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAY = 86400


class Place:
    """A program directory with the history's programs and 8 named sensors, and the state and
    runtime folders of the service: runtime in memory (/dev/shm), state on the disk below
    /var/tmp, as on a Pi."""

    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="thermel-bench-history-", dir="/var/tmp")
        self.prog = os.path.join(self.root, "prog")
        self.exports = os.path.join(self.root, "exports")
        self.state = os.path.join(self.root, "state")
        self.runtime = tempfile.mkdtemp(prefix="thermel-bench-run-", dir="/dev/shm")
        for folder in (self.prog, self.exports, self.state):
            os.mkdir(folder)
        for program in ("thermel-history", "thermel-chart"):
            os.symlink(os.path.join(build, program), os.path.join(self.prog, program))
        self.export = os.path.join(self.exports, "thermel.prom")
        lines = ["[EXPORT]", "textfile = " + self.export]
        for i in range(8):
            lines += ["[%d]" % i, "name = Sensor %d" % i, "tu1 = %d.0" % (24 + i), "td1 = %d.0" % (16 + i)]
        with open(os.path.join(self.prog, "thermel.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.env = dict(os.environ, STATE_DIRECTORY=self.state, RUNTIME_DIRECTORY=self.runtime,
                        THERMEL_HISTORY_BYTES="1")
        self.count = 0

    def export_text(self, at, cycle):
        lines = ["thermel_poll_cycle_seconds %d" % cycle, "thermel_last_poll_timestamp_seconds %d" % at]
        for i in range(8):
            labels = 'sensor="%d",name="Sensor %d"' % (i, i)
            value = 20 + i + 4 * math.sin(at / 7200.0 + i)
            lines += ["thermel_temperature_celsius{%s} %.1f" % (labels, value),
                      "thermel_reading_timestamp_seconds{%s} %d" % (labels, at)]
        return "\n".join(lines) + "\n"

    def files(self, times, cycle):
        names = []
        for at in times:
            self.count += 1
            names.append(os.path.join(self.exports, "%08d.prom" % self.count))
            with open(names[-1], "w") as f:
                f.write(self.export_text(at, cycle))
        return names

    def replay(self, times, cycle=60):
        """Feeds the polls; the CPU seconds of the run and the bytes it wrote to storage."""
        names = self.files(times, cycle)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run([os.path.join(self.prog, "thermel-history"), "--replay", *names], env=self.env,
                              capture_output=True, text=True, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        for name in names:
            os.unlink(name)
        written = int(done.stderr.split("thermel-history: ")[-1].split()[0])
        return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, written

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)


def per_poll_and_bytes(build, polls=1440):
    """CPU a poll (a day of polls less a run of one poll) and the bytes of one day (of polls
    polls at 60 s)."""
    place = Place(build)
    try:
        start = int(time.time()) // 3600 * 3600 - 3 * DAY
        place.replay([start])  # creates the file and writes it to storage whole, once
        one, _ = place.replay([start + 60])
        day, written = place.replay([start + 60 * k for k in range(2, 2 + polls)])
        return (day - one) / (polls - 1) * 1000, written, os.path.getsize(os.path.join(place.state, "history.rrd"))
    finally:
        place.cleanup()


def writer_memory(build, minutes=60):
    """The service's resident set and its anonymous part after an hour (minutes) of polls, in kB."""
    place = Place(build)
    try:
        start = int(time.time()) - 60 * minutes
        process = subprocess.Popen([os.path.join(place.prog, "thermel-history")], env=place.env,
                                   stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            for at in range(start, start + 60 * minutes, 60):
                with open(place.export + ".tmp", "w") as f:
                    f.write(place.export_text(at, 60))
                os.rename(place.export + ".tmp", place.export)
                time.sleep(0.01)
            time.sleep(0.3)
            with open("/proc/%d/status" % process.pid) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            return int(status["VmRSS"].split()[0]), int(status["RssAnon"].split()[0])
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(10)
    finally:
        place.cleanup()


def chart_costs(build, days=365, runs=5):
    """thermel-chart of 8 sensors: seconds (median of runs) and PNG bytes for 24h and for 1y,
    from a year (days) at a 3600 s cycle followed by two days at 60 s."""
    place = Place(build)
    try:
        end = int(time.time()) // 60 * 60
        year = [end - (days + 2) * DAY + 3600 * h for h in range(days * 24)]
        place.replay(year, cycle=3600)
        place.replay(list(range(year[-1] + 60, end + 1, 60)))
        results = {}
        for period in ("24h", "1y"):
            times = []
            output = os.path.join(place.root, "chart-%s.png" % period)
            for _ in range(runs):
                started = time.monotonic()
                subprocess.run([os.path.join(place.prog, "thermel-chart"), "--period", period, "-o", output],
                               env=place.env, check=True, capture_output=True)
                times.append(time.monotonic() - started)
            results[period] = (statistics.median(times), os.path.getsize(output))
        return results
    finally:
        place.cleanup()


def rows(build, short=False):
    """The table's rows, as bench/run prints them; short: each measure briefly, to see that it
    runs (rough figures)."""
    cpu, written, size = per_poll_and_bytes(build, polls=60 if short else 1440)
    rss, anonymous = writer_memory(build, minutes=5 if short else 60)
    charts = chart_costs(build, days=10, runs=1) if short else chart_costs(build)
    return [
        "| thermel-history CPU a poll, 8 sensors (a day of polls) | %.3f ms |" % cpu,
        "| thermel-history resident set after an hour of polls: all / its own (anonymous) | %d / %d kB |" % (rss, anonymous),
        "| history file, fixed at creation | %d bytes |" % size,
        "| bytes the history writes to storage a day at a 60 s cycle (after its first whole copy) | %d |" % written,
        "| thermel-chart 24h, 8 sensors: time (median of 5) / PNG | %.3f s / %d bytes |" % charts["24h"],
        "| thermel-chart 1y, 8 sensors: time (median of 5) / PNG | %.3f s / %d bytes |" % charts["1y"],
    ]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    for row in rows(os.path.abspath(parser.parse_args().build)):
        print(row)
    sys.exit(0)
