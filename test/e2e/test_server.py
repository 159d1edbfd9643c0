"""thermel end to end: configuration, start-up, the poll cycle, evaluation and notifications."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ARGV_RECORDER, BOT, LIMITVIEW, RECORDING_SCRIPT, START, cycle, environment, ini, reply, run_thermel

KITCHEN = BOT + ini("""
    [2]
    name = Kitchen
    tu1 = 25.0|fan on
    """)


def notify(title_and_text, chat="111", token="TOKEN"):
    return "notify 3 [%s] [%s] [%s]" % (token, chat, title_and_text)


def sensor0(entries, name="Room", extra=""):
    """A configuration with sensor 0 and these entry lines, style 0 unless extra says."""
    return BOT + "[SERVER]\nemoji = 0\n" + extra + "[0]\nname = %s\n%s\n" % (name, entries)


class RoadOfOneEvent(unittest.TestCase):
    def test_rise_through_an_entry_notifies_with_the_remark(self):
        run = run_thermel(KITCHEN, reply(0, 0, 249) + reply(0, 0, 256))
        self.assertEqual(run.status, 3)
        self.assertEqual(run.stdout, "unable to open device\r\n")
        self.assertEqual(run.station()[-1], "sleep 60")
        self.assertEqual(run.events[:1] + run.station(), [START] + cycle() + cycle())
        self.assertEqual(run.notifications(),
                         [START, notify("*Kitchen* 25.6\u00b0C  \U0001F53C fan on")])
        # The notification comes in the second cycle, after its pause and before the close.
        second = run.events.index(notify("*Kitchen* 25.6\u00b0C  \U0001F53C fan on"))
        self.assertEqual(run.events[second - 1:second + 2], ["sleep 1", run.events[second], "close"])

    def test_first_readings_only_set_the_reference(self):
        run = run_thermel(KITCHEN, reply(0, 0, 256))
        self.assertEqual(run.notifications(), [START])


class ExitStatus(unittest.TestCase):
    def test_missing_configuration_ends_with_1(self):
        for argv0, path in (("absolute", None), ("relative", "prog/thermel.ini"), ("bare", "./thermel.ini")):
            with self.subTest(argv0=argv0):
                run = run_thermel(None, reply(0), argv0=argv0)
                self.assertEqual(run.status, 1)
                where = path or os.path.join(run.folder, "prog", "thermel.ini")
                self.assertEqual(run.stderr, "iniparser: cannot open %s\ncannot parse file: %s\n" % (where, where))
                self.assertEqual(run.events, [])
                self.assertEqual(run.stdout, "")

    def test_broken_configuration_ends_with_1_after_every_message(self):
        broken = BOT + "[0] ; Kitchen\nname = Kitchen\nno equals sign\n"
        run = run_thermel(broken, reply(0), argv0="bare")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr,
                         "iniparser: syntax error in ./thermel.ini (4):\n-> [0] ; Kitchen\n"
                         "iniparser: syntax error in ./thermel.ini (6):\n-> no equals sign\n"
                         "cannot parse file: ./thermel.ini\n")
        self.assertEqual(run.events, [])

    def test_over_long_line_ends_with_1(self):
        run = run_thermel(BOT + "[0]\nname = " + "x" * 1100 + "\n", reply(0), argv0="bare")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, "iniparser: input line too long in ./thermel.ini (5)\n"
                                     "cannot parse file: ./thermel.ini\n")

    def test_hid_library_that_cannot_start_ends_with_2(self):
        # With no descriptor to spare, libusb cannot set up its event handling.
        run = run_thermel("[SERVER]\npollcycle = 1\n", emulate=False, limit_files=4)
        self.assertEqual((run.status, run.stdout, run.stderr), (2, "", ""))

    def test_missing_station_ends_with_3_after_the_start_up_notification(self):
        for steps in ("", "gone\n"):
            with self.subTest(steps=steps):
                run = run_thermel(KITCHEN, steps)
                self.assertEqual(run.status, 3)
                self.assertEqual(run.stdout, "unable to open device\r\n")
                self.assertEqual(run.events, [START])

    def test_station_unplugged_later_ends_with_3(self):
        run = run_thermel(KITCHEN, reply(0, 0, 249) * 3 + "gone\n" + reply(0, 0, 256))
        self.assertEqual(run.status, 3)
        self.assertEqual(run.station(), cycle() * 3)
        self.assertEqual(run.stdout, "unable to open device\r\n")

    def test_other_station_ids_find_no_station(self):
        run = run_thermel(KITCHEN + "[RS500]\nvendor_id = 0x0484\n", reply(0))
        self.assertEqual((run.status, run.stdout, run.station()), (3, "unable to open device\r\n", []))
        run = run_thermel(KITCHEN + "[RS500]\nvendor_id = 1155\nproduct_id = 0x5750\n", reply(0))
        self.assertEqual(run.station(), cycle())


class EntriesBelowZero(unittest.TestCase):
    """The station's readings are unsigned: an entry below 0.0 °C of a sensor that the
    simulation does not drive can never fire, and the start says so, once for each."""
    CONFIG = BOT + ini("""
        [SERVER]
        emoji = 0
        [0]
        name = Freezer
        tu1 = -15.0
        td1 = "-18.5|alarm on"
        td2 = 0.0
        td3 = -0.05
        tu2 = 5.0
        [1]
        name = Simulated
        td1 = -2.0
        [2]
        td1 = -5.0
        [3]
        name = Cellar
        TD1 = -0.1|heater on
        [DEBUG]
        sensor = 1
        temp_diff = -1.0
        temp_max = 1.0
        temp_min = -3.0
        """)

    @staticmethod
    def warning(key, value):
        return "./thermel.ini: %s = %s can never fire: the station reads no temperature below 0.0 \u00b0C, " \
               "only the simulation does\n" % (key, value)

    def test_each_entry_below_zero_of_a_station_sensor_is_said_once_at_start(self):
        # The script says on the same standard error when the start-up message goes out: the
        # warnings come before it, so before the first poll. -0.05 reads as 0.0 °C, which can
        # fire; sensor 2 has no name and is not watched; sensor 1 is the simulation's.
        script = RECORDING_SCRIPT + 'case $3 in THERMEL*) echo "start-up message" >&2 ;; esac\n'
        run = run_thermel(self.CONFIG, reply(10, 0, 0, 10) * 7, script=script, argv0="bare")
        self.assertEqual(run.stderr, self.warning("0:tu1", "-15.0") + self.warning("0:td1", "-18.5|alarm on") +
                         self.warning("3:td1", "-0.1|heater on") + "start-up message\n")
        self.assertEqual(run.status, 3)
        # The simulated sensor's entry fires as ever.
        self.assertIn("notify 3 [TOKEN] [111] [*Simulated* -2.0\u00b0C   ]", run.notifications())

    def test_without_simulation_every_watched_sensor_is_a_station_sensor(self):
        config = self.CONFIG.replace("temp_diff = -1.0", "temp_diff = 0")
        run = run_thermel(config, "", argv0="bare")
        self.assertEqual(run.stderr, self.warning("0:tu1", "-15.0") + self.warning("0:td1", "-18.5|alarm on") +
                         self.warning("1:td1", "-2.0") + self.warning("3:td1", "-0.1|heater on"))

    def test_example_configuration_offers_no_entry_that_cannot_fire(self):
        # Its sensor sections, the commented-out ones taken in.
        source = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
        with open(os.path.join(source, "dist", "thermel.ini.example"), encoding="utf-8") as f:
            example = re.sub(r"(?m)^;(?=\[[0-7]\]$|name = |t[ud]\w* = )", "", f.read())
        # The export's folder, /run/thermel, is the service's; here there is none.
        example = re.sub(r"(?m)^textfile = .*$", "", example)
        self.assertIn("\n[1]\n", example)
        run = run_thermel(example, "", argv0="bare")
        self.assertEqual((run.status, run.stderr), (3, ""))

    def test_listing_tool_is_unchanged(self):
        folder = tempfile.mkdtemp(prefix="thermel-test-")
        try:
            with open(os.path.join(folder, "thermel.ini"), "w", encoding="utf-8") as f:
                f.write(self.CONFIG)
            done = subprocess.run([LIMITVIEW, "td", "1"], cwd=folder, capture_output=True, timeout=30,
                                  env=environment())
        finally:
            shutil.rmtree(folder)
        end = "\r\n\r\n"

        def listed(key, value):
            return ("%s %s" % (key, value)).ljust(40) + "\r\n"
        self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
        self.assertEqual(done.stdout.decode(),
                         "name 0: Freezer\r\n" + listed("0:td1", "-18.5|alarm on") + listed("0:td2", "0.0") +
                         listed("0:td3", "-0.05") + end + "name 1: Simulated\r\n" + listed("1:td1", "-2.0") + end +
                         listed("2:td1", "-5.0") + end + "name 3: Cellar\r\n" + listed("3:td1", "-0.1|heater on") +
                         end + end * 4)


class SafeRangesChangeNothing(unittest.TestCase):
    """The safe ranges' keys and the [ALARM] section beside the entries: thermel's notifications,
    action programs, output and status, and limitview's listing, byte for byte as without them."""

    # With the export on, which reads the ranges.
    PLAIN = BOT + ini("""
        [SERVER]
        emoji = 1
        [EXPORT]
        textfile = thermel.prom
        [0]
        name = Fridge
        tu1 = 7.5|!Fridge too warm
        td1 = 2.0|!Fridge too cold
        [1]
        name = Greenhouse
        td1 = 5.0|heater on
        tu1 = 8.0|heater off
        [2]
        tu1 = 20.0
        """)
    # The range keys behind the entries of their section, as the example writes them (limitview
    # breaks its lines by a key's position among all keys of its section, so any key in front of
    # an entry moves its breaks); the unnamed sensor's too; a range whose low limit is not below
    # its high one, and a value that is no temperature, none of which thermel says anything about.
    RANGES = BOT + ini("""
        [SERVER]
        emoji = 1
        [EXPORT]
        textfile = thermel.prom
        [ALARM]
        reminder = 1h
        quiet = 22:00-07:00
        snooze = 1h 8h
        [0]
        name = Fridge
        tu1 = 7.5|!Fridge too warm
        td1 = 2.0|!Fridge too cold
        alarm_high = 7.5
        alarm_low = 2.0
        [1]
        name = Greenhouse
        td1 = 5.0|heater on
        tu1 = 8.0|heater off
        alarm_low = 9
        alarm_high = 3.0
        [2]
        tu1 = 20.0
        alarm_high = warm
        """)
    # Out of range at the first poll, then crossings both ways; the greenhouse's heater.
    STEPS = (reply(131, 60, 250) + reply(131, 40, 250) + reply(70, 90, 210) + reply(15, 100, 190) +
             reply(75, 30, 250))

    def test_notifications_and_programs_are_the_same(self):
        runs = [run_thermel(config, self.STEPS, files={"heater": ARGV_RECORDER}, watch_children=True)
                for config in (self.PLAIN, self.RANGES)]
        plain, ranges = ([run.status, run.stdout, run.stderr, run.notifications(), run.actions()] for run in runs)
        self.assertEqual(ranges, plain)
        # The runs did cross: the fridge both ways, the greenhouse's heater on and off.
        self.assertEqual(len(runs[0].notifications()), 1 + 5)
        self.assertEqual(runs[0].actions(), ["action [Command-line] [off]"] + ["action [Command-line] [on]"] * 2)

    def test_listing_tool_is_the_same(self):
        for args in (("tu",), ("td",), ("tu", "1"), ("td", "2"), ("tu", "3")):
            with self.subTest(args=args):
                listed = []
                for config in (self.PLAIN, self.RANGES):
                    folder = tempfile.mkdtemp(prefix="thermel-test-")
                    try:
                        with open(os.path.join(folder, "thermel.ini"), "w", encoding="utf-8") as f:
                            f.write(config)
                        done = subprocess.run([LIMITVIEW, *args], cwd=folder, capture_output=True, timeout=30,
                                              env=environment())
                    finally:
                        shutil.rmtree(folder)
                    listed.append((done.returncode, done.stdout, done.stderr))
                self.assertEqual(listed[1], listed[0])
                self.assertIn(b"name 0: Fridge\r\n", listed[0][1])


