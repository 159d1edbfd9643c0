"""thermel-check end to end: small files with one finding each and its exact line, clean files
that give no output and status 0, the shipped example, the default file beside the program and
through links, files thermel cannot load, the command line, and --online against a stand-in for
the Bot API on 127.0.0.1."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from fake_botapi import FakeBotApi
from harness import BUILD, ProgramDir, environment

CHECK = os.path.join(BUILD, "thermel-check")
SOURCE = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = "#!/bin/sh\nexit 0\n"
NOT_LOADED = "thermel.ini: thermel cannot load this file and ends at start with status 1\n"


def check(config, *args, files=None, script="#!/bin/sh\n", env=None, file="thermel.ini"):
    """thermel-check run in a program directory of its own holding config as thermel.ini, with
    file as its argument (None: none); status, standard output (the program directory written
    PROG) and standard error."""
    prog = ProgramDir(config, script, files, program=CHECK)
    try:
        done = subprocess.run([os.path.join(prog.dir, "thermel-check"), *args] + ([file] if file else []),
                              cwd=prog.dir, env=dict(environment(), **(env or {})), capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout.replace(prog.dir, "PROG"), done.stderr
    finally:
        prog.cleanup()


# (what, file, the one finding). Thresholds are read as thermel reads them: one decimal of a
# decimal number counts, atoi takes the digits in front of anything else.
FINDINGS = [
    ("decimal comma", "[0]\nname = A\ntu1 = 24,8\n",
     "thermel.ini:3: tu1: the threshold 24,8 is no decimal number: thermel reads it as 24.0 \u00b0C"),
    ("two points", "[0]\nname = A\ntu1 = 25.0.1|fan on\n",
     "thermel.ini:3: tu1: the threshold 25.0.1 is no decimal number: thermel reads it as 25.0 \u00b0C"),
    ("text", "[0]\nname = A\n; the fridge\n\ntd1 = warm\n",
     "thermel.ini:5: td1: the threshold warm is no decimal number: thermel reads it as 0.0 \u00b0C"),
    ("two decimals", "[0]\nname = A\ntu1 = 28.55\n",
     "thermel.ini:3: tu1: the threshold 28.55 is read as 28.5 \u00b0C: one decimal counts, without rounding"),
    ("no bar before the remark", "[0]\nname = A\ntu1 = 24.8 fan on\n",
     "thermel.ini:3: tu1 = 24.8 fan on has no \"|\" before its remark: thermel notifies at 24.8 \u00b0C without a "
     "remark and starts nothing; write 24.8|fan on"),
    ("no threshold", "[0]\nname = A\ntd1 =\n", "thermel.ini:3: td1 has no threshold: the entry never fires"),
    # The line behind a backslash belongs to the value before it: tu1 is set once, on line 5.
    ("a joined line", "[0]\nname = A\ntd1 = 1.0|!Fridge \\\ntu1 = 7\ntu1 = 24,8\n",
     "thermel.ini:5: tu1: the threshold 24,8 is no decimal number: thermel reads it as 24.0 \u00b0C"),
    ("below 0.0", "[0]\nname = A\ntd1 = -2.0\n",
     "thermel.ini:3: td1: the threshold -2.0 \u00b0C can never fire: the station reads no temperature below "
     "0.0 \u00b0C, only the simulation does"),
    ("counts as an entry", "[0]\nname = A\nx:tu1 = 25.0\n",
     "thermel.ini:3: x:tu1 in [0] counts as a rise entry: its full name 0:x:tu1 holds \":tu\""),
    ("rise and fall", "[0]\nname = A\nTU1:td = 25.0\n",
     "thermel.ini:3: TU1:td in [0] counts as a rise and as a fall entry: its full name 0:tu1:td holds \":tu\" "
     "and \":td\""),
    ("holds tu but is no entry", "[0]\nname = A\nstatus = 25.0|fan on\n",
     "thermel.ini:3: unknown key status in [0]: thermel ignores it (a sensor has a name and entries whose keys "
     "begin with tu or td)"),
    ("misspelt name", "[0]\nnmae = Kitchen\n",
     "thermel.ini:2: unknown key nmae in [0]: thermel ignores it (a sensor has a name and entries whose keys "
     "begin with tu or td)"),
    ("unknown key", "[SERVER]\npollcyle = 5\n", "thermel.ini:2: unknown key pollcyle in [server]: no program reads it"),
    ("a key before any section", "name = Kitchen\n[0]\nname = A\n",
     "thermel.ini:1: name stands before any section: no program reads it"),
    ("letter O", "[O]\nname = Kitchen\n",
     "thermel.ini:1: unknown section [O]: no program reads it (the sensors are [0] to [7])"),
    ("sensor 8", "[8]\nname = Kitchen\n",
     "thermel.ini:1: unknown section [8]: no program reads it (the sensors are [0] to [7])"),
    ("a second [0]", "[0]\nname = Kitchen\n[1]\nname = Cellar\n[0]\ntu1 = 25.0\n",
     "thermel.ini:5: [0] again (first at line 1): thermel reads both as one section, and of a key set in both "
     "the later value counts"),
    ("a key twice", "[0]\nname = Kitchen\ntu1 = 25.0\nTU1 = 26.0\n",
     "thermel.ini:4: TU1 again in [0] (first at line 3): only the value of this line counts"),
    ("the same name", "[0]\nname = Kitchen\n[1]\nname = kitchen\n",
     "thermel.ini:4: sensor 1 has the name kitchen of sensor 0: the chats cannot tell them apart, and "
     "thermel-chart kitchen shows sensor 0"),
    ("entries but no name", "[3]\ntu1 = 5.0\n",
     "thermel.ini:1: [3] has entries but no name: thermel does not watch sensor 3"),
    ("text behind a number", "[SERVER]\npollcycle = 5min\n",
     "thermel.ini:2: pollcycle = 5min is read as 5: only the number in front counts"),
    ("no number", "[RS500]\nvendor_id = usb\n", "thermel.ini:2: vendor_id = usb is no number: thermel reads 0"),
    ("an empty number", "[SERVER]\npollcycle =\n", "thermel.ini:2: pollcycle is empty: thermel reads 0"),
    ("past 16 bits", "[SERVER]\npollcycle = 70000\n",
     "thermel.ini:2: pollcycle = 70000 is read as 4464: only 16 bits are kept"),
    ("a style past 3", "[SERVER]\nemoji = 6\n", "thermel.ini:2: emoji = 6 is read as style 2 (the styles are 0 to 3)"),
    ("no sensor to simulate", "[DEBUG]\nsensor = 8\n",
     "thermel.ini:2: sensor = 8 simulates no sensor (the sensors are 0 to 7, -1 is none)"),
    ("a simulation bound", "[DEBUG]\ntemp_max = 5,5\n",
     "thermel.ini:2: temp_max: 5,5 is no decimal number: thermel reads it as 5.0 \u00b0C"),
    ("a token of the wrong form", "[BOT]\ntoken = 123-abc\n",
     "thermel.ini:2: token is not of the form @BotFather gives (digits, \":\" and letters, digits, \"_\" or \"-\"): "
     "thermel can send no message"),
    ("an empty token", "[BOT]\ntoken = \"\"\n", "thermel.ini:2: token is empty: thermel can send no message"),
    ("a chat of the wrong form", "[BOT]\ntoken = 1:a\nchat_id = 111\nchat_id2 = Kitchen chat\n",
     "thermel.ini:4: chat_id2 = Kitchen chat is neither a chat's number nor an @channel name: its messages fail"),
    ("a chat without a token", "[BOT]\nchat_id = 111\n",
     "thermel.ini:2: chat_id is set, but [BOT] has no token: its messages fail"),
    # The safe ranges and [ALARM], as thermel's alarm settings read them.
    ("a limit that is no temperature", "[0]\nname = Fridge\nalarm_high = 7,5\n",
     "thermel.ini:3: alarm_high = 7,5 is no temperature"),
    ("a limit with a unit", "[0]\nname = Fridge\n\nALARM_LOW = 2 \u00b0C\n",
     "thermel.ini:4: alarm_low = 2 \u00b0C is no temperature"),
    ("low not below high", "[0]\nname = Fridge\nalarm_high = 7.5\nalarm_low = 7.5\n",
     "thermel.ini:4: alarm_low is not below alarm_high: the sensor has no safe range"),
    ("a range without a name", "[3]\n; the fridge\nalarm_low = 2.0\n",
     "thermel.ini:3: alarm_low in [3], which has no name: thermel does not watch sensor 3, and no alarm is told"),
    ("a high limit below 0.0", "[0]\nname = Freezer\nalarm_high = -18.0\n",
     "thermel.ini:3: alarm_high: the limit -18.0 \u00b0C is below every reading: the station reads no temperature "
     "below 0.0 \u00b0C, only the simulation does; the sensor is always out of range"),
    ("a low limit below 0.0", "[0]\nname = Freezer\nalarm_high = 5\nalarm_low = -25\n",
     "thermel.ini:4: alarm_low: the limit -25.0 \u00b0C is never passed: the station reads no temperature below "
     "0.0 \u00b0C, only the simulation does"),
    ("a reminder that is no duration", "[ALARM]\nreminder = 1 hour\n",
     "thermel.ini:2: reminder = 1 hour is no duration (such as 30min, 1h)"),
    ("quiet hours that are no time span", "[ALARM]\nquiet = 22-7\n",
     "thermel.ini:2: quiet = 22-7 is no time span (such as 22:00-07:00)"),
    ("too many snooze choices", "[ALARM]\nsnooze = 1h 2h 4h 8h 1d\n",
     "thermel.ini:2: snooze = 1h 2h 4h 8h 1d is not one to 4 durations (such as 1h 8h)"),
    ("a misspelt alarm setting", "[ALARM]\nremind = 1h\n",
     "thermel.ini:2: unknown key remind in [alarm]: no program reads it"),
    ("a misspelt limit", "[0]\nname = Fridge\nalarm_hi = 7.5\n",
     "thermel.ini:3: unknown key alarm_hi in [0]: thermel ignores it (a sensor has a name and entries whose keys "
     "begin with tu or td)"),
]


class Findings(unittest.TestCase):
    def test_each_file_gives_its_one_finding(self):
        for what, config, line in FINDINGS:
            with self.subTest(what):
                self.assertEqual(check(config), (1, line + "\n", ""))

    def test_a_remark_that_names_no_program(self):
        for what, files, line in [
                ("missing", {}, "the remark \"Warm\" is shown and also started as the program PROG/Warm, which does "
                                "not exist; for a message only, write \"!\" before the remark: 25.0|!Warm"),
                ("not executable", {"Warm": None}, "the remark \"Warm\" is shown and also started as the program "
                 "PROG/Warm, which is no executable program; for a message only, write \"!\" before the remark: "
                 "25.0|!Warm")]:
            with self.subTest(what):
                self.assertEqual(check("[0]\nname = A\ntu1 = 25.0|Warm\n", files=files),
                                 (1, "thermel.ini:3: tu1: " + line + "\n", ""))

    def test_the_notification_script_missing_or_not_executable(self):
        config = "[BOT]\ntoken = 1:a\nchat_id = 111\nchat_id2 = -222\n"
        for what, files, line in [("missing", {}, "does not exist"),
                                  ("not executable", {"chatpush-send.sh": None}, "is no executable program")]:
            with self.subTest(what):
                self.assertEqual(check(config, script=None, files=files),
                                 (1, "thermel.ini:3: the notification script PROG/chatpush-send.sh %s: no message "
                                     "is sent\n" % line, ""))
        # Without a chat thermel never runs it.
        self.assertEqual(check("[BOT]\ntoken = 1:a\n", script=None), (0, "", ""))

    def test_findings_in_the_order_of_the_lines(self):
        status, out, err = check("[0]\nname = A\ntu1 = 24,8\n[O]\n[SERVER]\npollcycle = 5min\n")
        self.assertEqual((status, [line.split(":")[1] for line in out.splitlines()], err), (1, ["3", "4", "6"], ""))


CLEAN = """\
; Everything that thermel reads, written as it means it.
[BOT]
token = 123456789:AAE-your_bot-token
chat_id = 111111111
chat_id2 = -1001234567890

