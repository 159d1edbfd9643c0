"""thermel end to end when something it depends on fails. Faults tested elsewhere: the station
unplugged at a later poll, the HID library that cannot start, over-long lines and syntax errors
(test_server.ExitStatus); a failed write, a failed read, no reply (test_server.Waits); a missing
or failing notification script (test_server.Notifications); a missing or unrunnable action
program (test_actions)."""

import os
import signal
import socket
import subprocess
import time
import unittest

from harness import (ARGV_RECORDER, BOT, EMULATOR, FAIL_FORK, LIMITVIEW, RECORDING_SCRIPT, START, Background,
                     ProgramDir, cycle, environment, reply, run_thermel)

KITCHEN = BOT + "[SERVER]\nemoji = 0\n[0]\nname = Kitchen\ntu1 = 25.0|fan on\n"
FIRE = reply(249) + reply(256)
MESSAGE = "notify 3 [TOKEN] [111] [*Kitchen* 25.6\u00b0C   fan on]"


def special_files():
    """What may stand at thermel.ini instead of a regular file: (what, how to make it at a path,
    the message's reason). The package's thermel.ini is a link, so links are followed."""
    def folder_link(path):
        os.mkdir(path + ".d")
        os.symlink(os.path.basename(path) + ".d", path)

    def listening_socket(path):
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)  # the file stays when the socket is closed
        server.close()

    return (("a folder", os.mkdir, "Is a directory"),
            ("a link to a folder", folder_link, "Is a directory"),
            ("a FIFO", os.mkfifo, "Not a regular file but a FIFO"),
            ("a link to /dev/zero", lambda path: os.symlink("/dev/zero", path), "Not a regular file but a character device"),
            ("a socket", listening_socket, "Not a regular file but a socket"))


# Ending what a test started when the behaviour under test is broken. A thermel that blocks in
# a call that umockdev's preload wraps, such as open() of a FIFO, has every signal blocked but
# SIGKILL: the SIGTERM that the emulator's end sends it stays pending for ever. So what the
# emulator started is ended with SIGKILL.

