"""The checks of the booted system test, run as root inside the Debian guest of scripts/test-system,
one phase a boot: python3 checks.py PHASE LOG. Each check writes one line to LOG, "ok - WHAT" or
"not ok - WHAT: WHY"; "# done" ends a phase that ran to its end. The host's share (/mnt/host)
holds the packages, the gadget and state.json, which carries what one boot saw to the next.

  install   apt installs the package; the user, the modes, the units; plugging and unplugging
            the station (the gadget), the messages, the export, the history, the bridge, the bot
  absent    a boot without the station: the companions wait; the reboot kept the state; the
            station plugged in; the sandbox; then the host kills qemu (a hard power-off)
  after     the history after the power-off; upgrade while thermel runs; remove and purge
"""

import errno
import fcntl
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_botapi  # noqa: E402

SHARE = os.path.dirname(os.path.abspath(__file__))
STATE = os.path.join(SHARE, "out", "state.json")
API_PORT = 8081   # the stand-in's port in the guest, fixed so that units started at boot find it
CHAT = 111111111
CONFIG = "/etc/thermel/thermel.ini"
UNITS = ["thermel.service", "thermel-bot.service", "thermel-heartbeat.service", "thermel-heartbeat.timer",
         "thermel-history.service", "thermel-mqtt.service", "thermel-report.service", "thermel-report.timer",
         "thermel-stop-notice.service"]

# How many times longer each check may take than on amd64 (thermel.slow=N on the kernel's
# command line: emulated arm64 is slower).
SLOW = int((re.findall(r"\bthermel\.slow=([0-9]+)", open("/proc/cmdline").read()) or ["1"])[0])

log = None
results = {"passed": 0, "failed": 0}


def line(text):
    log.write(text + "\n")
    log.flush()
    os.fsync(log.fileno())


class Timeout(Exception):
    pass


def check(what, limit=120):
    """A decorator that runs the check at once, within limit seconds, and writes its line."""
    def run(function):
        def alarm(*_):
            raise Timeout("no result within %d s" % (limit * SLOW))
        signal.signal(signal.SIGALRM, alarm)
        signal.alarm(limit * SLOW)
        began = time.monotonic()
        try:
            why = function()
        except Timeout as fault:
            why = str(fault)
        except Exception as fault:  # a check that breaks is a failed check, with its reason
            why = "%s: %s" % (type(fault).__name__, fault)
        finally:
            signal.alarm(0)
        took = " (%.1f s)" % (time.monotonic() - began)
        if why:
            results["failed"] += 1
            line("not ok - %s: %s%s" % (what, why, took))
        else:
            results["passed"] += 1
            line("ok - %s%s" % (what, took))
        return function
    return run


def sh(*command, timeout=60, stdin=subprocess.DEVNULL, env=None):
    """Runs command; (status, standard output and error together)."""
    done = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout * SLOW, env=env, text=True, errors="replace")
    return done.returncode, done.stdout


def out(*command, timeout=60):
    return sh(*command, timeout=timeout)[1].strip()


def wait_for(predicate, limit, step=0.2):
    """predicate()'s first true value within limit seconds (SLOW times that), else None."""
    deadline = time.monotonic() + limit * SLOW
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(step)


def prop(unit, name):
    return out("systemctl", "show", "-P", name, unit)


def active(unit):
    return out("systemctl", "is-active", unit) == "active"


def journal(unit, since=None):
    command = ["journalctl", "-q", "-o", "cat", "--no-pager", "-u", unit]
    if since:
        command += ["--since", since]
    return out(*command)


def load_state():
    try:
        with open(STATE) as file:
            return json.load(file)
    except OSError:
        return {}


def save_state(state):
    with open(STATE + ".new", "w") as file:
        json.dump(state, file)
        file.flush()
        os.fsync(file.fileno())
    os.rename(STATE + ".new", STATE)


def serve_on_fixed_port(handler, tls=None):
    """fake_telegram.serve_locally on API_PORT: the guest is this test's alone, and the units
    that start at boot must find the stand-in where the previous boot's drop-ins point."""
    server = ThreadingHTTPServer(("127.0.0.1", API_PORT), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.01,), daemon=True).start()
    return server, "http://127.0.0.1:%d" % API_PORT


fake_botapi.serve_locally = serve_on_fixed_port