[SERVER]
pollcycle = 0x10
emoji = 3

[RS500]
vendor_id = 0x0483
product_id = 22352

[EXPORT]
textfile = /run/thermel/thermel.prom
heartbeat = https://monitor.example/ping/abc

[MQTT]
host = homeassistant.local
port = 1883

[HISTORY]
report = 07:30

[ALARM]
reminder = 30min
quiet = 22:00-07:00
snooze = 1h 8h 1d

[0]
Name = Kitchen
tu1 = 25.0|fan on
tu2 = 27.5 | fan high
td1 = 23.|fan off
TU3 = "30.0|!Alarm #1"
tu4 = 7.5|!Fridge too warm
tu5 = 8.0| !spaced
tu6 = 31.00
alarm_high = 30.0
Alarm_Low = 15

[1]
name = Greenhouse
td1 = -2.0|heater on
td2 = .5
alarm_low = -3.0

[2]
name = Cellar
alarm_high = 18.5

[DEBUG]
sensor = 1
temp_diff = -0.5
temp_max = 5.0
temp_min = -5.0
"""


class Clean(unittest.TestCase):
    def test_a_clean_file_says_nothing(self):
        self.assertEqual(check(CLEAN, files={"fan": PROGRAM, "heater": PROGRAM}), (0, "", ""))
        self.assertEqual(check("[BOT]\ntoken = 1:a\nchat_id = @thermel_alerts\n"), (0, "", ""))

    def test_the_shipped_example_is_clean(self):
        with open(os.path.join(SOURCE, "dist", "thermel.ini.example"), encoding="utf-8") as f:
            self.assertEqual(check(f.read()), (0, "", ""))

    def test_the_default_file_is_the_one_thermel_beside_it_reads(self):
        # Started by its path: the program directory's thermel.ini, named as the file it is.
        status, out, err = check("[SERVER]\npollcycle = 5min\n", file=None)
        self.assertEqual((status, out, err), (1, "PROG/thermel.ini:2: pollcycle = 5min is read as 5: only the number "
                                                 "in front counts\n", ""))

    def test_through_links_as_the_package_lays_it_out(self):
        # /usr/bin/thermel-check leads to /usr/lib/thermel, whose thermel.ini leads to
        # /etc/thermel/thermel.ini: the findings name that file, and the programs are looked up
        # in /usr/lib/thermel.
        root = os.path.realpath(tempfile.mkdtemp(prefix="thermel-check-"))
        try:
            lib, etc, usr_bin = (os.path.join(root, name) for name in ("lib", "etc", "bin"))
            for folder in (lib, etc, usr_bin):
                os.mkdir(folder)
            shutil.copy(CHECK, lib)
            with open(os.path.join(etc, "thermel.ini"), "w") as f:
                f.write("[0]\nname = A\ntu1 = 25.0|fan on\ntu2 = 26.0|Warm\n")
            with open(os.path.join(lib, "fan"), "w") as f:
                f.write(PROGRAM)
            os.chmod(os.path.join(lib, "fan"), 0o755)
            os.symlink(os.path.join(etc, "thermel.ini"), os.path.join(lib, "thermel.ini"))
            os.symlink(os.path.join(lib, "thermel-check"), os.path.join(usr_bin, "thermel-check"))
            done = subprocess.run([os.path.join(usr_bin, "thermel-check")], cwd=root, env=environment(),
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (1, "%s/thermel.ini:4: tu2: the remark \"Warm\" is shown and also started as the program "
                                 "%s/Warm, which does not exist; for a message only, write \"!\" before the remark: "
                                 "26.0|!Warm\n" % (etc, lib), ""))
        finally:
            shutil.rmtree(root)

    def test_a_file_thermel_cannot_load(self):
        status, out, err = check("[0] ; the kitchen\nname = A\n")
        self.assertEqual((status, out), (1, NOT_LOADED))
        self.assertIn("iniparser: syntax error in thermel.ini (1):", err)
        status, out, err = check(None)
        self.assertEqual((status, out), (1, NOT_LOADED))
        self.assertIn("iniparser: cannot open thermel.ini", err)


class CommandLine(unittest.TestCase):
    def run_check(self, *args):
        done = subprocess.run([CHECK, *args], env=environment(), capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def test_help_and_version(self):
        status, out, err = self.run_check("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: thermel-check [--online] [FILE]\n"), out)
        self.assertIn("--online", out)
        self.assertEqual(self.run_check("--version"), (0, "thermel-check (thermel) 1.3\n", ""))

    def test_usage_errors(self):
        usage = "usage: thermel-check [--online] [FILE]\n"
        self.assertEqual(self.run_check("--bogus"), (2, "", "thermel-check: unrecognized option '--bogus'\n" + usage))
        self.assertEqual(self.run_check("-v", "thermel.ini"), (2, "", "thermel-check: invalid option -- 'v'\n" + usage))
        self.assertEqual(self.run_check("a.ini", "b.ini"), (2, "", "thermel-check: too many operands: 'b.ini'\n" + usage))


NOT_FOUND = (400, {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})


def ChatApi(chats=("111", "-222"), **options):
    """The Bot API's stand-in that finds only the chats named: getChat of any other is refused."""
    return FakeBotApi(chats={chat: NOT_FOUND for chat in ("111", "-222") if chat not in chats}, **options)