def run_in_group(make_config, steps, timeout):
    """thermel, started by its bare name in its program directory beside the emulated station,
    with make_config(path) making thermel.ini. It runs in a process group of its own, which is
    killed whole when the run is not over in time. Returns (status, events, stdout, stderr)."""
    prog = ProgramDir(None)
    try:
        make_config(os.path.join(prog.dir, "thermel.ini"))
        steps_path = os.path.join(prog.root, "steps")
        with open(steps_path, "w", encoding="utf-8") as f:
            f.write(steps)
        env = environment()
        env["ACTION_LOG"] = prog.events
        env["PATH"] = prog.dir + os.pathsep + env["PATH"]
        process = subprocess.Popen([EMULATOR, "--log", prog.events, "--time-scale", "0", steps_path, "--", "thermel"],
                                   cwd=prog.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        finally:
            if process.poll() is None:  # the group's leader lives, so its id is still the group's
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
        events = []
        if os.path.exists(prog.events):
            with open(prog.events, encoding="utf-8") as f:
                events = f.read().splitlines()
        return process.returncode, events, stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace")
    finally:
        prog.cleanup()


def descendants(pid):
    """The processes below pid, from /proc."""
    found, parents = [], [pid]
    while parents:
        parent = parents.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    children = [int(child) for child in f.read().split()]
            except FileNotFoundError:
                continue
            found += children
            parents += children
    return found


class Contained(Background):
    """Background whose end, on every path, also ends with SIGKILL what the emulator started."""

    def end_everything(self):
        if self.process.poll() is None:
            for pid in descendants(self.process.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def finish(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.end_everything()
        return super().finish(timeout)

    def cleanup(self):
        self.end_everything()
        super().cleanup()


class Configuration(unittest.TestCase):
    def test_anything_but_a_regular_file_is_refused_at_once(self):
        # Read as a file, a folder would be an empty configuration (a server that watches
        # nothing), a FIFO would block the start and /dev/zero would be read for ever.
        for what, make, reason in special_files():
            with self.subTest(what):
                status, events, stdout, stderr = run_in_group(make, FIRE, timeout=10)
                self.assertEqual((status, events, stdout), (1, [], ""))
                self.assertEqual(stderr, "./thermel.ini: %s\ncannot parse file: ./thermel.ini\n" % reason)

    def test_listing_tool_refuses_them_too(self):
        for what, make, reason in special_files():
            with self.subTest(what):
                folder = self.enterContext(TemporaryFolder())
                make(os.path.join(folder, "thermel.ini"))
                done = subprocess.run([LIMITVIEW, "tu"], cwd=folder, capture_output=True, timeout=10, env=environment())
                self.assertEqual((done.returncode, done.stdout), (0, b"\r\n\r\n" * 8))
                self.assertEqual(done.stderr.decode(), "thermel.ini: %s\n" % reason)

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
                if status == 1:
                    self.assertTrue(run.stderr.startswith(start), run.stderr)
                    self.assertTrue(run.stderr.endswith("cannot parse file: ./thermel.ini\n"), run.stderr)
                    self.assertEqual(run.events, [])
                else:
                    self.assertEqual(run.stderr, start)
                    self.assertEqual(run.notifications(), [START])

    def test_crlf_line_ends(self):
        run = run_thermel(KITCHEN.replace("\n", "\r\n"), FIRE)
        self.assertEqual(run.notifications(), [START, MESSAGE])


# thermel run as nobody beside an emulator run as root, with no groups of its own.
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


def open_to_nobody(prog):
    """Lets nobody use the run's folder and write the events log that the emulator opens."""
    root = os.path.dirname(prog)
    for folder in (root, prog):
        os.chmod(folder, 0o777)
    events = os.path.join(root, "events")
    os.close(os.open(events, os.O_CREAT | os.O_WRONLY, 0o666))
    os.chmod(events, 0o666)


@unittest.skipUnless(os.geteuid() == 0, "needs root to run thermel as another user")
class StationWithoutPermission(unittest.TestCase):
    """A station that is plugged in but whose node the user may not write (no udev rule gives
    it to the user's group) is told apart from a missing one by one line after the message."""

    def test_plugged_in_but_not_to_be_opened_is_said_and_a_missing_one_is_not(self):
        node = "/dev/bus/usb/001/002"
        denied = ("station 0483:5750 is plugged in, but %s cannot be opened: Permission denied (the udev rule "
                  "must give it to a group of this user: re-plug the station after installing the rule, or "
                  "add the user to that group)\n" % node)
        cases = (("nobody, the station there", FIRE, NOBODY, "unable to open device\r\n" + denied, []),
                 ("nobody, no station", "gone\n", NOBODY, "unable to open device\r\n", []),
                 # As root the same node opens: the permissions are what stops nobody.
                 ("root, the station there", FIRE, (), "unable to open device\r\n", cycle() * 2))
        for what, steps, wrapper, stdout, station in cases:
            with self.subTest(what):
                run = run_thermel(KITCHEN, steps, files={"fan": ARGV_RECORDER}, wrapper=wrapper,
                                  emulator_options=("--other-users",), prepare=open_to_nobody)
                self.assertEqual((run.status, run.stdout, run.stderr), (3, stdout, ""))
                self.assertEqual(run.station(), station)
                self.assertEqual(run.notifications(), [START] + ([MESSAGE] if station else []))


class TemporaryFolder:
    def __enter__(self):
        import tempfile
        self.path = tempfile.mkdtemp(prefix="thermel-test-")
        return self.path

    def __exit__(self, *exc):
        import shutil
        shutil.rmtree(self.path)


class ShortReports(unittest.TestCase):
    """A report that does not cover a sensor's two bytes gives that sensor no reading: what
    stands there is left from the request or zero."""
    CONFIG = BOT + "[SERVER]\nemoji = 0\n[0]\nname = Room\ntu1 = 25.0|fan on\n[1]\nname = Greenhouse\ntd1 = 5.0|heater on\n"
    ROOM = "notify 3 [TOKEN] [111] [*Room* %s\u00b0C   fan on]"
    GREENHOUSE = "notify 3 [TOKEN] [111] [*Greenhouse* %s\u00b0C   heater on]"

    def test_only_the_sensors_a_report_covers_are_evaluated(self):
        # References first: Room 24.9 °C, Greenhouse 10.0 °C. Then the report under test, then a
        # full one with Room 25.6 °C and Greenhouse 4.0 °C, which shows what references the
        # short report left.
        cases = (("", "No reply from the station within 10 s", [], [self.ROOM % "25.6", self.GREENHOUSE % "4.0"]),
                 ("7b", "Short reply from the station: 1 of 24 bytes", [], [self.ROOM % "25.6", self.GREENHOUSE % "4.0"]),
                 ("7b 00 ff 00 00", "Short reply from the station: 5 of 24 bytes", [self.ROOM % "25.5"],
                  [self.GREENHOUSE % "4.0"]),
                 ("7b 00 ff 00 00 00", "Short reply from the station: 6 of 24 bytes",
                  [self.ROOM % "25.5", self.GREENHOUSE % "0.0"], []))
        for raw, line, during, after in cases:
            with self.subTest(raw=raw):
                run = run_thermel(self.CONFIG, reply(249, 100) + "raw %s\n" % raw + reply(256, 40),
                                  files={"fan": ARGV_RECORDER, "heater": ARGV_RECORDER}, watch_children=True)
                self.assertEqual(run.stdout, line + "\nunable to open device\r\n")
                self.assertEqual(run.notifications(), [START] + during + after)
                fired = during + after
                self.assertEqual(run.actions(), sorted(["action [Command-line] [on]"] * len(fired)))


class Interrupts(unittest.TestCase):
    """While the notification script runs, an interrupt ends the server as it would otherwise."""
    CONFIG = BOT + "[SERVER]\npollcycle = 1\n"

    def test_script_ended_by_an_interrupt_ends_the_server_alike(self):
        for number in (signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=number.name):
                # The script ends the shell that runs it, as Ctrl-C in a terminal would.
                script = "#!/bin/sh\necho script >> \"$ACTION_LOG\"\nkill -%s $PPID\n" % number.name[3:]
                run = run_thermel(self.CONFIG, reply(0) * 3, script=script)
                self.assertEqual(run.status, 128 + number)
                self.assertEqual(run.events, ["script"])

    def test_interrupt_to_the_server_while_the_script_runs(self):
        script = "#!/bin/sh\necho script >> \"$ACTION_LOG\"\nsleep 1\necho done >> \"$ACTION_LOG\"\n"
        server = Contained(self.CONFIG, reply(0) * 3, script=script, time_scale=0)
        try:
            server.wait_for(lambda events: events == ["script"])
            server.signal(signal.SIGINT)
            status, stdout, stderr = server.finish()
            # The script finishes its message; the server polls no more.
            self.assertEqual((status, stdout, stderr), (128 + signal.SIGINT, "", ""))
            self.assertEqual(server.events(), ["script", "done"])
        finally:
            server.cleanup()


class Stopped(unittest.TestCase):
    """A server stopped by SIGTERM, as systemd stops it, has written every line it wrote before,
    once and in order, to a file or a pipe alike."""
    CONFIG = BOT + "[SERVER]\nemoji = 0\n[0]\nname = Kitchen\ntu1 = 25.0|fan on\ntd1 = 21.0\n"
    WRITE = "Unable to write()\nError: hid_error is not implemented yet\n"

    def stop_at(self, steps, point, expected, script=RECORDING_SCRIPT, emulator_options=(), time_scale=5):
        """Runs steps, sends SIGTERM once point(events) holds, and compares what came out with
        expected(program directory, pipe): standard output and error, or the pipe of both. By
        default each second lasts 5 real ones, so the signal comes well inside a pause."""
        for pipe in (False, True):
            with self.subTest(pipe=pipe):
                server = Contained(self.CONFIG, steps, time_scale=time_scale, pipe=pipe, script=script,
                                   emulator_options=emulator_options)
                try:
                    server.wait_for(point)
                    server.signal(signal.SIGTERM)
                    status, stdout, stderr = server.finish()
                    self.assertEqual(status, 128 + signal.SIGTERM)
                    self.assertEqual((stdout, stderr), expected(server.prog.dir, pipe))
                finally:
                    server.cleanup()

    def test_during_the_read_pause(self):
        self.stop_at("readfail\n", lambda events: events[-1:] == ["sleep 1"],
                     lambda folder, pipe: ("Unable to read()\n", ""))

    def test_during_the_poll_pause(self):
        self.stop_at("writefail reply 249\n", lambda events: events[-1:] == ["sleep 60"],
                     lambda folder, pipe: (self.WRITE, ""))

    def test_while_the_script_runs(self):
        # A failed write on standard output, a program that cannot start on standard error, a
        # failed read on standard output, then a fall whose message takes its time.
        slow = RECORDING_SCRIPT + "case $3 in *20.0*) sleep 3 ;; esac\n"
        failed_start = "ERROR: cannot start program %s/fan: Resource temporarily unavailable\n"

        def expected(folder, pipe):
            if pipe:
                return self.WRITE + failed_start % folder + "Unable to read()\n", ""
            return self.WRITE + "Unable to read()\n", failed_start % folder

        self.stop_at("writefail reply 249\nreply 256\nreadfail\nreply 200\n",
                     lambda events: events[-1:] == ["notify 3 [TOKEN] [111] [*Kitchen* 20.0\u00b0C   ]"],
                     expected, script=slow, emulator_options=("--preload", FAIL_FORK), time_scale=0)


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
