"""The readings export end to end: the metrics file thermel writes beside the emulated station,
read by Debian's node exporter and Prometheus on 127.0.0.1, the shipped alerting rules, and the
heartbeat to a push monitor."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
from harness import (ARGV_RECORDER, BOT, BUILD, RECORDING_SCRIPT, Background, environment, reply, run_thermel,
                     stop_process)

SOURCE = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
HEARTBEAT = os.path.join(BUILD, "thermel-heartbeat")
NODE_EXPORTER = shutil.which("prometheus-node-exporter")
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
PROM = "metrics/thermel.prom"
THRESHOLDS = "metrics/thermel-thresholds.prom"  # written once, beside it
NAME = 'Say "hi" \\ back'  # written in single quotes in thermel.ini
CONFIG = BOT + textwrap.dedent("""\
    [SERVER]
    emoji = 0
    [EXPORT]
    textfile = %s
    [0]
    name = Kitchen
    tu1 = 25.0|fan on
    status = on
    td1 = 20.0
    [3]
    name = '%s'
    tu9 = -5.5
    [5]
    tu1 = 1.0
    """)


def samples(text):
    """The exposition text's samples: {series: value as written}."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = value
    return found


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode("utf-8")


def wait_until(probe, timeout, what):
    """harness.wait_until for servers that come up: refused connections count as not yet."""
    return harness.wait_until(probe, timeout, what, every=0.2, ignoring=(OSError,))


class Server:
    """A server of the field's started on 127.0.0.1 for one test and stopped by it."""

    def __init__(self, command, url):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: fetch(url), 30, command[0])
        except AssertionError:
            self.stop()
            raise

    def stop(self):
        stop_process(self.process)
        self.log.close()


