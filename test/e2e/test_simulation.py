"""thermel end to end: the simulation that replaces one sensor's readings by a ramp."""

import unittest

from harness import ARGV_RECORDER, BOT, reply, run_thermel


def debug(step, high=None, low=None, sensor=0):
    lines = ["[DEBUG]", "temp_diff = %s" % step, "sensor = %d" % sensor]
    if high is not None:
        lines.append("temp_max = %s" % high)
    if low is not None:
        lines.append("temp_min = %s" % low)
    return "\n".join(lines) + "\n"


def config(simulation, *entries, extra=""):
    return BOT + "[SERVER]\nemoji = 0\n" + simulation + "[0]\nname = Room\n" + "\n".join(entries) + "\n" + extra


def messages(run):
    """The texts of the notifications after start-up."""
    return [n[len("notify 3 [TOKEN] [111] ["):-1] for n in run.notifications()[1:]]


def seen(*celsius):
    return ["*Room* %s\u00b0C   " % c for c in celsius]


END = "Room Simulationsende!"


def poll_of(run, message):
    """The number of the poll (from 1) in which the message was sent."""
    position = run.events.index("notify 3 [TOKEN] [111] [%s]" % message)
    return sum(1 for e in run.events[:position] if e.startswith("request "))


class Ramp(unittest.TestCase):
    def test_rising_ramp_passes_the_upper_bound_by_one_step(self):
        # One rise entry half a degree below each value; the station reads 30.0 °C throughout.
        entries = ["tu%d = %d.5" % (i, 20 + i) for i in range(6)] + ["tu9 = 28.0"]
        other = "[1]\nname = Other\ntu1 = 25.0\n"
        run = run_thermel(config(debug("1.0", "25.0", "20.0"), *entries, extra=other),
                          reply(300, 249) * 6 + reply(300, 256) + reply(300, 256))
        self.assertEqual(messages(run), seen("21.0", "22.0", "23.0", "24.0", "25.0", "26.0") +
                         [END, "*Other* 25.6\u00b0C   "] +
                         # The station's reading again, compared with the simulation's last value.
                         seen("30.0"))
        self.assertEqual(poll_of(run, END), 7)

    def test_falling_ramp_below_zero_fires_fall_entries_and_programs(self):
        entries = ["td1 = -2.0|heater on", "td2 = -5.5"]
        run = run_thermel(config(debug("-1.0", "5.0", "-5.0"), *entries), reply(300) * 13,
                          files={"heater": ARGV_RECORDER})
        self.assertEqual(messages(run), ["*Room* -2.0\u00b0C   heater on"] + seen("-6.0") + [END])
        self.assertEqual(run.actions(), ["action [Command-line] [on]"])
        self.assertEqual(run.notifications()[-1], "notify 3 [TOKEN] [111] [%s]" % END)
        # Twelve simulated polls, 5.0 down to -6.0.
        self.assertEqual(poll_of(run, END), 12)

    def test_default_bounds_give_two_values(self):
        run = run_thermel(config(debug("0.5"), "tu1 = 0.2", "tu2 = 20.0"), reply(250) * 3)
        self.assertEqual(messages(run), seen("0.5") + [END] + seen("25.0"))
        self.assertEqual(poll_of(run, END), 2)

    def test_lower_bound_above_the_upper_ends_after_the_first_value(self):
        run = run_thermel(config(debug("1.0", "5.0", "10.0"), "tu1 = 20.0"), reply(250) * 2)
        self.assertEqual(messages(run), [END] + seen("25.0"))
        self.assertEqual(poll_of(run, END), 1)

    def test_16_bit_range_wraps_and_never_ends(self):
        # Steps of 99.0 °C from -3276.8 °C. Only a ramp that wraps reads 69.6 °C: the first lap
        # reads -3276.8 + k * 99.0 (..., -9.8, 89.2, ...), where two steps make a jump and the
        # crossing of 0.0 °C comes as one; after 3276.7 °C the ramp wraps to -3197.4 °C and
        # reads -3197.4 + k * 99.0 (..., -29.4, 69.6, ...), and rises through 0.0 °C from a
        # reference below it. No closing message: it never ends. The station reads 25.0 °C.
        run = run_thermel(config(debug("99.0", "3276.7", "-3276.8"), "tu1 = 0.0"), reply(250) * 105)
        self.assertEqual(messages(run), seen("69.6"))

    def test_simulation_off(self):
        cases = (("step that reads as 0", debug("0.05", "30.0", "0.0")),
                 ("no sensor", debug("1.0", "30.0", "0.0", sensor=-1)),
                 ("sensor out of range", debug("1.0", "30.0", "0.0", sensor=8)),
                 ("no step", "[DEBUG]\nsensor = 0\n"))
        for what, simulation in cases:
            with self.subTest(what):
                run = run_thermel(config(simulation, "tu1 = 25.0"), reply(249) + reply(256) + reply(300) * 40)
                self.assertEqual(messages(run), seen("25.6"))


class UnnamedSensor(unittest.TestCase):
    def test_value_moves_without_readings_and_ends_under_a_made_up_title(self):
        for section in ("[3]\ntu1 = 0.5\n", ""):
            with self.subTest(section=section):
                run = run_thermel(config(debug("1.0", "2.0", "0.0", sensor=3), extra=section), reply(0) * 5)
                self.assertEqual(messages(run), ["Sensor 3 Simulationsende!"])
                # 0.0, 1.0, 2.0, 3.0: it ends in the fourth poll.
                self.assertEqual(poll_of(run, "Sensor 3 Simulationsende!"), 4)


if __name__ == "__main__":
    unittest.main()
