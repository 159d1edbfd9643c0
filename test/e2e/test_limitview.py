"""limitview end to end: its whole output, byte for byte, for a table of files and arguments."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import LIMITVIEW, environment, ini

USAGE = ("\r\nlimitview v1.3\r\n"
         "\r\nlimitview tu [rows] -> Liste der Temperaturen f\u00fcr Anstieg\r\n"
         "limitview td [rows] -> Liste der Temperaturen f\u00fcr Abfall\r\n\r\n")
END = "\r\n\r\n"  # behind every section, with keys or without


def entry(key, value):
    return ("%s %s" % (key, value)).ljust(40)


def limitview(config, *args):
    folder = tempfile.mkdtemp(prefix="limitview-test-")
    try:
        if config is not None:
            with open(os.path.join(folder, "thermel.ini"), "w", encoding="utf-8") as f:
                f.write(config)
        done = subprocess.run([os.path.abspath(LIMITVIEW), *args], cwd=folder, env=environment(),
                              capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
    finally:
        shutil.rmtree(folder)


KITCHEN = ini("""
    [0]
    name = Kitchen
    tu1 = 25.0|fan on
    tu2 = 27.5|fan high
    td1 = 23.0|fan off
    """)


class Listing(unittest.TestCase):
    def test_usage(self):
        for args in ((), ("xy",), ("t",), ("TU",)):
            with self.subTest(args=args):
                self.assertEqual(limitview(KITCHEN, *args), (1, USAGE, ""))

    def test_cases(self):
        tu1, tu2, td1 = entry("0:tu1", "25.0|fan on"), entry("0:tu2", "27.5|fan high"), entry("0:td1", "23.0|fan off")
        rest = END * 7
        cases = (
            ("rise entries side by side", KITCHEN, ("tu",), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("fall entries", KITCHEN, ("td",), "name 0: Kitchen\r\n" + td1 + END + rest),
            ("one a line", KITCHEN, ("tu", "1"), "name 0: Kitchen\r\n" + tu1 + "\r\n" + tu2 + "\r\n" + END + rest),
            ("break by position", KITCHEN, ("tu", "2"), "name 0: Kitchen\r\n" + tu1 + tu2 + "\r\n" + END + rest),
            ("-1 is 255", KITCHEN, ("tu", "-1"), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("266 is 10", KITCHEN, ("tu", "266"), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("0 is the default", KITCHEN, ("tu", "0"), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("256 is the default", KITCHEN, ("tu", "256"), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("no number is the default", KITCHEN, ("tu", "many"), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("3 is 3", KITCHEN, ("td", "3"), "name 0: Kitchen\r\n" + td1 + "\r\n" + END + rest),
            ("longer selectors", KITCHEN, ("tux",), "name 0: Kitchen\r\n" + tu1 + tu2 + END + rest),
            ("longer selectors", KITCHEN, ("xtd", "1", "more"), "name 0: Kitchen\r\n" + td1 + "\r\n" + END + rest),
            ("first key a rise entry", "[0]\ntu1 = 25.0\nname = A\ntu2 = 26.0\n", ("tu", "10"),
             entry("0:tu1", "25.0") + "\r\n" + "name 0: A\r\n" + entry("0:tu2", "26.0") + END + rest),
            ("name behind the entries", "[0]\ntu1 = 25.0\ntu2 = 26.0\nname = A\n", ("tu",),
             entry("0:tu1", "25.0") + "\r\n" + entry("0:tu2", "26.0") + "name 0: A\r\n" + END + rest),
            ("name2 is a name", "[1]\nname = One\nname2 = Uno\n", ("tu",), END + "name 1: One\r\nname 1: Uno\r\n" + END + END * 6),
            ("capitals and other sections", "[BOT]\ntoken = x\n[3]\nNAME = Three\nTU1 = 1.0\n[8]\nname = Eight\n[7]\n",
             ("tu",), END * 3 + "name 3: Three\r\n" + entry("3:tu1", "1.0") + END + END * 4),
            ("empty value", "[0]\nname =\ntu1 =\n", ("tu", "1"), "name 0: \r\n" + entry("0:tu1", "") + "\r\n" + END + rest),
            ("line longer than 40 columns", "[0]\ntu9 = 25.0|switch the big fan in the hall on\n", ("tu",),
             "0:tu9 25.0|switch the big fan in the hall on\r\n" + END + rest),
            ("line longer than 127 characters", "[0]\ntu1 = \"25.0|%s\"\n" % ("r" * 200), ("tu", "1"),
             "0:tu1 25.0|" + "r" * 200 + "\r\n" + END + rest),
            ("no sections", "", ("tu",), END * 8),
            # Only a key name that begins with the selector is an entry; status holds "tu".
            ("keys holding the letters elsewhere", "[0]\nstatus = on\nname = A\ndtu = 1.0\ntd1 = 2.0\nxtd = 3.0\n", ("tu",),
             "name 0: A\r\n" + END + rest),
            ("keys holding the letters elsewhere", "[0]\nstatus = on\nname = A\ndtu = 1.0\ntd1 = 2.0\nxtd = 3.0\n", ("td",),
             "name 0: A\r\n" + entry("0:td1", "2.0") + END + rest),
        )
        for what, config, args, stdout in cases:
            with self.subTest(what, args=args):
                self.assertEqual(limitview(config, *args), (0, stdout, ""))

    def test_file_that_cannot_be_loaded_lists_empty_sections(self):
        self.assertEqual(limitview(None, "tu"), (0, END * 8, "iniparser: cannot open thermel.ini\n"))
        self.assertEqual(limitview("[0] ; comment\nname = A\ntu1 = 1.0\n", "tu"),
                         (0, END * 8, "iniparser: syntax error in thermel.ini (1):\n-> [0] ; comment\n"))


if __name__ == "__main__":
    unittest.main()
