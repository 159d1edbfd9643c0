"""thermel-stop-notice, the service's word to the chats when watching stops, driven with the
environment that systemd gives it after a run of thermel.service and in the unit that its
OnFailure= starts."""

import os
import shutil
import socket
import subprocess
import time
import unittest

from harness import BOT, BUILD, ProgramDir, environment

STOP_NOTICE = os.path.join(BUILD, "thermel-stop-notice")
HOST = socket.gethostname()


def after_run(result, code, status):
    """What systemd sets for ExecStopPost=."""
    return {"SERVICE_RESULT": result, "EXIT_CODE": code, "EXIT_STATUS": status}


def on_failure(result, code="", status=""):
    """What systemd sets in the unit that OnFailure= starts."""
    return {"MONITOR_SERVICE_RESULT": result, "MONITOR_EXIT_CODE": code, "MONITOR_EXIT_STATUS": status}


def notice(reason):
    return "notify 3 [TOKEN] [111] [THERMEL  gestoppt auf %s: %s]" % (HOST, reason)


class Service:
    """A program directory with thermel.ini, a recording script and the stop notice, a state
    directory and a device link that is there or not."""

    def __init__(self, config=BOT):
        self.folder = ProgramDir(config, program=STOP_NOTICE)
        self.root, self.prog, self.events = self.folder.root, self.folder.dir, self.folder.events
        self.state = os.path.join(self.root, "state")
        self.device = os.path.join(self.root, "rs500")
        self.user = None  # runs the stop notice as that uid, not as root
        os.mkdir(self.state)

    def plug(self, present):
        if present and not os.path.lexists(self.device):
            os.symlink("/dev/null", self.device)
        elif not present and os.path.lexists(self.device):
            os.unlink(self.device)

    def run(self, settings, *args, device=True):
        env = environment()
        env.update(settings, ACTION_LOG=self.events, STATE_DIRECTORY=self.state)
        arguments = list(args) or ([self.device] if device else [])

        def as_user():
            os.setgid(self.user)
            os.setuid(self.user)
        return subprocess.run([os.path.join(self.prog, "thermel-stop-notice"), *arguments], env=env,
                              capture_output=True, text=True, timeout=100,
                              preexec_fn=as_user if self.user is not None else None)

    def path(self, name):
        return os.path.join(self.state, name)

    def told(self):
        """As if the current outage had had its notice."""
        open(self.path("notified"), "a").close()

    def ran(self, seconds_ago):
        """As if the last run had started seconds_ago."""
        started = os.path.join(self.state, "started")
        open(started, "a").close()
        then = time.time() - seconds_ago
        os.utime(started, (then, then))

    def notices(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return f.read().splitlines()

    def cleanup(self):
        self.folder.cleanup()


class StopNotice(unittest.TestCase):
    def setUp(self):
        self.service = Service()

    def tearDown(self):
        self.service.cleanup()

    def test_each_end_that_was_not_asked_for(self):
        cases = (("status 1", after_run("exit-code", "exited", "1"), True, "thermel.ini nicht lesbar"),
                 ("status 2", after_run("exit-code", "exited", "2"), True, "USB nicht verf\u00fcgbar"),
                 ("status 3", after_run("exit-code", "exited", "3"), True, "Station nicht gefunden"),
                 ("another status", after_run("exit-code", "exited", "7"), True, "beendet mit Status 7"),
                 ("a crash", after_run("signal", "killed", "SEGV"), True, "abgest\u00fcrzt (Signal SEGV)"),
                 ("a core dump", after_run("core-dump", "dumped", "ABRT"), True, "abgest\u00fcrzt (Signal ABRT)"),
                 # systemd's SIGKILL after TimeoutStopSec=: told whether the stop was asked for or not.
                 ("a stop that hung", after_run("timeout", "killed", "KILL"), True,
                  "hing beim Beenden und wurde abgebrochen (Signal KILL)"),
                 ("a stop that hung, the station gone", after_run("timeout", "killed", "KILL"), False,
                  "hing beim Beenden und wurde abgebrochen (Signal KILL)"),
                 ("the watchdog", after_run("watchdog", "killed", "ABRT"), True,
                  "hing und wurde vom Watchdog abgebrochen (Signal ABRT)"),
                 ("the station unplugged", after_run("success", "killed", "TERM"), False, "Station abgezogen"),
                 ("the restart limit", on_failure("start-limit-hit"), True,
                  "zu viele Neustarts, erst wieder nach dem Einstecken der Station"))
        for what, settings, present, reason in cases:
            with self.subTest(what):
                service = Service()
                try:
                    service.plug(present)
                    done = service.run(settings)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                    self.assertEqual(service.notices(), [notice(reason)])
                finally:
                    service.cleanup()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the stop notice as another user")
    def test_station_there_but_not_to_be_opened_is_told_apart(self):
        # Status 3 as the service's user, nobody here: the station's link leads to a node that
        # nobody may read but not write (root's, 0644, as without the package's udev rule), to
        # one that nobody may use (as /dev/null), or is not there.
        def node(mode):
            def make(service):
                path = os.path.join(service.root, "node")
                with open(path, "w"):
                    pass
                os.chmod(path, mode)
                os.symlink(path, service.device)
            return make
        cases = (("not writable", node(0o644), "Station eingesteckt, aber kein Zugriff darauf (udev-Regel, Gruppe thermel)"),
                 ("usable", node(0o666), "Station nicht gefunden"),
                 ("no station", lambda service: None, "Station nicht gefunden"))
        for what, make, reason in cases:
            with self.subTest(what):
                service = Service()
                try:
                    for folder in (service.root, service.prog, service.state):
                        os.chmod(folder, 0o777)
                    make(service)
                    service.user = 65534
                    done = service.run(after_run("exit-code", "exited", "3"))
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                    self.assertEqual(service.notices(), [notice(reason)])
                finally:
                    service.cleanup()

    def test_stop_that_was_asked_for_sends_nothing(self):
        # systemctl stop, or a shutdown: the station is still there.
        self.service.plug(True)
        done = self.service.run(after_run("success", "killed", "TERM"))
        self.assertEqual((done.returncode, done.stderr, self.service.notices()), (0, "", []))

    def test_one_notice_an_outage(self):
        service = self.service
        minute, steady = 30, 11 * 60
        steps = (
            # A restart loop: the first end is told, the short runs after it are not.
            (None, True, after_run("exit-code", "exited", "3"), [notice("Station nicht gefunden")]),
            (minute, True, after_run("exit-code", "exited", "3"), []),
            (minute, True, after_run("signal", "killed", "SEGV"), []),
            (None, True, on_failure("start-limit-hit"), []),
            # Then a station that comes and goes after a while of steady watching.
            (steady, False, after_run("success", "killed", "TERM"), [notice("Station abgezogen")]),
            (minute, False, after_run("success", "killed", "TERM"), []),
            (minute, False, after_run("success", "killed", "TERM"), []),
            # A stop by hand ends the outage: the next end is told again.
            (minute, True, after_run("success", "killed", "TERM"), []),
            (minute, True, after_run("exit-code", "exited", "2"), [notice("USB nicht verf\u00fcgbar")]),
            # A stop that hung is an end not asked for: told after a steady run, and it does not
            # end the outage as a stop by hand does.
            (steady, True, after_run("timeout", "killed", "KILL"),
             [notice("hing beim Beenden und wurde abgebrochen (Signal KILL)")]),
            (minute, True, after_run("exit-code", "exited", "3"), []))
        told = []
        for number, (ran, present, settings, expected) in enumerate(steps):
            with self.subTest(step=number):
                if ran is not None:
                    service.ran(ran)
                service.plug(present)
                done = service.run(settings)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                told += expected
                self.assertEqual(service.notices(), told)

    def test_notice_goes_to_both_chats_through_the_script_quoted(self):
        hostile = "$(touch hacked) 'x'; `y`"
        config = '[BOT]\ntoken = "%s"\nchat_id = 111\nchat_id2 = "%s"\n' % (hostile, hostile)
        service = Service(config)
        try:
            service.plug(False)
            service.run(after_run("success", "killed", "TERM"))
            reason = "THERMEL  gestoppt auf %s: Station abgezogen" % HOST
            self.assertEqual(service.notices(), ["notify 3 [%s] [111] [%s]" % (hostile, reason),
                                                 "notify 3 [%s] [%s] [%s]" % (hostile, hostile, reason)])
            self.assertNotIn("hacked", os.listdir(service.root) + os.listdir(service.prog))
        finally:
            service.cleanup()

    def test_configuration_that_cannot_be_read(self):
        # Said in the journal; the outage stays untold, so the next end may still tell it.
        service = Service(config=None)
        try:
            done = service.run(after_run("exit-code", "exited", "1"))
            where = os.path.join(service.prog, "thermel.ini")
            self.assertEqual((done.returncode, done.stderr),
                             (1, "iniparser: cannot open %s\ncannot parse file: %s\n" % (where, where)))
            self.assertFalse(os.path.exists(os.path.join(service.state, "notified")))
        finally:
            service.cleanup()

    def test_state_that_cannot_be_trusted_is_said_and_the_end_told(self):
        # One line naming the file and the system error, status 1; an end not asked for is told
        # even when the state says its outage has been told, rather than kept quiet for good.
        crash, asked = after_run("exit-code", "exited", "3"), after_run("success", "killed", "TERM")

        def file_in_place_of_the_directory(service):
            os.rmdir(service.state)
            open(service.state, "w").close()

        def state_directory_for_another_user(mode):
            def fault(service):
                if os.geteuid() != 0:
                    self.skipTest("needs root to run the stop notice as another user")
                service.ran(11 * 60)
                service.told()
                os.chmod(service.root, 0o777)
                os.chmod(service.prog, 0o777)
                os.chmod(service.state, mode)
                service.user = 65534
            return fault

        def notified_that_cannot_be_removed(service):
            service.ran(11 * 60)  # a steady run: the outage told is over
            service.told()
            if shutil.which("chattr") is None or subprocess.run(
                    ["chattr", "+i", service.path("notified")], capture_output=True).returncode != 0:
                self.skipTest("no immutable files here")

        cases = (("notified a folder", lambda s: os.mkdir(s.path("notified")), crash,
                  "notified", "Is a directory", True),
                 ("notified a folder, a stop asked for", lambda s: os.mkdir(s.path("notified")), asked,
                  "notified", "Is a directory", False),
                 ("started a folder, the outage told", lambda s: (s.told(), os.mkdir(s.path("started"))), crash,
                  "started", "Is a directory", True),
                 ("started a symbolic link loop, the outage told",
                  lambda s: (s.told(), os.symlink("started", s.path("started"))), crash,
                  "started", "Too many levels of symbolic links", True),
                 ("notified cannot be removed", notified_that_cannot_be_removed, crash,
                  "notified", "Operation not permitted", True),
                 ("a file in place of the state directory", file_in_place_of_the_directory, crash,
                  "", "Not a directory", True),
                 ("no state directory", lambda s: os.rmdir(s.state), crash, "", "No such file or directory", True),
                 ("a state directory it cannot read", state_directory_for_another_user(0o000), crash,
                  "", "Permission denied", True),
                 ("a state directory it cannot write", state_directory_for_another_user(0o555), crash,
                  "", "Permission denied", True))
        for what, fault, settings, name, error, told in cases:
            with self.subTest(what):
                service = Service()
                try:
                    service.plug(True)
                    fault(service)
                    done = service.run(settings)
                    where = service.path(name) if name else service.state
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (1, "", "thermel-stop-notice: %s: %s\n" % (where, error)))
                    self.assertEqual(service.notices(), [notice("Station nicht gefunden")] if told else [])
                finally:
                    if os.path.isfile(service.path("notified")):
                        subprocess.run(["chattr", "-i", service.path("notified")], capture_output=True)
                    service.cleanup()

    def test_start_with_a_state_that_cannot_be_trusted(self):
        # Said at once, without waiting on a time it cannot read.
        for what, fault, name, error in (("started a folder", lambda s: os.mkdir(s.path("started")),
                                          "started", "Is a directory"),
                                         ("no state directory", lambda s: os.rmdir(s.state), "",
                                          "No such file or directory")):
            with self.subTest(what):
                service = Service()
                try:
                    fault(service)
                    begun = time.time()
                    done = service.run({}, "--start")
                    self.assertLess(time.time() - begun, 1)
                    where = service.path(name) if name else service.state
                    self.assertEqual((done.returncode, done.stderr), (1, "thermel-stop-notice: %s: %s\n" % (where, error)))
                finally:
                    service.cleanup()

    def test_starts_are_kept_a_minute_apart(self):
        # Real time: a start 58.5 s after the last waits the 1.5 s left; one after 61 s does not.
        for ago, low, high in ((58.5, 1.4, 2.5), (61, 0, 0.5)):
            with self.subTest(ago=ago):
                self.service.ran(ago)
                begun = time.time()
                done = self.service.run({}, "--start")
                took = time.time() - begun
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertGreaterEqual(took, low)
                self.assertLess(took, high)
                started = os.stat(os.path.join(self.service.state, "started")).st_mtime
                self.assertAlmostEqual(started, time.time(), delta=1)

    def test_usage(self):
        done = self.service.run({}, "--stop")
        self.assertEqual((done.returncode, done.stderr), (2, "thermel-stop-notice: unrecognized option '--stop'\n"
                                                              "usage: thermel-stop-notice [DEVICE] | --start\n"))


if __name__ == "__main__":
    unittest.main()