class ProgramDirectory(unittest.TestCase):
    def test_configuration_and_script_come_from_the_program_directory(self):
        for argv0 in ("absolute", "relative", "bare"):
            with self.subTest(argv0=argv0):
                run = run_thermel(KITCHEN, reply(0, 0, 249) + reply(0, 0, 256), argv0=argv0)
                self.assertEqual(len(run.notifications()), 2)
                self.assertEqual(run.status, 3)


class Waits(unittest.TestCase):
    RISE = sensor0("tu1 = 25.0")

    def test_late_reply_is_read_at_the_next_attempts(self):
        for late in (1, 2, 5):
            with self.subTest(late=late):
                run = run_thermel(self.RISE, reply(249) + "late %d " % late + reply(256))
                self.assertEqual(run.station(), cycle() + cycle(pauses=late + 1))
                self.assertEqual(run.notifications()[1:], [notify("*Room* 25.6\u00b0C   ")])

    def test_no_reply_gives_up_after_ten_attempts_and_goes_on(self):
        run = run_thermel(self.RISE, reply(249) + "silent\n" + reply(256))
        self.assertEqual(run.station(), cycle() + cycle(pauses=10) + cycle())
        self.assertEqual(run.stdout, "No reply from the station within 10 s\nunable to open device\r\n")
        self.assertEqual(run.notifications()[1:], [notify("*Room* 25.6\u00b0C   ")])

    def test_failed_read_evaluates_nothing(self):
        # Evaluated, the buffer would still hold the request: sensor 0 would read 83.2 °C.
        run = run_thermel(sensor0("tu1 = 50.0"), reply(250) + "readfail\n" + reply(251))
        self.assertEqual(run.stdout, "Unable to read()\nunable to open device\r\n")
        self.assertEqual(run.station(), cycle() * 3)
        self.assertEqual(run.notifications(), [START])

    def test_failed_write_is_reported_and_the_reply_still_read(self):
        run = run_thermel(self.RISE, reply(249) + "writefail late 1 " + reply(256))
        self.assertEqual(run.station(), cycle() + cycle(pauses=2))
        self.assertEqual(run.stdout, "Unable to write()\nError: hid_error is not implemented yet\n"
                                     "unable to open device\r\n")
        self.assertEqual(run.notifications()[1:], [notify("*Room* 25.6\u00b0C   ")])

    def test_failed_write_without_reply_waits_out_the_attempts(self):
        run = run_thermel(self.RISE, "writefail silent\n")
        self.assertEqual(run.station(), cycle(pauses=10))
        self.assertTrue(run.stdout.startswith("Unable to write()\nError: "))

    def test_poll_cycle_setting_is_the_sleep_between_polls(self):
        for text, seconds in (("0", 0), ("5", 5), ("0x10", 16), ("010", 8), ("65541", 5), ("60s", 60), ("", 0)):
            with self.subTest(pollcycle=text):
                run = run_thermel(KITCHEN + "[SERVER]\npollcycle = %s\n" % text, reply(0) * 2)
                self.assertEqual(run.station(), cycle(seconds) * 2)