BOT_CONFIG = "[BOT]\ntoken = 123:secret-key\nchat_id = 111\nchat_id2 = -222\n"


class Online(unittest.TestCase):
    def online(self, api, *args, url=None):
        return check(BOT_CONFIG, *args, env={"CHATPUSH_API": url or api.url})

    def test_token_and_chats_taken(self):
        with ChatApi(chats=("111", "-222")) as api:
            self.assertEqual(self.online(api, "--online"), (0, "", ""))
            self.assertEqual([r[1] for r in api.requests], ["getMe", "getChat", "getChat"])
            self.assertEqual([r[2]["chat_id"] for r in api.calls("getChat")], ["111", "-222"])

    def test_a_chat_refused(self):
        with ChatApi(chats=("111",)) as api:
            self.assertEqual(self.online(api, "--online"), (
                1, "thermel.ini:4: the Bot API refuses chat_id2 = -222 (HTTP 400: Bad Request: chat not found): the "
                   "bot cannot write there; the person must have started the bot, a group must have it as a "
                   "member\n", ""))

    def test_the_token_refused(self):
        refused = (401, {"ok": False, "error_code": 401, "description": "Unauthorized"})
        with ChatApi(chats=("111", "-222"), refuse={"getMe": refused}) as api:
            status, out, err = self.online(api, "--online")
            self.assertEqual((status, out, err), (
                1, "thermel.ini:2: the Bot API refuses the token (HTTP 401: Unauthorized): no message can be sent; "
                   "set the token @BotFather gives\n", ""))
            # Nothing else is asked with a token that does not work, and the token is never shown.
            self.assertEqual([r[1] for r in api.requests], ["getMe"])
            self.assertNotIn("secret", out + err)

    def test_the_api_not_reached(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = "http://127.0.0.1:%d" % s.getsockname()[1]
        self.assertEqual(check(BOT_CONFIG, "--online", env={"CHATPUSH_API": url}),
                         (1, "thermel.ini:2: token: cannot reach the Bot API at %s: Couldn't connect to server\n" % url, ""))

    def test_only_with_online_and_a_token_of_the_right_form(self):
        with ChatApi() as api:
            self.assertEqual(self.online(api), (0, "", ""))
            status, out, _ = check("[BOT]\ntoken = 1/../x\nchat_id = 111\n", "--online", env={"CHATPUSH_API": api.url})
            self.assertEqual((status, out.count("\n")), (1, 1))
            self.assertEqual(api.requests, [])


if __name__ == "__main__":
    unittest.main()