class Gadget:
    """The station plugged in through rs500-gadget, playing the script lines given."""

    def __init__(self, name, steps, hold=3):
        self.script = "/tmp/%s.script" % name
        self.log = "/tmp/%s.log" % name
        with open(self.script, "w") as file:
            file.write("\n".join(steps) + "\n")
        self.process = subprocess.Popen([os.path.join(SHARE, "rs500-gadget"), "--log", self.log, "--hold", str(hold),
                                         self.script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def unplugged(self, limit):
        """True once the gadget has ended (unplugged at its script's end) within limit seconds."""
        try:
            self.process.wait(limit * SLOW)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def trouble(self):
        text = self.process.stdout.read() if self.process.poll() is not None else ""
        return text.strip()


# struct usbdevfs_disconnect_claim { unsigned int interface, flags; char driver[256]; } and
# _IOR('U', 27, it): usbfs detaches the interface's kernel driver (usbhid) and claims it for this
# file, as a program that uses the station through libusb does.
USBDEVFS_DISCONNECT_CLAIM = (2 << 30) | (264 << 16) | (ord("U") << 8) | 27


def hold_station(limit):
    """Claims interface 0 of the station at /dev/rs500 for an open file, which is returned
    (closing it frees the station), or None. While thermel polls it holds the interface itself
    (EBUSY): tried again until limit seconds have passed."""
    deadline = time.monotonic() + limit * SLOW
    fd = os.open("/dev/rs500", os.O_RDWR | os.O_CLOEXEC)
    while True:
        try:
            fcntl.ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, struct.pack("II256s", 0, 0, b""))
            return fd
        except OSError as fault:
            if fault.errno != errno.EBUSY or time.monotonic() >= deadline:
                os.close(fd)
                return None
        time.sleep(0.05)


def sent(api, text):
    return [m for m in api.sent if text in m.get("text", "")]


def configure():
    """thermel.ini as a user writes it (the file the package made, its mode kept), and the Bot
    API's address in drop-ins for every unit that sends."""
    with open(CONFIG, "w") as file:
        file.write("""[BOT]
token = 123456:systemtest
chat_id = %d
[SERVER]
pollcycle = 2
emoji = 0
[RS500]
vendor_id = 0x0483
product_id = 0x5750
[EXPORT]
textfile = /run/thermel/thermel.prom
[MQTT]
host = 127.0.0.1
prefix = thermel/test
[0]
name = Wohnzimmer
tu1 = 25.0
td1 = 18.0
""" % CHAT)
    for unit in ["thermel", "thermel-stop-notice", "thermel-bot", "thermel-report", "thermel-heartbeat"]:
        folder = "/etc/systemd/system/%s.service.d" % unit
        os.makedirs(folder, exist_ok=True)
        with open(folder + "/systemtest-api.conf", "w") as file:
            file.write("[Service]\nEnvironment=CHATPUSH_API=http://127.0.0.1:%d\n" % API_PORT)
    sh("systemctl", "daemon-reload")


def history_csv():
    """The history's last hour as thermel-chart's CSV, read as the thermel user reads it."""
    return out("setpriv", "--reuid=thermel", "--regid=thermel", "--clear-groups",
               "/usr/lib/thermel/thermel-chart", "--csv", "--period", "24h")


def readings_in(csv):
    """The CSV's rows that hold a reading: the history keeps a minute's average of the polls."""
    return [row for row in csv.splitlines() if re.search(r",\s*[0-9]+\.[0-9]", row)]


def phase_install(api):
    @check("install with apt asks nothing (stdin closed, no frontend set)", 300)
    def _():
        env = {k: v for k, v in os.environ.items() if k != "DEBIAN_FRONTEND"}
        status, text = sh("apt-get", "install", "-y", os.path.join(SHARE, "thermel.deb"), timeout=280, env=env)
        with open("/tmp/install.log", "w") as file:
            file.write(text)
        if status != 0:
            return "apt-get install: status %d: %s" % (status, text[-600:])
        # A question shows as a conffile prompt, apt's own, or debconf falling back for want of a terminal.
        asked = [row for row in text.splitlines() if re.search(r"Configuration file '|\[Y/n\]|falling back to frontend", row)]
        return "asked: %s" % asked if asked else None

    @check("the user thermel: a system user without login or home")
    def _():
        entry = out("getent", "passwd", "thermel").split(":")
        if len(entry) < 7:
            return "no user thermel"
        if int(entry[2]) >= 1000 or entry[5] != "/nonexistent" or entry[6] != "/usr/sbin/nologin":
            return "passwd entry %s" % ":".join(entry)
        return None

    @check("the modes: thermel.ini root:thermel 0640, the programs root's 0755")
    def _():
        got = out("stat", "-c", "%U:%G %a", CONFIG)
        if got != "root:thermel 640":
            return "%s is %s" % (CONFIG, got)
        bad = [row for row in out("sh", "-c", "stat -c '%n %U:%G %a' /usr/lib/thermel/thermel*").splitlines()
               if not row.endswith(" root:root 755") and ".ini" not in row]
        return "%s" % bad if bad else None

    @check("the units enabled as the package says, none started without the station")
    def _():
        # The history starts with thermel's service (Wants= there), not at boot.
        expected = {"thermel.service": "enabled", "thermel-history.service": "disabled",
                    "thermel-bot.service": "disabled", "thermel-mqtt.service": "disabled",
                    "thermel-heartbeat.timer": "disabled", "thermel-report.timer": "disabled",
                    "thermel-stop-notice.service": "static", "thermel-heartbeat.service": "static",
                    "thermel-report.service": "static"}
        wrong = ["%s %s (not %s)" % (unit, out("systemctl", "is-enabled", unit), state)
                 for unit, state in expected.items() if out("systemctl", "is-enabled", unit) != state]
        running = [unit for unit in UNITS if active(unit)]
        problems = wrong + (["running: %s" % running] if running else [])
        return "; ".join(problems) if problems else None

    @check("systemd-analyze verify of the installed units is clean")
    def _():
        status, text = sh("systemd-analyze", "verify", *["/lib/systemd/system/" + unit for unit in UNITS])
        return "status %d: %s" % (status, text) if status != 0 or text.strip() else None

    configure()
    sh("systemctl", "enable", "--now", "thermel-bot.service")
    plugged_at = time.monotonic()
    station = Gadget("first", ["reply 200"] * 5 + ["reply 300"] * 8)

    @check("plugging the station starts thermel.service through the udev rule", 60)
    def _():
        if not wait_for(lambda: active("thermel.service"), 45):
            return "not active 45 s after the plug: %s; gadget: %s" % (prop("thermel.service", "ActiveState"),
                                                                       station.trouble())
        line("# thermel active %.1f s after the plug" % (time.monotonic() - plugged_at))
        return None if os.path.exists("/dev/rs500") else "no /dev/rs500"

    @check("the start-up message reaches the Bot API stand-in", 60)
    def _():
        return None if wait_for(lambda: sent(api, "gestartet"), 50) else "none in 50 s: %s" % api.sent

    @check("a threshold crossing of the station's script reaches it", 90)
    def _():
        return None if wait_for(lambda: sent(api, "30.0"), 80) else "none in 80 s: %s" % api.sent

    @check("the export appears in /run/thermel with the reading", 30)
    def _():
        def reading():
            try:
                with open("/run/thermel/thermel.prom") as file:
                    return re.search(r"\b30(\.0+)?\b", file.read())
            except OSError:
                return None
        return None if wait_for(reading, 20) else "no 30.0 in /run/thermel/thermel.prom"

    @check("the bot answers /status from the real export", 60)
    def _():
        api.add(fake_botapi.message(1, CHAT, "/status"))
        answer = wait_for(lambda: [m for m in api.sent if str(m.get("chat_id")) == str(CHAT) and
                                   "Wohnzimmer" in m.get("text", "") and "30" in m.get("text", "")], 45)
        return None if answer else "no answer with Wohnzimmer 30: %s; %s" % (api.sent, journal("thermel-bot")[-400:])

    # Enabled once thermel runs: started before /run/thermel exists, the bridge ends for good
    # (the boot without the station shows that).
    @check("the bridge publishes to the mosquitto in the guest", 60)
    def _():
        subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-t", "thermel/test/#", "-v", "-W", str(30 * SLOW),
                                       "-C", "5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sh("systemctl", "enable", "--now", "thermel-mqtt.service")
        text = subscriber.communicate(timeout=40 * SLOW)[0]
        return None if "thermel/test" in text else "nothing under thermel/test: %s; %s" % (
            text[-300:], journal("thermel-mqtt")[-400:])

    # The unit is bound to the station's device (BindsTo=): on the unplug systemd stops thermel
    # with SIGTERM within a second, before its next poll could end it with status 3 ("Station
    # nicht gefunden"), unless that poll falls into the second. The stop notice tells the
    # SIGTERM after the device went as "Station abgezogen". Status 3 with the station plugged
    # in is the absent phase's station that cannot be opened.
    @check("unplugging: systemd stops thermel within a second by SIGTERM (BindsTo=; status 3 if a poll came first)",
           120)
    def _():
        if not station.unplugged(90):
            return "the gadget did not end its script"
        gone = time.monotonic()
        if not wait_for(lambda: not active("thermel.service"), 30):
            return "thermel still active 30 s after the unplug"
        code, status = prop("thermel.service", "ExecMainCode"), prop("thermel.service", "ExecMainStatus")
        how = "code %s status %s result %s" % (code, status, prop("thermel.service", "Result"))
        line("# thermel ended %.1f s after the unplug: %s" % (time.monotonic() - gone, how))
        # ExecMainCode 1 is CLD_EXITED, 2 CLD_KILLED.
        return None if (code, status) in (("1", "3"), ("2", "15")) else "ended %s" % how

    @check("the stop notice says once that the station is gone: Station abgezogen (after status 3: nicht gefunden)",
           60)
    def _():
        if not wait_for(lambda: sent(api, "gestoppt"), 30):
            return "no stop notice in 30 s: %s" % [m.get("text") for m in api.sent]
        time.sleep(3)
        notices = [m.get("text") for m in sent(api, "gestoppt")]
        expected = "Station nicht gefunden" if prop("thermel.service", "ExecMainStatus") == "3" else "Station abgezogen"
        line("# stop notice: %s" % notices)
        return None if len(notices) == 1 and expected in notices[0] else "notices: %s (expected %s)" % (notices, expected)

    starts = len(sent(api, "gestartet"))
    replugged_at = time.monotonic()
    station = Gadget("second", ["reply 210"] * 6)

    @check("plugging again starts thermel again (its starts a minute apart)", 120)
    def _():
        if not wait_for(lambda: len(sent(api, "gestartet")) > starts, 100):
            return "no second start-up message in 100 s; thermel %s" % prop("thermel.service", "ActiveState")
        line("# second start-up message %.1f s after the plug" % (time.monotonic() - replugged_at))
        return None

    @check("unplugging again: the stop notice is not repeated", 120)
    def _():
        if not station.unplugged(90):
            return "the gadget did not end its script"
        if not wait_for(lambda: not active("thermel.service"), 30):
            return "thermel still active 30 s after the unplug"
        time.sleep(5)
        notices = [m.get("text") for m in sent(api, "gestoppt")]
        return None if len(notices) == 1 else "notices: %s" % notices

    @check("thermel-history stores the readings", 120)
    def _():
        if not active("thermel-history.service"):
            return "thermel-history is %s: %s" % (prop("thermel-history.service", "ActiveState"),
                                                   journal("thermel-history")[-400:])
        # A row is complete once its step has passed.
        found = wait_for(lambda: readings_in(history_csv()), 100, 5)
        return None if found else "no reading in the history: %s; %s" % (history_csv()[-200:],
                                                                          journal("thermel-history")[-600:])

    save_state({"offset": open("/var/lib/thermel/bot-offset").read() if os.path.exists("/var/lib/thermel/bot-offset")
                else None,
                "state_files": sorted(os.listdir("/var/lib/thermel")),
                "history": readings_in(history_csv()),
                "answers": len([m for m in api.sent if "Wohnzimmer" in m.get("text", "")])})


def phase_absent(api):
    before = load_state()

    @check("boot without the station: the system comes up", 150)
    def _():
        # This check's own unit is a job of the boot, and the targets wait for it: the boot is
        # through when no other job runs.
        def through():
            jobs = out("systemctl", "list-jobs", "--no-legend").splitlines()
            return all("thermel-systemtest" in job or job.split()[-1] == "waiting" for job in jobs)
        return None if wait_for(through, 140, 1) else "jobs left: %s" % out("systemctl", "list-jobs", "--no-legend")

    @check("the companions come up and wait, none ends for good (bot, bridge; the history waits for thermel)", 60)
    def _():
        time.sleep(10)
        problems = []
        for unit in ["thermel-history.service", "thermel-bot.service", "thermel-mqtt.service"]:
            state = prop(unit, "ActiveState")
            if state == "failed" or (state != "active" and unit != "thermel-history.service"):
                problems.append("%s %s (%s, status %s): %s" % (unit, state, prop(unit, "Result"),
                                                                prop(unit, "ExecMainStatus"), journal(unit)[-200:]))
        if active("thermel.service"):
            problems.append("thermel runs without the station")
        return "; ".join(problems) if problems else None

    # As at a boot where the bridge comes before the history and thermel: no /run/thermel yet.
    @check("the bridge started before /run/thermel exists waits for it, does not end for good", 60)
    def _():
        sh("systemctl", "stop", "thermel-mqtt.service", "thermel-history.service")
        sh("rm", "-rf", "/run/thermel")
        sh("systemctl", "reset-failed", "thermel-mqtt.service")
        sh("systemctl", "start", "thermel-mqtt.service")
        time.sleep(5)
        state = "%s %s (status %s)" % (prop("thermel-mqtt.service", "ActiveState"), prop("thermel-mqtt.service", "SubState"),
                                        prop("thermel-mqtt.service", "ExecMainStatus"))
        sh("systemctl", "start", "thermel-history.service")
        failed = prop("thermel-mqtt.service", "ActiveState") == "failed" or not wait_for(
            lambda: active("thermel-mqtt.service"), 10)
        # The checks below see the bridge started as it is meant to be.
        sh("systemctl", "reset-failed", "thermel-mqtt.service")
        sh("systemctl", "restart", "thermel-mqtt.service")
        return "thermel-mqtt %s: %s" % (state, journal("thermel-mqtt")[-300:]) if failed else None

    @check("the reboot kept the history, the bot's offset and the state files", 60)
    def _():
        problems = []
        kept = set(readings_in(history_csv()))
        if not before.get("history") or not set(before["history"]) <= kept:
            problems.append("the history lost the first boot's readings: %s, now %s" % (before.get("history"), kept))
        offset = open("/var/lib/thermel/bot-offset").read() if os.path.exists("/var/lib/thermel/bot-offset") else None
        if offset != before.get("offset"):
            problems.append("bot offset %r, before %r" % (offset, before.get("offset")))
        lost = set(before.get("state_files", [])) - set(os.listdir("/var/lib/thermel"))
        if lost:
            problems.append("lost %s" % sorted(lost))
        # The update answered before the reboot is offered again and must not be answered twice.
        api.add(fake_botapi.message(1, CHAT, "/status"))
        time.sleep(6)
        if [m for m in api.sent if "Wohnzimmer" in m.get("text", "")]:
            problems.append("the bot answered an update of before the reboot again")
        return "; ".join(problems) if problems else None

    station = Gadget("third", ["reply 220"] * 200)

    @check("then plugging starts thermel and each companion picks it up", 150)
    def _():
        if not wait_for(lambda: sent(api, "gestartet"), 90):
            return "no start-up message in 90 s"
        problems = []
        if not wait_for(lambda: os.path.exists("/run/thermel/thermel.prom") and re.search(
                r"\b22(\.0+)?\b", open("/run/thermel/thermel.prom").read()), 20):
            problems.append("no 22.0 in the export")
        status, text = sh("mosquitto_sub", "-h", "127.0.0.1", "-t", "thermel/test/#", "-v", "-W", str(20 * SLOW), "-C", "30",
                          timeout=30)
        if not re.search(r"\b22(\.0+)?\b", text):
            problems.append("the bridge published no 22.0: %s" % text[-200:])
        api.add(fake_botapi.message(2, CHAT, "/status"))
        if not wait_for(lambda: [m for m in api.sent if "Wohnzimmer" in m.get("text", "") and "22" in m["text"]], 40):
            problems.append("the bot did not answer /status with 22.0")
        return "; ".join(problems) if problems else None

    # Plugged in but not to be opened: another program holds the station's interface. thermel's
    # next poll cannot open it and ends with status 3; the restart a minute later finds it free.
    # The run before has lasted the ten minutes that end an outage (its start set back by as
    # much): the install phase's unplug is over, and this end is one to tell.
    @check("a station plugged in that another program holds: status 3, the stop notice says "
           "'Station nicht gefunden' once; the restart a minute later, no second notice", 240)
    def _():
        before = len(sent(api, "gestoppt"))
        long_ago = time.time() - 11 * 60
        os.utime("/var/lib/thermel/started", (long_ago, long_ago))
        holder = hold_station(30)
        if holder is None:
            return "the station's interface could not be claimed in 30 s"
        try:
            ended = wait_for(lambda: prop("thermel.service", "ExecMainCode") == "1" and
                             prop("thermel.service", "ExecMainStatus") == "3", 30)
            problems = [] if ended else ["thermel did not end with status 3 (code %s status %s, %s)" % (
                prop("thermel.service", "ExecMainCode"), prop("thermel.service", "ExecMainStatus"),
                prop("thermel.service", "ActiveState"))]
            if not os.path.exists("/dev/rs500"):
                problems.append("/dev/rs500 went")
            if "could not claim it" not in journal("thermel"):
                problems.append("the journal does not say why: %s" % journal("thermel")[-300:])
            wait_for(lambda: len(sent(api, "gestoppt")) > before, 30)
            time.sleep(3)
        finally:
            os.close(holder)
        starts = len(sent(api, "gestartet"))
        notices = [m.get("text") for m in sent(api, "gestoppt")][before:]
        line("# stop notice: %s" % notices)
        if len(notices) != 1 or "Station nicht gefunden" not in notices[0]:
            problems.append("stop notices %s" % notices)
        restarted = time.monotonic()
        if not wait_for(lambda: len(sent(api, "gestartet")) > starts, 100):
            problems.append("no start-up message in 100 s after the station was free (thermel %s)" %
                            prop("thermel.service", "ActiveState"))
        else:
            line("# started again %.1f s after the station was free" % (time.monotonic() - restarted))
        time.sleep(5)
        if len(sent(api, "gestoppt")) != before + 1:
            problems.append("stop notices after the restart: %s" % [m.get("text") for m in sent(api, "gestoppt")])
        return "; ".join(problems) if problems else None

    @check("systemd-analyze security of the loaded units", 120)
    def _():
        scores = {}
        for unit in ["thermel.service", "thermel-history.service", "thermel-bot.service", "thermel-mqtt.service"]:
            text = out("systemd-analyze", "security", unit, timeout=100)
            found = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\S+)", text)
            scores[unit] = found.group(1) + " " + found.group(2) if found else "?"
        line("# exposure: %s" % ", ".join("%s %s" % item for item in scores.items()))
        loose = {unit: score for unit, score in scores.items() if score == "?" or float(score.split()[0]) > 5.0}
        return "above 5.0 (MEDIUM): %s" % loose if loose else None

    @check("a companion cannot write outside its folders", 60)
    def _():
        pid = prop("thermel-history.service", "MainPID")
        if pid in ("", "0"):
            return "thermel-history does not run"
        problems = []
        for path, allowed in [("/var/lib/thermel/systemtest", True), ("/etc/thermel/systemtest", False),
                              ("/usr/lib/thermel/systemtest", False), ("/var/log/systemtest", False), ("/run/systemtest", False),
                              ("/root/systemtest", False), ("/home/systemtest", False)]:
            status, text = sh("nsenter", "--target", pid, "--mount", "--", "setpriv", "--reuid=thermel",
                              "--regid=thermel", "--clear-groups", "sh", "-c", "echo x > %s && rm %s" % (path, path))
            if (status == 0) != allowed:
                problems.append("%s %s" % (path, "written" if status == 0 else "not writable: " + text.strip()))
        return "; ".join(problems) if problems else None

    # The hard power-off: the host kills qemu. What the history may lose is the time since its
    # last quarter-hour write.
    state = load_state()
    state["killed_at"] = time.time()
    state["last_sync"] = os.stat("/var/lib/thermel/history.rrd").st_mtime if os.path.exists(
        "/var/lib/thermel/history.rrd") else None
    save_state(state)
    return "kill"


