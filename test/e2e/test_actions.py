"""thermel end to end: action programs started by the remarks of firing entries."""

import unittest

from harness import ARGV_RECORDER, BOT, cycle, reply, run_thermel


def room(*entries, sensor=0, name="Room"):
    return "[%d]\nname = %s\n%s\n" % (sensor, name, "\n".join(entries))


CONFIG = BOT + "[SERVER]\nemoji = 0\n"
FAN = {"fan": ARGV_RECORDER}


class Arguments(unittest.TestCase):
    def test_words_of_the_remark_are_program_and_arguments(self):
        cases = (("fan on", ["[Command-line] [on]"]),
                 ("fan set 5", ["[Command-line] [set] [5]"]),
                 ("fan set 5 extra words", ["[Command-line] [set] [5]"]),
                 ("fan", ["[Command-line]"]),
                 ("  fan   on  ", ["[Command-line] [on]"]),
                 ("fan\ton", []))  # a tab is no separator: the program "fan\ton" does not exist
        for remark, argv in cases:
            with self.subTest(remark=remark):
                run = run_thermel(CONFIG + room('tu1 = "25.0|%s"' % remark), reply(249) + reply(256), files=FAN)
                self.assertEqual(run.actions(), ["action " + a for a in argv])
                self.assertEqual(run.notifications()[1:], ["notify 3 [TOKEN] [111] [*Room* 25.6\u00b0C   %s]" % remark])

    def test_program_comes_from_the_program_directory(self):
        for argv0 in ("absolute", "relative", "bare"):
            with self.subTest(argv0=argv0):
                run = run_thermel(CONFIG + room("tu1 = 25.0|fan on"), reply(249) + reply(256), files=FAN, argv0=argv0)
                self.assertEqual(run.actions(), ["action [Command-line] [on]"])
                self.assertEqual(run.stderr, "")

    def test_long_program_name_and_arguments_are_carried_whole(self):
        program, first = "p" * 250, "a" * 300
        run = run_thermel(CONFIG + room("tu1 = 25.0|%s %s b" % (program, first)), reply(249) + reply(256),
                          files={program: ARGV_RECORDER})
        self.assertEqual(run.actions(), ["action [Command-line] [%s] [b]" % first])


class MessageOnly(unittest.TestCase):
    """A remark whose first non-blank character is "!" is a message only: shown without the "!",
    never started; every other remark is shown as written and started as before."""

    def test_remark_marked_with_an_exclamation_mark_starts_nothing(self):
        # "fan" is there, so a remark that were started would be seen; a missing program would
        # be seen in standard error.
        cases = (("!Fridge too warm", "Fridge too warm"),
                 ("  !Fridge too warm", "  Fridge too warm"),
                 ("! fan on", " fan on"),
                 ("!fan on", "fan on"),
                 ("!!Alarm", "!Alarm"),
                 ("!", ""))
        for remark, shown in cases:
            with self.subTest(remark=remark):
                run = run_thermel(CONFIG + room('tu1 = "25.0|%s"' % remark), reply(249) + reply(256), files=FAN)
                self.assertEqual(run.notifications()[1:], ["notify 3 [TOKEN] [111] [*Room* 25.6\u00b0C   %s]" % shown])
                self.assertEqual((run.actions(), run.stderr, run.status), ([], "", 3))

    def test_exclamation_mark_behind_the_first_word_is_an_ordinary_remark(self):
        run = run_thermel(CONFIG + room("tu1 = 25.0|fan on!"), reply(249) + reply(256), files=FAN)
        self.assertEqual(run.notifications()[1:], ["notify 3 [TOKEN] [111] [*Room* 25.6\u00b0C   fan on!]"])
        self.assertEqual(run.actions(), ["action [Command-line] [on!]"])


