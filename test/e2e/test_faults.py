"""thermel end to end when something it depends on fails. Faults tested elsewhere: the station
unplugged at a later poll, the HID library that cannot start, over-long lines and syntax errors
(test_server.ExitStatus); a failed write, a failed read, no reply (test_server.Waits); a missing
or failing notification script (test_server.Notifications); a missing or unrunnable action
program (test_actions)."""

import os
import unittest

from harness import BOT, FAIL_FORK, START, cycle, reply, run_thermel

KITCHEN = BOT + "[SERVER]\nemoji = 0\n[0]\nname = Kitchen\ntu1 = 25.0|fan on\n"
FIRE = reply(249) + reply(256)
MESSAGE = "notify 3 [TOKEN] [111] [*Kitchen* 25.6\u00b0C   fan on]"


class Configuration(unittest.TestCase):
    def test_folder_in_place_of_the_file(self):
        # Read as a file, a folder would be an empty configuration: a server that watches nothing.
        run = run_thermel(None, FIRE, argv0="bare", prepare=lambda folder: os.mkdir(os.path.join(folder, "thermel.ini")))
        self.assertEqual((run.status, run.events), (1, []))
        self.assertEqual(run.stderr, "./thermel.ini: Is a directory\ncannot parse file: ./thermel.ini\n")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run thermel as another user")
    def test_file_the_server_may_not_read(self):
        # As root thermel could read it anyway: it runs as nobody.
        run = run_thermel(KITCHEN, emulate=False, argv0="bare", user=65534, config_mode=0)
        self.assertEqual((run.status, run.stdout), (1, ""))
        self.assertEqual(run.stderr, "iniparser: cannot open ./thermel.ini\ncannot parse file: ./thermel.ini\n")

    def test_binary_junk(self):
        junk = "".join(chr(c) for c in range(1, 256) if chr(c) not in "\r\n=")
        cases = (("lines without =", junk[:100] + "\n" + junk[100:] + "\n", 1, "iniparser: syntax error in ./thermel.ini (1):\n"),
                 ("an over-long line", junk * 5, 1, "iniparser: input line too long in ./thermel.ini (1)\n"),
                 # With an equals sign the library reads junk as keys and values: a strange but
                 # working configuration.
                 ("lines with =", "\x01\x02=\xff\xfe\n\x7f = \x80\x81\n" + BOT, 3, ""))
        for what, text, status, start in cases:
            with self.subTest(what):
                run = run_thermel(text, FIRE, argv0="bare")
                self.assertEqual(run.status, status)
                self.assertTrue(run.stderr.startswith(start), run.stderr)
                if status == 1:
                    self.assertTrue(run.stderr.endswith("cannot parse file: ./thermel.ini\n"), run.stderr)
                    self.assertEqual(run.events, [])

    def test_crlf_line_ends(self):
        run = run_thermel(KITCHEN.replace("\n", "\r\n"), FIRE)
        self.assertEqual(run.notifications(), [START, MESSAGE])


class NotificationScript(unittest.TestCase):
    def test_script_that_is_not_executable(self):
        run = run_thermel(KITCHEN, FIRE, files={"chatpush-send.sh": None}, script=None)
        self.assertEqual((run.status, run.station()), (3, cycle() * 2))
        self.assertEqual(run.stderr.count("chatpush-send.sh: Permission denied"), 2, run.stderr)

    def test_slow_script_is_waited_for(self):
        slow = "#!/bin/sh\nsleep 0.2\nprintf 'notify %s\\n' \"$3\" >> \"$ACTION_LOG\"\n"
        run = run_thermel(KITCHEN, FIRE, script=slow)
        # Each message is recorded before the server goes on: it waited for the script.
        self.assertEqual(run.events[:2], ["notify THERMEL  gestartet", "open"])
        second = run.events.index("notify *Kitchen* 25.6\u00b0C   fan on")
        self.assertEqual(run.events[second - 1:second + 2], ["sleep 1", run.events[second], "close"])


class ActionPrograms(unittest.TestCase):
    def test_fork_that_fails_is_reported_and_the_server_goes_on(self):
        config = KITCHEN + "[1]\nname = Two\ntd1 = 20.0|fan off\n"
        run = run_thermel(config, reply(249, 210) + reply(256, 190) + reply(240, 190),
                          emulator_options=("--preload", FAIL_FORK))
        self.assertEqual(run.notifications(), [START, MESSAGE, "notify 3 [TOKEN] [111] [*Two* 19.0\u00b0C   fan off]"])
        self.assertEqual(run.stderr, "ERROR: cannot start program {0}/fan: Resource temporarily unavailable\n"
                                     "ERROR: cannot start program {0}/fan: Resource temporarily unavailable\n"
                         .format(os.path.join(run.folder, "prog")))
        self.assertEqual((run.status, run.station()), (3, cycle() * 3))


if __name__ == "__main__":
    unittest.main()