def phase_after(api):
    state = load_state()

    @check("after the hard power-off the history is valid and lost at most a quarter hour", 120)
    def _():
        # Without the station nothing starts the history at boot: thermel's service would.
        sh("systemctl", "start", "thermel-history.service")
        if not wait_for(lambda: active("thermel-history.service"), 60):
            return "thermel-history %s" % prop("thermel-history.service", "ActiveState")
        text = journal("thermel-history")
        if "no usable history" in text:
            return "history moved aside: %s" % text[-300:]
        kept = set(readings_in(history_csv()))
        if not state.get("history") or not set(state["history"]) <= kept:
            return "the first boot's readings are gone: %s, now %s" % (state.get("history"), kept)
        stored = os.stat("/var/lib/thermel/history.rrd").st_mtime
        if state.get("killed_at") and state["killed_at"] - stored > 15 * 60 + 60:
            return "the stored history is %.0f s older than the power-off" % (state["killed_at"] - stored)
        return None

    station = Gadget("fourth", ["reply 230"] * 200)

    @check("upgrade while thermel runs: restarted, asks nothing, keeps the configuration", 300)
    def _():
        if not wait_for(lambda: active("thermel.service") and prop("thermel.service", "MainPID") not in ("", "0"), 90):
            return "thermel did not start for the upgrade"
        pid = prop("thermel.service", "MainPID")
        config = open(CONFIG).read()
        mode = out("stat", "-c", "%U:%G %a", CONFIG)
        began = time.monotonic()
        status, text = sh("apt-get", "install", "-y", os.path.join(SHARE, "thermel-upgrade.deb"), timeout=250)
        line("# the upgrade took %.1f s" % (time.monotonic() - began))
        problems = []
        if status != 0:
            problems.append("apt-get: status %d: %s" % (status, text[-400:]))
        if re.search(r"Configuration file '|\[Y/n\]|falling back to frontend", text):
            problems.append("it asked")
        if not wait_for(lambda: active("thermel.service") and prop("thermel.service", "MainPID") not in ("", "0", pid),
                        90):
            problems.append("thermel not restarted (pid %s, now %s %s)" % (pid, prop("thermel.service", "MainPID"),
                                                                           prop("thermel.service", "ActiveState")))
        if open(CONFIG).read() != config or out("stat", "-c", "%U:%G %a", CONFIG) != mode:
            problems.append("thermel.ini changed")
        return "; ".join(problems) if problems else None

    station.stop()

    @check("remove leaves no unit running", 180)
    def _():
        status, text = sh("apt-get", "remove", "-y", "thermel", timeout=170)
        if status != 0:
            return "apt-get remove: status %d: %s" % (status, text[-400:])
        running = out("systemctl", "list-units", "--no-legend", "--state=active", "thermel*")
        return "still running: %s" % running if running else None

    @check("purge leaves no file behind", 180)
    def _():
        status, text = sh("apt-get", "purge", "-y", "thermel", timeout=170)
        if status != 0:
            return "apt-get purge: status %d: %s" % (status, text[-400:])
        left = [path for path in ["/etc/thermel", "/var/lib/thermel", "/usr/lib/thermel", "/lib/udev/rules.d/70-thermel-rs500.rules",
                                  "/lib/systemd/system/thermel.service", "/etc/systemd/system/multi-user.target.wants/thermel-history.service",
                                  "/etc/systemd/system/dev-rs500.device.wants/thermel.service"] if os.path.lexists(path)]
        running = out("systemctl", "list-units", "--no-legend", "--state=active", "thermel*")
        return "left: %s %s" % (left, running) if left or running else None


def main():
    global log
    phase, path = sys.argv[1], sys.argv[2]
    log = open(path, "w")
    with open("/proc/uptime") as file:
        line("# the checks began %.1f s after the kernel's start" % float(file.read().split()[0]))
    api = fake_botapi.FakeBotApi(hold=1)
    try:
        then = {"install": phase_install, "absent": phase_absent, "after": phase_after}[phase](api)
    finally:
        line("# %s: %d passed, %d failed" % (phase, results["passed"], results["failed"]))
        line("# done")
    if then == "kill":
        # Everything said: the host may kill qemu now, with thermel and its companions running.
        os.sync()
        with open(os.path.join(SHARE, "out", phase + ".ready"), "w") as file:
            file.write("kill\n")
        time.sleep(600)
    api.close()


if __name__ == "__main__":
    main()