class Evaluation(unittest.TestCase):
    def fired(self, config, *readings):
        """The notifications after start-up for sensor 0 reading these values in turn."""
        run = run_thermel(config, "".join(reply(r) for r in readings))
        self.assertEqual(run.status, 3, run.stderr)
        return [n[len(notify("")) - 1:-1] for n in run.notifications()[1:]]

    def test_rise_entries_are_scanned_in_file_order(self):
        self.assertEqual(self.fired(sensor0("tu1 = 25.0|a\ntu2 = 25.5|b"), 249, 256), ["*Room* 25.6\u00b0C   a"])
        self.assertEqual(self.fired(sensor0("tu1 = 25.5|a\ntu2 = 25.0|b"), 249, 256), ["*Room* 25.6\u00b0C   a"])
        self.assertEqual(self.fired(sensor0("tu2 = 25.5|b\ntu1 = 25.0|a"), 249, 256), ["*Room* 25.6\u00b0C   b"])

    def test_fall_entries_are_scanned_from_the_last(self):
        self.assertEqual(self.fired(sensor0("td1 = 20.0|a\ntd2 = 18.0|b"), 210, 175), ["*Room* 17.5\u00b0C   b"])
        self.assertEqual(self.fired(sensor0("td1 = 18.0|a\ntd2 = 20.0|b"), 210, 175), ["*Room* 17.5\u00b0C   b"])

    def test_direction_picks_the_kind_of_entry(self):
        entries = "td1 = 22.0|down\ntu1 = 22.0|up"
        self.assertEqual(self.fired(sensor0(entries), 210, 230, 210),
                         ["*Room* 23.0\u00b0C   up", "*Room* 21.0\u00b0C   down"])

    def test_threshold_at_the_reading_fires_and_at_the_reference_does_not(self):
        self.assertEqual(self.fired(sensor0("tu1 = 25.0"), 240, 250), ["*Room* 25.0\u00b0C   "])
        self.assertEqual(self.fired(sensor0("tu1 = 24.0"), 240, 250), [])
        self.assertEqual(self.fired(sensor0("td1 = 24.0"), 250, 240), ["*Room* 24.0\u00b0C   "])
        self.assertEqual(self.fired(sensor0("td1 = 25.0"), 250, 240), [])

    def test_dead_band_and_drift(self):
        self.assertEqual(self.fired(sensor0("tu1 = 20.1"), 200, 202), [])
        self.assertEqual(self.fired(sensor0("tu1 = 20.1"), 200, 203), ["*Room* 20.3\u00b0C   "])
        # The reference stays at 20.0 while the drift stays inside the band, so 20.4 crosses 20.3.
        self.assertEqual(self.fired(sensor0("tu1 = 20.3"), 200, 202, 204), ["*Room* 20.4\u00b0C   "])
        self.assertEqual(self.fired(sensor0("td1 = 19.9"), 200, 198), [])

    def test_jump_of_100_degrees_resets_without_notice(self):
        self.assertEqual(self.fired(sensor0("tu1 = 50.0"), 200, 1200), [])
        self.assertEqual(self.fired(sensor0("tu1 = 50.0\ntd1 = 110.0"), 200, 1199, 1050),
                         ["*Room* 119.9\u00b0C   ", "*Room* 105.0\u00b0C   "])
        # After the reset the reference is the new reading: 119.0 crosses nothing from 120.0 up.
        self.assertEqual(self.fired(sensor0("tu1 = 119.5"), 200, 1200, 1205), [])
        # A fall resets alike: 100.0 °C down crosses nothing, 99.9 °C down is a crossing, and
        # after the reset the fall is measured from 20.0 °C.
        self.assertEqual(self.fired(sensor0("td1 = 50.0"), 1200, 200), [])
        self.assertEqual(self.fired(sensor0("td1 = 50.0"), 1200, 201), ["*Room* 20.1\u00b0C   "])
        self.assertEqual(self.fired(sensor0("td1 = 50.0\ntd2 = 19.7"), 1200, 200, 195), ["*Room* 19.5\u00b0C   "])

    def test_reference_moves_only_on_a_notification(self):
        self.assertEqual(self.fired(sensor0("tu1 = 25.0\ntu2 = 26.0"), 240, 252, 255, 262),
                         ["*Room* 25.2\u00b0C   ", "*Room* 26.2\u00b0C   "])

    def test_rise_entry_that_is_the_last_key_is_found(self):
        self.assertEqual(self.fired(BOT + "[SERVER]\nemoji=0\n[0]\ntu1 = 25.0|x\nname = Room\nother = 1\ntu9 = 30.0|last\n",
                                    249, 305), ["*Room* 30.5\u00b0C   x"])
        self.assertEqual(self.fired(BOT + "[SERVER]\nemoji=0\n[0]\nname = Room\ntu9 = 30.0|last\n", 249, 305),
                         ["*Room* 30.5\u00b0C   last"])

    def test_only_keys_beginning_with_tu_or_td_are_entries(self):
        # "status" and "setup" hold "tu", "outdoor" holds "td", not at their start. As entries
        # they would fire for these readings: 25.0 on the rise, 20.0 on the fall.
        others = "status = 25.0|fan on\nsetup = 25.0\noutdoor = 20.0|heater on\ntu1 = 30.0\ntd1 = 10.0"
        with self.subTest("station"):
            self.assertEqual(self.fired(sensor0(others), 249, 256, 190), [])
        # "status = on" reads as 0.0 °C, which the simulation can rise through: from -1.0 °C, a
        # jump from the start's reference, to 0.0 °C and on.
        simulated = sensor0("status = on\ntu1 = 1.0", extra="[DEBUG]\nsensor = 0\ntemp_diff = 1.0\ntemp_min = -1.0\ntemp_max = 1.0\n")
        with self.subTest("simulation"):
            self.assertEqual(self.fired(simulated, 0, 0, 0, 0), ["*Room* 1.0\u00b0C   ", "Room Simulationsende!"])

    def test_entries_without_a_word_never_fire(self):
        for value in ("", "|", "||", '""'):
            with self.subTest(value=value):
                self.assertEqual(self.fired(sensor0("tu1 = %s\ntd1 = %s" % (value, value)), 10, 250, 10), [])

    def test_threshold_forms(self):
        cases = (("|25.0|x", "x"), ("25.|x", "x"), ("25|x", "x"), ("25.04|x", "x"), ("25.0 | Warm", " Warm"),
                 ("abc|zero", None), ("12abc|twelve", None))
        for value, remark in cases:
            with self.subTest(value=value):
                expected = ["*Room* 25.6\u00b0C   %s" % remark] if remark else []
                self.assertEqual(self.fired(sensor0("tu1 = " + value), 249, 256), expected)
        # Text that is no number is 0.0 °C; 12abc is 12.0 °C.
        self.assertEqual(self.fired(sensor0("td1 = abc|zero"), 20, 0), ["*Room* 0.0\u00b0C   zero"])
        self.assertEqual(self.fired(sensor0("tu1 = 12abc|twelve"), 100, 125), ["*Room* 12.5\u00b0C   twelve"])

    def test_quoted_remark_keeps_comment_characters(self):
        self.assertEqual(self.fired(sensor0('tu1 = "25.5|Alarm #1; now"\ntu2 = 25.0|Alarm #2'), 249, 256),
                         ["*Room* 25.6\u00b0C   Alarm #1; now"])
        self.assertEqual(self.fired(sensor0("tu1 = 25.5|Alarm #1"), 249, 256), ["*Room* 25.6\u00b0C   Alarm"])

    def test_sensors_without_name_or_keys_are_not_evaluated(self):
        config = BOT + "[SERVER]\nemoji=0\n[0]\ntu1 = 25.0\n[1]\n[8]\nname = Eight\ntu1 = 25.0\n[3]\nNAME = Three\nTU1 = 25.0\n[4]\nname =\ntu1 = 25.0\n"
        run = run_thermel(config, reply(249, 249, 249, 249, 249) + reply(256, 256, 256, 256, 256))
        self.assertEqual(run.notifications()[1:], [notify("*Three* 25.6\u00b0C   "), notify("** 25.6\u00b0C   ")])

    def test_sensors_are_evaluated_in_index_order(self):
        config = BOT + "[SERVER]\nemoji=0\n[7]\nname = Seven\ntu1 = 25.0\n[1]\nname = One\ntd1 = 25.0\n"
        run = run_thermel(config, reply(0, 260, 0, 0, 0, 0, 0, 240) + reply(0, 240, 0, 0, 0, 0, 0, 260))
        self.assertEqual(run.notifications()[1:], [notify("*One* 24.0\u00b0C   "), notify("*Seven* 26.0\u00b0C   ")])

    def test_direction_symbols_by_style(self):
        styles = (("0", "", ""), ("1", "\U0001F53C", "\U0001F53D"), ("2", "\u2934", "\u2935"),
                  ("3", "\U0001F4C8", "\U0001F4C9"), ("6", "\u2934", "\u2935"), ("-1", "\U0001F4C8", "\U0001F4C9"),
                  (None, "\U0001F53C", "\U0001F53D"))
        for style, up, down in styles:
            with self.subTest(style=style):
                config = BOT + ("[SERVER]\nemoji = %s\n" % style if style is not None else "") + \
                    "[0]\nname = Room\ntu1 = 25.0|Warm\ntd1 = 20.0\n"
                run = run_thermel(config, reply(249) + reply(255) + reply(195))
                self.assertEqual(run.notifications()[1:], [notify("*Room* 25.5\u00b0C  %s Warm" % up),
                                                           notify("*Room* 19.5\u00b0C  %s " % down)])