class WhatStarts(unittest.TestCase):
    def test_entries_without_remark_or_not_firing_start_nothing(self):
        config = CONFIG + room("tu1 = 25.0", "tu2 = 30.0|fan high", "td1 = 10.0|fan off") + \
            room("tu1 = 25.0|fan one", sensor=1, name="One")
        run = run_thermel(config, reply(249, 249) + reply(256, 256), files=FAN)
        self.assertEqual(run.actions(), ["action [Command-line] [one]"])
        self.assertEqual(len(run.notifications()), 3)

    def test_blank_remark_names_no_program(self):
        run = run_thermel(CONFIG + room('tu1 = "25.0|   "'), reply(249) + reply(256), files=FAN)
        self.assertEqual(run.notifications()[1:], ["notify 3 [TOKEN] [111] [*Room* 25.6\u00b0C   " + "   " + "]"])
        self.assertEqual((run.actions(), run.stderr), ([], ""))

    def test_two_sensors_firing_in_one_evaluation_start_two_programs(self):
        config = CONFIG + room("tu1 = 25.0|fan on") + room("td1 = 20.0|fan off", sensor=5, name="Five")
        run = run_thermel(config, reply(249, 0, 0, 0, 0, 210) + reply(256, 0, 0, 0, 0, 190), files=FAN)
        self.assertEqual(run.actions(), ["action [Command-line] [off]", "action [Command-line] [on]"])

    def test_missing_or_unrunnable_program_is_reported_and_the_message_sent(self):
        # No program of that name; and one that is there but not executable.
        for files in ({}, {"Warm": None}):
            with self.subTest(files=files):
                config = CONFIG + room("tu1 = 25.0|Warm")
                run = run_thermel(config, reply(249) + reply(256), files=files)
                self.assertIn("notify 3 [TOKEN] [111] [*Room* 25.6\u00b0C   Warm]", run.notifications())
                self.assertEqual(run.stderr, "ERROR: program %s/prog/Warm not found!\n" % run.folder)
                self.assertEqual(run.status, 3)

    def test_failed_start_repeats_no_server_output(self):
        # The write failure's lines come just before the fork, and no notification runs between
        # them: no chat is configured.
        config = "[SERVER]\nemoji = 0\n" + room("tu1 = 25.0|missing")
        run = run_thermel(config, reply(249) + "writefail late 1 " + reply(256))
        self.assertEqual(run.stdout.count("Unable to write()"), 1)
        self.assertEqual(run.stderr.count("ERROR: program "), 1)

    def test_server_goes_on_while_a_slow_program_runs(self):
        # The program sleeps 2 s of real time; the server must not wait for it (as it would if
        # the program held on to the pipe that tells of a failed start). Measured on the
        # emulator's log, in milliseconds of real time since the start.
        slow = {"slow": "#!/bin/sh\nsleep 2\n"}
        run = run_thermel(CONFIG + room("tu1 = 25.0|slow"), reply(249) + reply(256) + reply(256), files=slow,
                          emulator_options=("--timestamps",))
        station = [(float(e.split(" ", 1)[0]), e.split(" ", 1)[1]) for e in run.station()]
        self.assertEqual([what for _, what in station], cycle() * 3)
        fired = station[len(cycle()) + 2][0]  # the pause after the second poll's read
        next_open = station[2 * len(cycle())][0]
        self.assertLess(next_open - fired, 1000, station)
        self.assertEqual(run.notifications()[1:], ["notify 3 [TOKEN] [111] [*Room* 25.6\u00b0C   slow]"])
        self.assertEqual((run.status, run.stderr), (3, ""))

    def test_every_ended_program_is_reaped_at_the_next_evaluation(self):
        config = CONFIG + "".join(room("tu1 = 25.0|fan %d" % i, sensor=i, name="S%d" % i) for i in range(4))
        run = run_thermel(config, reply(249, 249, 249, 249) + reply(256, 256, 256, 256) + reply(256) * 3,
                          files=FAN, watch_children=True)
        self.assertEqual(len(run.actions()), 4)
        # "zombies N" is logged at each pause; the emulator then waits until the programs ended.
        # After the evaluation that follows their start, none may be left.
        zombies = [run.events[i - 1] for i, e in enumerate(run.events) if e == "sleep 60"]
        self.assertEqual(zombies[2:], ["zombies 0"] * 3)


if __name__ == "__main__":
    unittest.main()
