"""thermel over many poll cycles: flat memory, constant descriptors, no piling zombies, every
message exactly once; and memcheck over a shorter run. THERMEL_SOAK_CYCLES sets the length of
the soak (default 1000)."""

import os
import shutil
import unittest

from harness import ARGV_RECORDER, BOT, START, reply, run_thermel

CYCLES = int(os.environ.get("THERMEL_SOAK_CYCLES", "1000"))
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "umockdev.supp")


def soak_config(cycles):
    # Sensor 0 crosses 25.0 every cycle, down and up; sensor 1 is simulated, ramping from 0.0 by
    # 0.1 to a bound half-way through the run, and crosses 1.0 once on the way.
    return BOT + "[SERVER]\nemoji = 0\n" + \
        "[DEBUG]\nsensor = 1\ntemp_diff = 0.1\ntemp_min = 0.0\ntemp_max = %.1f\n" % (cycles // 2 / 10) + \
        "[0]\nname = Room\ntu1 = 25.0|fan on\ntd1 = 25.0|fan off\n[1]\nname = Sim\ntu1 = 1.0|fan sim\n"


def expected_messages(cycles):
    messages = [START]
    ramp_end = cycles // 2 + 2  # the poll whose evaluation sends the closing message
    for poll in range(1, cycles + 1):
        if poll > 1:
            messages.append("notify 3 [TOKEN] [111] [*Room* %s\u00b0C   fan %s]" %
                            (("24.0", "off") if poll % 2 == 0 else ("26.0", "on")))
        if poll == 11:  # the simulated value reaches 1.0 in the eleventh poll
            messages.append("notify 3 [TOKEN] [111] [*Sim* 1.0\u00b0C   fan sim]")
        if poll == ramp_end:
            messages.append("notify 3 [TOKEN] [111] [Sim Simulationsende!]")
    return messages


class Soak(unittest.TestCase):
    def test_many_cycles(self):
        steps = "".join(reply(260 if poll % 2 else 240, 0) for poll in range(1, CYCLES + 1))
        run = run_thermel(soak_config(CYCLES), steps, files={"fan": ARGV_RECORDER}, watch_children=True,
                          emulator_options=("--sample",), timeout=3600)
        self.assertEqual(run.status, 3, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.notifications(), expected_messages(CYCLES))
        self.assertEqual(len(run.actions()), CYCLES - 1 + 1)

        # Samples at the pauses between polls, when the station is closed.
        station = run.station()
        samples = [station[i - 1].split() for i, e in enumerate(station) if e == "sleep 60"]
        rss = [int(s[1]) for s in samples]
        fds = {int(s[3]) for s in samples}
        zombies = [int(e.split()[1]) for e in run.events if e.startswith("zombies ")]
        print("\nsoak: %d cycles, resident set %d kB after 10, %d kB at the end, peak %d kB; descriptors %s; "
              "zombies at most %d" % (CYCLES, rss[10], rss[-1], max(rss), sorted(fds), max(zombies)))
        self.assertEqual(len(fds), 1)
        self.assertLessEqual(max(rss[10:]) - rss[10], 64)
        # The action programs started in a poll may have ended and wait for the next one: one a
        # poll, two in the eleventh (both sensors fire). Two zombies (pauses) a poll are logged.
        self.assertLessEqual(max(zombies), 2)
        self.assertLessEqual(max(zombies[2 * 13:]), 1)


@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
class Memcheck(unittest.TestCase):
    def test_no_errors_and_nothing_definitely_lost(self):
        steps = "".join(reply(260 if poll % 2 else 240, 0) for poll in range(1, 21))
        log = "/tmp/thermel-memcheck-%d.log" % os.getpid()
        try:
            run = run_thermel(soak_config(20), steps + "silent\nreadfail\nwritefail late 1 " + reply(250),
                              files={"fan": ARGV_RECORDER}, timeout=600,
                              wrapper=("valgrind", "--error-exitcode=99", "--leak-check=full", "--suppressions=" + SUPPRESSIONS,
                                       "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
                                       "--log-file=" + log))
            with open(log) as f:
                report = f.read()
        finally:
            if os.path.exists(log):
                os.remove(log)
        self.assertEqual(run.status, 3, report)
        self.assertIn("ERROR SUMMARY: 0 errors", report)
        self.assertNotRegex(report, r"definitely lost: [1-9]")
        self.assertEqual(run.notifications(),
                         expected_messages(20) + ["notify 3 [TOKEN] [111] [*Room* 25.0\u00b0C   fan on]"])


if __name__ == "__main__":
    unittest.main()