class File(unittest.TestCase):
    STEPS = reply(249, 0, 0, 100) + "readfail\nsilent\n" + "writefail " + reply(256, 0, 0, 100)

    def test_metrics_after_polls_of_every_outcome(self):
        begun = time.time()
        run = run_thermel(CONFIG % (PROM, NAME), self.STEPS, collect=(PROM, THRESHOLDS),
                          prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
        self.assertEqual(run.status, 3)
        self.assertEqual([f for f in run.files if f.startswith("metrics")], ["metrics", THRESHOLDS, PROM])
        text, mode = run.collected[PROM]
        self.assertEqual(mode, 0o644)
        found = samples(text)
        times = ("thermel_start_time_seconds", "thermel_last_poll_start_timestamp_seconds",
                 "thermel_last_poll_timestamp_seconds",
                 "thermel_last_reading_timestamp_seconds",
                 'thermel_reading_timestamp_seconds{sensor="0",name="Kitchen"}',
                 'thermel_reading_timestamp_seconds{sensor="3",name="Say \\"hi\\" \\\\ back"}',
                 'thermel_last_crossing_timestamp_seconds{sensor="0",name="Kitchen",key="tu1",direction="rise"}')
        # The last poll, which found the station gone, ends no earlier than it began.
        self.assertLessEqual(int(found["thermel_last_poll_start_timestamp_seconds"]),
                             int(found["thermel_last_poll_timestamp_seconds"]))
        for series in times:
            self.assertLessEqual(begun - 1, int(found.pop(series)), series)
            self.assertLessEqual(int(found.get(series, 0)), time.time() + 1, series)
        say = 'sensor="3",name="Say \\"hi\\" \\\\ back"'
        self.assertEqual(found, {
            'thermel_build_info{version="1.3"}': "1",
            "thermel_poll_cycle_seconds": "60",
            'thermel_temperature_celsius{sensor="0",name="Kitchen",simulated="false"}': "25.6",
            'thermel_temperature_celsius{%s,simulated="false"}' % say: "10.0",
            'thermel_reference_temperature_celsius{sensor="0",name="Kitchen"}': "25.6",
            'thermel_reference_temperature_celsius{%s}' % say: "10.0",
            # The last crossing of each sensor since start: Kitchen's rise through tu1's 25.0.
            'thermel_last_crossing_celsius{sensor="0",name="Kitchen",key="tu1",direction="rise"}': "25.6",
            # Five polls: four answered or not, and the one that found the station gone.
            "thermel_polls_total": "5", "thermel_replies_total": "2", "thermel_short_replies_total": "0",
            "thermel_no_replies_total": "1", "thermel_read_failures_total": "1",
            "thermel_write_failures_total": "1", "thermel_notifications_total": "2",
            "thermel_notification_failures_total": "0", "thermel_programs_started_total": "0",
            # "fan on": there is no fan.
            "thermel_programs_not_found_total": "1", "thermel_program_failures_total": "0",
            'thermel_last_crossing_celsius{sensor="0",name="Kitchen",key="tu1",direction="rise"}': "25.6"})
        # The rise and fall entries in file order; "status" holds "tu" but is none, nor is the
        # entry of sensor 5, which has no name.
        text, mode = run.collected[THRESHOLDS]
        self.assertEqual(mode, 0o644)
        self.assertEqual(text, textwrap.dedent("""\
            # HELP thermel_threshold_celsius A rise or fall entry of a watched sensor: its threshold in degrees Celsius.
            # TYPE thermel_threshold_celsius gauge
            thermel_threshold_celsius{sensor="0",name="Kitchen",key="tu1",direction="rise"} 25.0
            thermel_threshold_celsius{sensor="0",name="Kitchen",key="td1",direction="fall"} 20.0
            thermel_threshold_celsius{%s,key="tu9",direction="rise"} -5.5
            """) % say)

    @unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus) is not installed")
    def test_promtool_finds_nothing_to_report(self):
        run = run_thermel(CONFIG % (PROM, NAME), self.STEPS, collect=(PROM, THRESHOLDS),
                          prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
        for name in (PROM, THRESHOLDS):
            with self.subTest(name):
                done = subprocess.run([PROMTOOL, "check", "metrics"], input=run.collected[name][0].encode(),
                                      capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))

    def test_missing_programs_are_counted_apart_from_failing_ones(self):
        # Eight sensors cross at once: a program that runs, one that is not there (a remark
        # meant as a message), a folder on the way that is a file, a message-only remark, and
        # programs that are there but fail to start: not executable, an interpreter that is not
        # there, a folder.
        remarks = ("fan on", "Fridge too warm", "fan/on", "!Fridge too warm", "plain", "script", "folder", "fan off")
        config = BOT + "[EXPORT]\ntextfile = %s\n" % PROM + "".join(
            "[%d]\nname = S%d\ntu1 = 25.0|%s\n" % (i, i, remark) for i, remark in enumerate(remarks))
        files = {"fan": ARGV_RECORDER, "plain": None, "script": "#!/nowhere/sh\n"}

        def prepare(prog):
            os.mkdir(os.path.join(os.path.dirname(prog), "metrics"))
            os.mkdir(os.path.join(prog, "folder"))
        run = run_thermel(config, reply(*[249] * 8) + reply(*[256] * 8), files=files, collect=(PROM,),
                          prepare=prepare, watch_children=True)
        found = samples(run.collected[PROM][0])
        self.assertEqual({name: found[name] for name in ("thermel_programs_started_total",
                                                          "thermel_programs_not_found_total",
                                                          "thermel_program_failures_total")},
                         {"thermel_programs_started_total": "2", "thermel_programs_not_found_total": "2",
                          "thermel_program_failures_total": "3"})
        # The child's message is the same whatever kept the program from running.
        self.assertEqual(sorted(run.stderr.splitlines()),
                         sorted("ERROR: program %s/prog/%s not found!" % (run.folder, name)
                                for name in ("Fridge", "fan/on", "plain", "script", "folder")))
        self.assertEqual(len(run.actions()), 2)

    def test_simulated_reading_is_marked(self):
        config = CONFIG % (PROM, NAME) + "[DEBUG]\nsensor = 0\ntemp_diff = 1.0\ntemp_min = 20.0\ntemp_max = 30.0\n"
        run = run_thermel(config, reply(249) * 2, collect=(PROM,),
                          prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
        found = samples(run.collected[PROM][0])
        self.assertEqual(found['thermel_temperature_celsius{sensor="0",name="Kitchen",simulated="true"}'], "21.0")
        self.assertNotIn('thermel_temperature_celsius{sensor="0",name="Kitchen",simulated="false"}', found)

    def test_file_that_cannot_be_written_is_said_once_and_its_return_once(self):
        # No folder for the files until the Kitchen's message, whose script makes it: the
        # thresholds' file fails at start, the export at the first poll; both are written after
        # the message.
        script = RECORDING_SCRIPT + 'case "$3" in *Kitchen*) mkdir metrics ;; esac\n'
        run = run_thermel(CONFIG % (PROM, NAME), reply(249) * 3 + reply(256) * 3, script=script,
                          files={"fan": ARGV_RECORDER}, collect=(PROM, THRESHOLDS))
        # Sensor 3's tu9 below 0.0 °C is said at start, before the export.
        warning, rest = run.stderr.split("\n", 1)
        self.assertIn(" 3:tu9 = -5.5 can never fire", warning)
        self.assertEqual(rest, "cannot write {1}: No such file or directory\n"
                               "cannot write {0}: No such file or directory\n"
                               "{1} written again\n{0} written again\n".format(PROM, THRESHOLDS))
        self.assertEqual(samples(run.collected[PROM][0])["thermel_polls_total"], "7")
        self.assertEqual(len(samples(run.collected[THRESHOLDS][0])), 3)

    def test_failed_rename_leaves_no_temporary_file(self):
        # A folder where a file should be: its temporary file is written, the rename fails, at
        # every poll (the thresholds' file is tried again until it is written), said once.
        for folder in (PROM, THRESHOLDS):
            with self.subTest(folder):
                run = run_thermel(CONFIG % (PROM, NAME), reply(249) * 2,
                                  prepare=lambda prog: os.makedirs(os.path.join(os.path.dirname(prog), folder)))
                self.assertEqual(run.stderr.split("\n", 1)[1], "cannot write %s: Is a directory\n" % folder)
                self.assertEqual([f for f in run.files if f.startswith("metrics")], ["metrics", THRESHOLDS, PROM])

    def test_files_readable_by_the_node_exporter_whatever_the_umask(self):
        # The service runs with UMask=0077; the node exporter runs as another user.
        old = os.umask(0o077)
        try:
            run = run_thermel(CONFIG % (PROM, NAME), reply(249), collect=(PROM, THRESHOLDS),
                              prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
        finally:
            os.umask(old)
        self.assertEqual({name: mode for name, (text, mode) in run.collected.items()},
                         {PROM: 0o644, THRESHOLDS: 0o644})

    def test_failing_notification_script_is_counted(self):
        # The start message goes through, the Kitchen's fail: one status 1, one killed by a signal.
        script = RECORDING_SCRIPT + 'case "$3" in *Kitchen*25.6*) exit 1 ;; *Kitchen*) kill -KILL $$ ;; esac\n'
        run = run_thermel(CONFIG % (PROM, NAME), reply(249) + reply(256) + reply(190), script=script,
                          files={"fan": ARGV_RECORDER}, collect=(PROM,),
                          prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
        self.assertEqual(len(run.notifications()), 3)
        found = samples(run.collected[PROM][0])
        self.assertEqual((found["thermel_notifications_total"], found["thermel_notification_failures_total"]),
                         ("3", "2"))

    def test_export_path_without_prom(self):
        run = run_thermel(CONFIG % ("metrics/thermel.txt", NAME), reply(249), collect=("metrics/thermel.txt-thresholds.prom",),
                          prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
        self.assertEqual([f for f in run.files if f.startswith("metrics")],
                         ["metrics", "metrics/thermel.txt", "metrics/thermel.txt-thresholds.prom"])
        self.assertEqual(len(samples(run.collected["metrics/thermel.txt-thresholds.prom"][0])), 3)

    def test_each_poll_replaces_the_file_whole(self):
        # A reader that has the file open keeps what it opened, whole, while the next poll puts
        # a new file in its place: never one written over in place, which it could see half of.
        config = (CONFIG % (PROM, NAME)).replace("[SERVER]", "[SERVER]\npollcycle = 1")
        server = Background(config, reply(249) * 8, time_scale=0.2)
        try:
            os.mkdir(os.path.join(server.prog.root, "metrics"))
            path = os.path.join(server.prog.root, PROM)
            held = wait_until(lambda: os.path.exists(path) and open(path, "rb"), 20, "the export")
            try:
                first = held.read()
                polls = samples(first.decode())["thermel_polls_total"]
                wait_until(lambda: samples(read_text(path))["thermel_polls_total"] != polls, 20, "the next export")
                self.assertNotEqual(os.fstat(held.fileno()).st_ino, os.stat(path).st_ino)
                held.seek(0)
                self.assertEqual(held.read(), first)
            finally:
                held.close()
            self.assertEqual(server.finish()[0], 3)
        finally:
            server.cleanup()

    def test_no_export_writes_nothing(self):
        run = run_thermel(BOT + "[0]\nname = Kitchen\n", reply(249) * 2)
        self.assertEqual(run.files, ["events", "prog", "prog/chatpush-send.sh", "prog/thermel",
                                     "prog/thermel.ini", "steps"])


# A fridge with a safe range of 2.0 to 7.5 °C, a cellar with an upper limit only, a sensor
# without a range and an unnamed one with a range (not watched).
RANGES = BOT + textwrap.dedent("""\
    [EXPORT]
    textfile = %s
    [ALARM]
    reminder = 30min
    quiet = 22:00-07:00
    [0]
    name = Fridge
    alarm_high = 7.5
    alarm_low = 2.0
    tu1 = 8.0
    [1]
    name = Cellar
    alarm_high = 15
    [2]
    name = Attic
    [3]
    alarm_high = 30.0
    """) % PROM
FRIDGE = 'sensor="0",name="Fridge"'
CELLAR = 'sensor="1",name="Cellar"'


def mkdir_metrics(prog):
    os.mkdir(os.path.join(os.path.dirname(prog), "metrics"))


class Ranges(unittest.TestCase):
    def test_limits_and_state_beside_the_readings(self):
        run = run_thermel(RANGES, reply(131, 120, 300, 500), collect=(PROM, THRESHOLDS), prepare=mkdir_metrics)
        self.assertEqual(run.status, 3)
        text = run.collected[PROM][0]
        # The families as the other samples have them: HELP and TYPE, then a sample a sensor.
        self.assertIn(textwrap.dedent("""\
            # HELP thermel_alarm_high_celsius The upper limit of a watched sensor's safe range (alarm_high) in degrees Celsius.
            # TYPE thermel_alarm_high_celsius gauge
            thermel_alarm_high_celsius{%s} 7.5
            thermel_alarm_high_celsius{%s} 15.0
            # HELP thermel_alarm_low_celsius The lower limit of a watched sensor's safe range (alarm_low) in degrees Celsius.
            # TYPE thermel_alarm_low_celsius gauge
            thermel_alarm_low_celsius{%s} 2.0
            """) % (FRIDGE, CELLAR, FRIDGE), text)
        self.assertIn(textwrap.dedent("""\
            # HELP thermel_out_of_range 1 while the last reading of a watched sensor lies outside its safe range, 0 while inside; judged at each reading, an alarm ending only 0.2 degrees inside a limit.
            # TYPE thermel_out_of_range gauge
            thermel_out_of_range{%s} 1
            thermel_out_of_range{%s} 0
            """) % (FRIDGE, CELLAR), text)
        # None for the sensor without a range, nor for the unnamed one; the thresholds' file
        # holds only the entries.
        self.assertEqual([series for series in samples(text) if "alarm" in series or "range" in series],
                         ["thermel_alarm_high_celsius{%s}" % FRIDGE, "thermel_alarm_high_celsius{%s}" % CELLAR,
                          "thermel_alarm_low_celsius{%s}" % FRIDGE, "thermel_out_of_range{%s}" % FRIDGE,
                          "thermel_out_of_range{%s}" % CELLAR])
        self.assertEqual(samples(run.collected[THRESHOLDS][0]),
                         {'thermel_threshold_celsius{%s,key="tu1",direction="rise"}' % FRIDGE: "8.0"})
        # thermel says nothing of the alarm settings: the same output as without them.
        plain = run_thermel(RANGES.replace("alarm_", "#alarm_").replace("[ALARM]", "#[ALARM]")
                            .replace("reminder", "#reminder").replace("quiet", "#quiet"),
                            reply(131, 120, 300, 500), prepare=mkdir_metrics)
        self.assertEqual((run.status, run.stdout, run.stderr), (plain.status, plain.stdout, plain.stderr))

    def test_state_after_the_readings_of_each_poll(self):
        # The fridge's readings poll by poll, and its state after the last; a reading equal to a
        # limit is inside, and an alarm ends only 0.2 °C inside it.
        for what, steps, state in (
                ("out of range at the first poll", reply(131), "1"),
                ("at the limit", reply(75), "0"),
                ("a tenth above", reply(76), "1"),
                ("back by a tenth: still out", reply(131) + reply(74), "1"),
                ("back by 0.2 °C: inside", reply(131) + reply(73), "0"),
                ("inside, then a tenth above the band", reply(73) + reply(74), "0"),
                ("below", reply(19), "1"),
                ("below, back by a tenth", reply(19) + reply(21), "1"),
                ("below, back by 0.2 °C", reply(19) + reply(22), "0"),
                ("from above to below at once", reply(131) + reply(10), "1")):
            with self.subTest(what):
                run = run_thermel(RANGES, steps, collect=(PROM,), prepare=mkdir_metrics)
                self.assertEqual(samples(run.collected[PROM][0]).get("thermel_out_of_range{%s}" % FRIDGE), state)

    def test_a_sensor_not_read_keeps_its_state(self):
        # Polls a real second and more apart (a reading's time is in seconds): a failed read, and
        # a short report that covers the fridge (1.0 °C) but not the cellar, leave the state of
        # the sensor they did not read as its last reading made it, as they leave that reading.
        config = RANGES.replace("[EXPORT]", "[SERVER]\npollcycle = 1\n[EXPORT]")
        for what, steps, states in (("out, then a failed read", reply(131, 200) + "readfail\n", ("1", "1")),
                                    ("inside, then a failed read", reply(50, 120) + "readfail\n", ("0", "0")),
                                    ("a short report", reply(50, 200) + "raw 7b 00 0a\n", ("1", "1"))):
            with self.subTest(what):
                run = run_thermel(config, steps, time_scale=1, collect=(PROM,), prepare=mkdir_metrics)
                found = samples(run.collected[PROM][0])
                self.assertEqual(tuple(found.get("thermel_out_of_range{%s}" % sensor) for sensor in (FRIDGE, CELLAR)),
                                 states)

    def test_no_state_before_the_first_reading(self):
        run = run_thermel(RANGES, "silent\n", collect=(PROM,), prepare=mkdir_metrics)
        text = run.collected[PROM][0]
        self.assertIn("# TYPE thermel_out_of_range gauge\n", text)
        self.assertNotIn("thermel_out_of_range{", text)
        self.assertIn("thermel_alarm_high_celsius{%s} 7.5\n" % FRIDGE, text)

    @unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus) is not installed")
    def test_promtool_finds_nothing_to_report(self):
        run = run_thermel(RANGES, reply(131, 120), collect=(PROM,), prepare=mkdir_metrics)
        done = subprocess.run([PROMTOOL, "check", "metrics"], input=run.collected[PROM][0].encode(),
                              capture_output=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))


@unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus) is not installed")
class Rules(unittest.TestCase):
    def test_rules_check_and_pass_their_tests(self):
        for command in (("check", "rules", os.path.join(SOURCE, "dist", "prometheus", "thermel.rules.yml")),
                        ("test", "rules", "thermel.rules.test.yml")):
            with self.subTest(command=command[:2]):
                done = subprocess.run([PROMTOOL, *command], cwd=os.path.join(SOURCE, "test", "prometheus"),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


    def test_programs_failing_alert_comes_from_failing_programs_only(self):
        # thermel's counters after a crossing whose remark names a program that is not there
        # (a message meant as such), and one whose program is there but not executable, as a
        # Pi's series that start at 0 and hold the value for half an hour, against the shipped
        # rule.
        for what, files, alerts in (("not there", {}, False), ("not executable", {"Warm": None}, True)):
            with self.subTest(what):
                run = run_thermel(BOT + "[EXPORT]\ntextfile = %s\n[0]\nname = Room\ntu1 = 25.0|Warm\n" % PROM,
                                  reply(249) + reply(256), files=files, collect=(PROM,),
                                  prepare=lambda prog: os.mkdir(os.path.join(os.path.dirname(prog), "metrics")))
                self.assertIn("not found!", run.stderr)
                found = samples(run.collected[PROM][0])
                series = "".join(textwrap.indent(textwrap.dedent("""\
                    - series: '%s{instance="pi",job="thermel"}'
                      values: '0 %sx30'
                    """) % (name, found[name]), "      ")
                    for name in ("thermel_program_failures_total", "thermel_programs_not_found_total"))
                expected = textwrap.indent(textwrap.dedent("""\

                    - exp_labels: {severity: warning, instance: pi, job: thermel}
                      exp_annotations:
                        summary: "thermel on pi could not start an action program in the last 30 minutes"
                        description: "journalctl -u thermel shows the program's path: it is not executable or its interpreter is missing, or no process could be made. Programs that are not there at all (remarks meant as messages: begin them with !) are counted in thermel_programs_not_found_total."
                    """), "          ") if alerts else " []\n"
                with tempfile.TemporaryDirectory(prefix="thermel-rules-") as folder:
                    test = os.path.join(folder, "test.yml")
                    with open(test, "w") as f:
                        f.write("rule_files:\n  - %s\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
                                "    input_series:\n%s    alert_rule_test:\n      - eval_time: 10m\n"
                                "        alertname: ThermelProgramsFailing\n        exp_alerts:%s"
                                % (os.path.abspath(os.path.join(SOURCE, "dist", "prometheus", "thermel.rules.yml")),
                                   series, expected))
                    done = subprocess.run([PROMTOOL, "test", "rules", test], capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_out_of_range_alert_on_thermels_export(self):
        # thermel's export with the fridge above its range and the cellar inside, every sample
        # of the rule's families as a Pi's series that holds it for ten minutes, against the
        # shipped rule: the fridge alerts with its reading and limits, the cellar does not.
        run = run_thermel(RANGES, reply(131, 120), collect=(PROM,), prepare=mkdir_metrics)
        families = ("thermel_temperature_celsius{", "thermel_out_of_range{", "thermel_alarm_high_celsius{",
                    "thermel_alarm_low_celsius{")
        found = {series: value for series, value in samples(run.collected[PROM][0]).items()
                 if series.startswith(families)}
        self.assertEqual(len(found), 8, found)  # three readings, two states, three limits
        series = "".join(textwrap.indent(textwrap.dedent("""\
            - series: '%s'
              values: '%sx10'
            """) % (name.replace("{", '{instance="pi",job="thermel",', 1), value), "      ")
            for name, value in found.items())
        with tempfile.TemporaryDirectory(prefix="thermel-rules-") as folder:
            test = os.path.join(folder, "test.yml")
            with open(test, "w", encoding="utf-8") as f:
                f.write("rule_files:\n  - %s\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
                        "    input_series:\n%s    alert_rule_test:\n"
                        "      - eval_time: 4m\n        alertname: ThermelOutOfRange\n        exp_alerts: []\n"
                        "      - eval_time: 6m\n        alertname: ThermelOutOfRange\n        exp_alerts:\n"
                        "          - exp_labels: {severity: critical, instance: pi, job: thermel, sensor: \"0\", "
                        "name: Fridge}\n"
                        "            exp_annotations:\n"
                        "              summary: \"Fridge on pi is outside its safe range\"\n"
                        "              description: \"Fridge reads 13.1 \u00b0C, outside its safe range from "
                        "2.0 \u00b0C up to 7.5 \u00b0C.\"\n"
                        % (os.path.abspath(os.path.join(SOURCE, "dist", "prometheus", "thermel.rules.yml")), series))
            done = subprocess.run([PROMTOOL, "test", "rules", test], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


@unittest.skipUnless(NODE_EXPORTER, "Debian's prometheus-node-exporter is not installed")
class NodeExporter(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="thermel-textfile-")
        self.port = free_port()
        self.exporter = Server([NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % self.port,
                                "--collector.disable-defaults", "--collector.textfile",
                                "--collector.textfile.directory=" + self.folder],
                               "http://127.0.0.1:%d/metrics" % self.port)

    def tearDown(self):
        self.exporter.stop()
        shutil.rmtree(self.folder)

    def test_latin1_name_and_key_keep_every_metric(self):
        # An editor on another system may save thermel.ini in Latin-1: "K\xfcche", "tu\xe4". The
        # node exporter refuses a whole file over one label that is not UTF-8.
        prom = os.path.join(self.folder, "thermel.prom")

        def latin1(prog):
            with open(os.path.join(prog, "thermel.ini"), "wb") as f:
                f.write(BOT.encode() + b"[SERVER]\nemoji = 0\n[EXPORT]\ntextfile = %s\n"
                        b"[0]\nname = K\xfcche\ntu\xe4 = 25.0\n" % prom.encode())
        run = run_thermel(None, reply(249) + reply(256), prepare=latin1, script="#!/bin/sh\nexit 0\n")
        self.assertEqual(run.status, 3, run.stderr)
        found = samples(fetch("http://127.0.0.1:%d/metrics" % self.port))
        self.assertEqual(found.get("node_textfile_scrape_error"), "0")
        name = 'name="K\ufffdche",sensor="0"'
        for series, value in (('thermel_temperature_celsius{%s,simulated="false"}' % name, "25.6"),
                              ('thermel_threshold_celsius{direction="rise",key="tu\ufffd",%s}' % name, "25"),
                              ("thermel_polls_total", "3"), ("thermel_notifications_total", "2")):
            with self.subTest(series=series):
                self.assertEqual(found.get(series), value, sorted(k for k in found if k.startswith("thermel_")))

    def test_scrape_shows_thermels_state(self):
        prom = os.path.join(self.folder, "thermel.prom")
        run = run_thermel(CONFIG % (prom, NAME), File.STEPS)
        self.assertEqual(run.status, 3)
        found = samples(fetch("http://127.0.0.1:%d/metrics" % self.port))
        self.assertEqual(found['node_textfile_scrape_error'], "0")
        say = 'name="Say \\"hi\\" \\\\ back",sensor="3"'  # the exporter sorts the labels
        for series, value in (('thermel_temperature_celsius{name="Kitchen",sensor="0",simulated="false"}', "25.6"),
                              ('thermel_temperature_celsius{%s,simulated="false"}' % say, "10"),
                              ('thermel_threshold_celsius{direction="rise",key="tu9",%s}' % say, "-5.5"),
                              ("thermel_read_failures_total", "1"), ("thermel_no_replies_total", "1"),
                              ("thermel_polls_total", "5")):
            with self.subTest(series=series):
                self.assertEqual(found.get(series), value, sorted(k for k in found if k.startswith("thermel_")))


@unittest.skipUnless(NODE_EXPORTER and PROMETHEUS, "Debian's prometheus and prometheus-node-exporter are not installed")
class WholePath(unittest.TestCase):
    def test_prometheus_sees_the_temperature_and_the_station_going(self):
        root = tempfile.mkdtemp(prefix="thermel-prometheus-")
        textfiles = os.path.join(root, "textfile")
        os.mkdir(textfiles)
        exporter_port, prometheus_port = free_port(), free_port()
        with open(os.path.join(root, "prometheus.yml"), "w") as f:
            f.write(textwrap.dedent("""\
                global:
                  scrape_interval: 1s
                  evaluation_interval: 1s
                rule_files:
                  - %s
                scrape_configs:
                  - job_name: thermel
                    static_configs:
                      - targets: ['127.0.0.1:%d']
                """) % (os.path.abspath(os.path.join(SOURCE, "dist", "prometheus", "thermel.rules.yml")), exporter_port))
        servers = []
        server = None
        try:
            servers.append(Server([NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % exporter_port,
                                   "--collector.disable-defaults", "--collector.textfile",
                                   "--collector.textfile.directory=" + textfiles],
                                  "http://127.0.0.1:%d/metrics" % exporter_port))
            servers.append(Server([PROMETHEUS, "--config.file=" + os.path.join(root, "prometheus.yml"),
                                   "--storage.tsdb.path=" + os.path.join(root, "data"),
                                   "--web.listen-address=127.0.0.1:%d" % prometheus_port],
                                  "http://127.0.0.1:%d/-/ready" % prometheus_port))
            api = "http://127.0.0.1:%d/api/v1/" % prometheus_port
            # A poll a second: a half-second pause after the read and as long a sleep. Then the
            # station is unplugged and thermel ends, its file left as it was.
            config = (CONFIG % (os.path.join(textfiles, "thermel.prom"), NAME)).replace("[SERVER]", "[SERVER]\npollcycle = 1")
            server = Background(config, reply(249, 0, 0, 100) * 3 + reply(256, 0, 0, 100) * 5, time_scale=0.5)

            def temperature():
                answer = json.loads(fetch(api + "query?" + urllib.parse.urlencode(
                    {"query": 'thermel_temperature_celsius{name="Kitchen"}'})))
                result = answer["data"]["result"]
                return result and result[0]["value"][1] == "25.6" and result[0]
            found = wait_until(temperature, 30, "Kitchen's 25.6 in Prometheus")
            self.assertEqual(found["metric"]["job"], "thermel")
            self.assertEqual(server.finish()[0], 3)

            def pending():
                alerts = json.loads(fetch(api + "alerts"))["data"]["alerts"]
                return [a for a in alerts if a["labels"]["alertname"] == "ThermelNoFreshReading"]
            alert = wait_until(pending, 30, "ThermelNoFreshReading pending")
            self.assertEqual(alert[0]["state"], "pending")
        finally:
            if server is not None:
                server.cleanup()
            for running in reversed(servers):
                running.stop()
            shutil.rmtree(root)


class Heartbeat(unittest.TestCase):
    """thermel-heartbeat against a stand-in for a push monitor on 127.0.0.1."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="thermel-heartbeat-")
        os.symlink(os.path.abspath(HEARTBEAT), os.path.join(self.root, "thermel-heartbeat"))
        self.pings = []
        self.status = 200
        self.redirect = False  # answers each ping with a redirect to itself
        test = self

        class Monitor(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                test.pings.append(self.path)
                if test.redirect:
                    self.send_response(302)
                    self.send_header("Location", self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(test.status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"OK")

            def log_message(self, *args):
                pass

        self.monitor = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Monitor)
        threading.Thread(target=self.monitor.serve_forever, args=(0.01,), daemon=True).start()
        self.url = "http://127.0.0.1:%d/ping/5f3e-secret" % self.monitor.server_address[1]

    def tearDown(self):
        self.monitor.shutdown()
        self.monitor.server_close()
        shutil.rmtree(self.root)

    def beat(self, export=None, url=None, textfile="thermel.prom", poll=None):
        """Runs the heartbeat with an export whose last reading is export seconds old (None:
        no export file) and whose last poll is poll seconds old (None: the poll of that
        reading)."""
        lines = ["[EXPORT]"]
        if url is not None:
            lines.append("heartbeat = %s" % url)
        if textfile is not None:
            lines.append("textfile = %s" % os.path.join(self.root, textfile))
        with open(os.path.join(self.root, "thermel.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        if export is not None:
            with open(os.path.join(self.root, "thermel.prom"), "w") as f:
                now = time.time()
                f.write("# TYPE thermel_poll_cycle_seconds gauge\nthermel_poll_cycle_seconds 60\n"
                        "# TYPE thermel_last_poll_timestamp_seconds gauge\n"
                        "thermel_last_poll_timestamp_seconds %d\n"
                        "# TYPE thermel_last_reading_timestamp_seconds gauge\n"
                        "thermel_last_reading_timestamp_seconds %d\n"
                        % (now - (export if poll is None else poll), now - export))
        return subprocess.run([os.path.join(self.root, "thermel-heartbeat")], capture_output=True, text=True,
                              timeout=30, env=environment())

    def test_fresh_readings_ping_the_monitor(self):
        done = self.beat(export=60, url=self.url)
        self.assertEqual((done.returncode, done.stdout, done.stderr, self.pings), (0, "", "", ["/ping/5f3e-secret"]))

    def test_no_ping_without_fresh_readings(self):
        where = os.path.join(self.root, "thermel.prom")
        # Polls that go on while the station is silent are what the rule is for: only readings count.
        for what, export, poll in (("readings 10 minutes old", 600, None),
                                   ("polls fresh, readings 10 minutes old", 600, 30),
                                   ("no export file", None, None)):
            with self.subTest(what):
                self.pings.clear()
                if os.path.exists(where):
                    os.unlink(where)
                done = self.beat(export=export, url=self.url, poll=poll)
                self.assertEqual((done.returncode, done.stderr, self.pings), (0, "", []))
                self.assertEqual(done.stdout, "thermel-heartbeat: no fresh reading in %s: no heartbeat\n" % where)

    def test_nothing_to_do_without_a_url(self):
        done = self.beat(export=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr, self.pings), (0, "", "", []))

    def test_failed_ping_names_the_host_only(self):
        # A monitor's 4xx (an unknown check, a rate limit) is no heartbeat either, nor a 3xx
        # without a place to go.
        for status in (302, 404, 410, 429, 503):
            with self.subTest(status=status):
                self.status = status
                done = self.beat(export=60, url=self.url)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertEqual(done.stderr, "thermel-heartbeat: no heartbeat to 127.0.0.1: HTTP %d\n" % status)
        port = free_port()
        done = self.beat(export=60, url="http://127.0.0.1:%d/ping/5f3e-secret" % port)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "thermel-heartbeat: no heartbeat to 127.0.0.1: Couldn't connect to server\n")

    def test_redirect_loop_is_left_after_a_few_requests(self):
        self.redirect = True
        done = self.beat(export=60, url=self.url)
        self.assertEqual(len(self.pings), 6, "the ping and five redirects")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr,
                         "thermel-heartbeat: no heartbeat to 127.0.0.1: more than 5 redirects, a redirect loop?\n")

    def test_url_without_export(self):
        done = self.beat(url=self.url, textfile=None)
        self.assertEqual((done.returncode, self.pings), (1, []))
        self.assertEqual(done.stderr, "thermel-heartbeat: EXPORT:heartbeat needs EXPORT:textfile, the readings it vouches for\n")


if __name__ == "__main__":
    unittest.main()