class StationReply(unittest.TestCase):
    def fired(self, config, *raws):
        run = run_thermel(config, "".join("raw %s\n" % r for r in raws))
        return run.notifications()[1:]

    def test_readings_are_big_endian_per_sensor(self):
        config = BOT + "[SERVER]\nemoji=0\n[1]\nname = One\ntu1 = 27.0\n"
        self.assertEqual(self.fired(config, "7b 00 00 fa 01 00 00", "7b 00 00 fa 01 0e 00"),
                         [notify("*One* 27.0\u00b0C   ")])

    def test_readings_are_unsigned(self):
        # 0xFF38 is 6533.6 °C, not -20.0 °C.
        config = BOT + "[SERVER]\nemoji=0\n[0]\nname = Hot\ntu1 = 6533.8\ntd1 = -19.9\n"
        self.assertEqual(self.fired(config, "7b ff 38", "7b ff 3b"), [notify("*Hot* 6533.9\u00b0C   ")])

    def test_report_of_24_bytes_covers_all_eight_sensors(self):
        # Sensor 7's low byte is byte 23, the last of them.
        config = BOT + "[SERVER]\nemoji=0\n[7]\nname = Seven\ntu1 = 27.0\n"
        head = "7b " + " ".join(["00"] * 21)
        run = run_thermel(config, "raw %s 01 00\nraw %s 01 0e\n" % (head, head))
        self.assertEqual(run.notifications()[1:], [notify("*Seven* 27.0\u00b0C   ")])
        self.assertEqual(run.stdout, "unable to open device\r\n")


class Notifications(unittest.TestCase):
    def test_both_chats_in_order_with_the_same_message(self):
        config = KITCHEN + "[BOT]\nchat_id2 = -100200300400\n"
        run = run_thermel(config, reply(0, 0, 249) + reply(0, 0, 256))
        self.assertEqual(run.notifications(), [START, notify("THERMEL  gestartet", "-100200300400"),
                                               notify("*Kitchen* 25.6\u00b0C  \U0001F53C fan on"),
                                               notify("*Kitchen* 25.6\u00b0C  \U0001F53C fan on", "-100200300400")])

    def test_only_the_second_chat(self):
        config = "[BOT]\ntoken = TOKEN\nchat_id2 = @channel\n[2]\nname = Kitchen\ntu1 = 25.0\n"
        run = run_thermel(config, reply(0, 0, 249) + reply(0, 0, 256))
        self.assertEqual(run.notifications(), [notify("THERMEL  gestartet", "@channel"),
                                               notify("*Kitchen* 25.6\u00b0C  \U0001F53C ", "@channel")])

    def test_no_chat_no_script(self):
        config = "[BOT]\ntoken = TOKEN\n[2]\nname = Kitchen\ntu1 = 25.0\n"
        run = run_thermel(config, reply(0, 0, 249) + reply(0, 0, 256))
        self.assertEqual((run.status, run.notifications()), (3, []))

    def test_missing_token_is_passed_as_an_empty_argument(self):
        run = run_thermel("[BOT]\nchat_id = 111\n", reply(0))
        self.assertEqual(run.notifications(), ["notify 3 [] [111] [THERMEL  gestartet]"])

    def test_every_argument_arrives_byte_for_byte(self):
        hostile = ["it's", "$(touch hacked)", "`touch hacked`", "a; touch hacked", "back\\slash * ?", "'", "&& touch hacked >x"]
        for text in hostile:
            with self.subTest(text=text):
                config = ini("""
                    [BOT]
                    token = "%s"
                    chat_id = "%s"
                    [SERVER]
                    emoji = 0
                    [0]
                    name = "%s"
                    tu1 = "25.0|%s"
                    """) % (text, text, text, text)
                run = run_thermel(config, reply(249) + reply(256))
                self.assertEqual(run.notifications(),
                                 ["notify 3 [%s] [%s] [THERMEL  gestartet]" % (text, text),
                                  "notify 3 [%s] [%s] [*%s* 25.6\u00b0C   %s]" % (text, text, text, text)])
                self.assertEqual(run.files, ["events", "prog", "prog/chatpush-send.sh", "prog/thermel",
                                             "prog/thermel.ini", "steps"])

    def test_long_texts_are_carried_whole(self):
        name, remark = "N" * 300, "R" * 400
        config = BOT + "[SERVER]\nemoji=0\n[0]\nname = %s\ntu1 = 25.0|%s\n" % (name, remark)
        run = run_thermel(config, reply(249) + reply(256))
        self.assertEqual(run.notifications()[1:], [notify("*%s* 25.6\u00b0C   %s" % (name, remark))])

    def test_script_that_fails_does_not_stop_the_server(self):
        for script in ("#!/bin/sh\nexit 7\n", None):
            with self.subTest(script=script):
                run = run_thermel(KITCHEN, reply(0, 0, 249) + reply(0, 0, 256), script=script)
                self.assertEqual(run.station(), cycle() * 2)
                self.assertEqual(run.status, 3)


if __name__ == "__main__":
    unittest.main()
