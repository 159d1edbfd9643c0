"""thermel-mqtt end to end with a real broker, Debian's mosquitto on 127.0.0.1 on a free port,
and a subscriber (mosquitto_sub): the discovery configs, the readings beside thermel under the emulator,
the crossing events, the availability through a stopped thermel and a killed bridge, the broker
going and coming back or never answering, two bridges of one client id and a broker that closes
each connection at once (the connections counted over a measured window), the export's folder
missing at start or made again, simulated readings, the hub's announcement, a removed sensor,
and the refusals: a wrong password, TLS with the wrong CA, plain MQTT to a port for TLS."""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest

from harness import BUILD, Background, ProgramDir, environment, reply, wait_until, stop_process

MQTT = os.path.join(BUILD, "thermel-mqtt")
HOST = "".join(c if c.isascii() and (c.isalnum() or c in "_-") else "_" for c in socket.gethostname())
PREFIX = "thermel/" + HOST
USER, PASSWORD = "thermel", "s3cret"
# Quotes, a backslash and a byte that is no UTF-8: a line feed cannot stand in a thermel.ini value.
HOSTILE = b'Say "hi" \\ K\xfcche'
HOSTILE_TEXT = 'Say "hi" \\ K\ufffdche'


# The broker is in /usr/sbin, which a user's PATH lacks.
MOSQUITTO = shutil.which("mosquitto", path=os.environ.get("PATH", os.defpath) + os.pathsep + "/usr/sbin") or "mosquitto"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=60)


class Broker:
    """mosquitto on 127.0.0.1 with a configuration of the test's: a password file, and TLS
    with a certificate made here when tls is set. Nothing persists across a restart."""

    def __init__(self, tls=False, start=True):
        self.folder = tempfile.mkdtemp(prefix="thermel-broker-")
        self.port = free_port()
        self.process = None
        passwords = os.path.join(self.folder, "passwords")
        run("mosquitto_passwd", "-b", "-c", passwords, USER, PASSWORD)
        lines = ["listener %d 127.0.0.1" % self.port, "allow_anonymous false", "password_file " + passwords,
                 "persistence false", "user " + pwd.getpwuid(os.getuid()).pw_name]
        if tls:
            self.ca = self.make_ca("ca")
            self.other_ca = self.make_ca("other-ca")
            key, cert = (os.path.join(self.folder, name) for name in ("server.key", "server.crt"))
            extensions = os.path.join(self.folder, "san")
            with open(extensions, "w") as f:
                f.write("subjectAltName = IP:127.0.0.1\n")
            run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", "/CN=127.0.0.1",
                "-out", cert + ".csr")
            run("openssl", "x509", "-req", "-in", cert + ".csr", "-CA", self.ca, "-CAkey", self.ca + ".key",
                "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", cert)
            lines += ["cafile " + self.ca, "certfile " + cert, "keyfile " + key]
        self.config = os.path.join(self.folder, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        if start:
            self.start()

    def make_ca(self, name):
        path = os.path.join(self.folder, name + ".crt")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path + ".key", "-subj",
            "/CN=thermel test " + name, "-days", "2", "-out", path)
        return path

    def start(self):
        self.log = open(os.path.join(self.folder, "log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=self.log, stderr=subprocess.STDOUT)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(listening, what="mosquitto on port %d" % self.port)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            stop_process(self.process)
            self.log.close()
        self.process = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def connected_ids(self):
        """The client id of each connection the broker took so far, in order (its log)."""
        with open(os.path.join(self.folder, "log"), "rb") as f:
            return re.findall(r"New client connected from \S+ as (\S+) ", f.read().decode("utf-8", "replace"))


class Subscriber:
    """mosquitto_sub on every topic: takes each message, retained or not, in order."""

    def __init__(self, broker, topics=("#",), ca=None):
        self.messages = []
        self.lock = threading.Lock()
        self.broker, self.ca = broker, ca
        command = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", USER, "-P", PASSWORD,
                   "-q", "1", "-F", "%r %t %x"] + (["--cafile", ca] if ca else [])
        for topic in list(topics) + ["probe/#"]:
            command += ["-t", topic]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self.take, daemon=True)
        self.reader.start()
        # Subscribed once a probe comes through.
        probe = "probe/%d" % time.monotonic_ns()
        try:
            wait_until(lambda: self.publish(probe, "x") or self.got(probe), timeout=10, what="the subscription")
        except AssertionError:
            self.close()
            raise

    def take(self):
        for line in self.process.stdout:
            retain, topic, payload = (line.decode("ascii").rstrip("\n").split(" ", 2) + [""])[:3]
            with self.lock:
                self.messages.append((topic, bytes.fromhex(payload).decode("utf-8"), retain == "1"))

    def got(self, topic=None):
        with self.lock:
            return [(t, p, r) for t, p, r in self.messages if (topic is None and not t.startswith("probe/")) or t == topic]

    def payloads(self, topic):
        return [p for _, p, _ in self.got(topic)]

    def last(self, topic):
        found = self.payloads(topic)
        return found[-1] if found else None

    def wait_for(self, topic, payload, timeout=15):
        wait_until(lambda: self.last(topic) == payload, timeout, "%r on %s (have %r)" % (payload, topic, self.last(topic)))

    def retained(self):
        """What the broker held when this subscriber came: the retained messages it was sent."""
        return {t: p for t, p, r in self.got() if r}

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-u", USER, "-P", PASSWORD,
                        "-q", "1", "-t", topic, "-m", payload] + (["--cafile", self.ca] if self.ca else []),
                       check=True, timeout=10, capture_output=True)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()


def settings(broker, textfile, extra="", sensors=None):
    """A thermel.ini for the bridge: the broker with the test's user, a poll cycle of one second
    (readings are old after 3 x (1 + 1) + 15 = 21 s), and the sensors."""
    if sensors is None:
        sensors = b"[0]\nname = Kitchen\ntu1 = 25.0|fan on\ntd1 = 23.0|fan off\n[2]\nname = " + HOSTILE + \
            b"\ntd1 = 2.0|heater on\n"
    return (textwrap.dedent("""\
        [SERVER]
        pollcycle = 1
        [EXPORT]
        textfile = %s
        [MQTT]
        host = 127.0.0.1
        port = %d
        user = %s
        password = %s
        """) % (textfile, broker.port, USER, PASSWORD)).encode() + extra.encode() + sensors


def export(now, readings=((0, "Kitchen", 24.9),), reading_age=0, simulated=()):
    """An export as thermel writes it, its readings reading_age seconds old; the sensors in
    simulated have readings the simulation made."""
    lines = ["thermel_poll_cycle_seconds 1"]
    for sensor, name, celsius in readings:
        lines.append('thermel_temperature_celsius{sensor="%d",name="%s",simulated="%s"} %.1f' % (
            sensor, name, "true" if sensor in simulated else "false", celsius))
        lines.append('thermel_reading_timestamp_seconds{sensor="%d",name="%s"} %d' % (sensor, name, now - reading_age))
    lines += ["thermel_last_poll_timestamp_seconds %d" % (now - reading_age),
              "thermel_last_reading_timestamp_seconds %d" % (now - reading_age)]
    return "\n".join(lines) + "\n"


class Bridge:
    """thermel-mqtt in a program directory: its own, or thermel's beside it."""

    def __init__(self, config=None, prog_dir=None):
        self.folder = ProgramDir(None, None, program=MQTT)
        self.root = self.folder.root
        self.prom = os.path.join(self.root, "thermel.prom")
        self.prog = self.folder.dir
        if prog_dir is not None:  # thermel's, with its thermel.ini
            self.prog = prog_dir
            os.symlink(os.path.abspath(MQTT), os.path.join(prog_dir, "thermel-mqtt"))
        if config is not None:
            self.configure(config)
        self.process = None
        self.err = None

    def configure(self, config):
        with open(os.path.join(self.prog, "thermel.ini"), "wb") as f:
            f.write(config)

    def write_export(self, text):
        # As thermel does: a temporary file beside it, then a rename.
        with open(self.prom + ".tmp", "w") as f:
            f.write(text)
        os.rename(self.prom + ".tmp", self.prom)

    def start(self, wrapper=()):
        """Starts it, behind the command wrapper (which ends in an exec of it) when given."""
        if self.err is not None:
            self.err.close()
        self.err = open(os.path.join(self.root, "bridge-stderr"), "w+")
        self.process = subprocess.Popen(list(wrapper) + [os.path.join(self.prog, "thermel-mqtt")], env=environment(),
                                        stdout=subprocess.DEVNULL, stderr=self.err)
        return self

    def wait(self, timeout=10):
        status = self.process.wait(timeout)
        return status, self.journal()

    def journal(self):
        self.err.seek(0)
        return self.err.read().splitlines()

    def stop(self):
        """Ends it with SIGTERM; returns its status and standard error's lines."""
        self.process.send_signal(signal.SIGTERM)
        return self.wait()

    def cleanup(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.err is not None:
            self.err.close()
        self.folder.cleanup()


def sensor_topic(index, what):
    return "%s/sensor/%d/%s" % (PREFIX, index, what)


def config_topic(component, index):
    return "homeassistant/%s/thermel_%s/sensor%d/config" % (component, HOST, index)


STATUS = PREFIX + "/status"
DEVICE = {"identifiers": ["thermel_" + HOST], "name": "thermel " + HOST, "model": "RS500", "sw_version": "1.3"}
AVAILABILITY = {"availability_topic": STATUS, "payload_available": "online", "payload_not_available": "offline"}


def sensor_config(index, name):
    # Unavailable while the readings are old, and while the simulation makes the sensor's.
    availability = [{"topic": STATUS}, {"topic": sensor_topic(index, "availability")}]
    return dict(availability=availability, availability_mode="all", payload_available="online",
                payload_not_available="offline", name=name, unique_id="thermel_%s_sensor%d" % (HOST, index),
                state_topic=sensor_topic(index, "temperature"), json_attributes_topic=sensor_topic(index, "attributes"),
                device_class="temperature", state_class="measurement", unit_of_measurement="\u00b0C",
                suggested_display_precision=1, expire_after=21, device=DEVICE)


def event_config(index, name):
    return dict(AVAILABILITY, name=name + " crossing", unique_id="thermel_%s_sensor%d_crossing" % (HOST, index),
                state_topic=sensor_topic(index, "crossing"), event_types=["rise", "fall"], device=DEVICE)


def connected(broker):
    return "thermel-mqtt: connected to the broker at 127.0.0.1:%d" % broker.port


def closed_at_once(broker, client_id):
    return ("thermel-mqtt: the broker at 127.0.0.1:%d closed the connection right after accepting it, as it does when "
            "another client connects with the same client id %s (MQTT:client_id); trying again" % (broker.port, client_id))


class Case(unittest.TestCase):
    def broker(self, **options):
        broker = Broker(**options)
        self.addCleanup(broker.cleanup)
        return broker

    def subscriber(self, broker, topics=("#",), ca=None):
        subscriber = Subscriber(broker, topics, ca)
        self.addCleanup(subscriber.close)
        return subscriber

    def retained_after_restart(self, broker, bridge, subscriber, sensors):
        """The bridge stopped and started again with these sensor sections: what the broker
        keeps once it is online again, as a client that subscribes afterwards gets it."""
        bridge.stop()
        bridge.configure(settings(broker, bridge.prom, sensors=sensors))
        bridge.start()
        subscriber.wait_for(STATUS, "online")
        time.sleep(0.3)
        late = self.subscriber(broker)
        time.sleep(0.5)
        return late.retained()

    def bridge(self, config=None, prog_dir=None):
        bridge = Bridge(config, prog_dir)
        self.addCleanup(bridge.cleanup)
        return bridge

    def export_folder(self):
        folder = tempfile.mkdtemp(prefix="thermel-export-")
        self.addCleanup(shutil.rmtree, folder, True)
        return os.path.join(folder, "thermel.prom")


class Settings(Case):
    def test_off_without_a_host_and_refused_settings(self):
        cases = (("no [MQTT]", b"[0]\nname = Kitchen\n", 0, []),
                 ("no export", b"[MQTT]\nhost = 127.0.0.1\n", 1,
                  ["thermel-mqtt: MQTT:host needs EXPORT:textfile, the readings it publishes"]),
                 ("no port", b"[EXPORT]\ntextfile = /tmp/x.prom\n[MQTT]\nhost = 127.0.0.1\nport = 18x\n", 1,
                  ["thermel-mqtt: MQTT:port 18x is no port number"]))
        for what, config, status, journal in cases:
            with self.subTest(what):
                bridge = self.bridge(config).start()
                begun = time.monotonic()
                self.assertEqual(bridge.wait(), (status, journal))
                self.assertLess(time.monotonic() - begun, 2)


class BesideThermel(Case):
    def test_configs_readings_crossing_and_thermels_end(self):
        broker = self.broker()
        subscriber = self.subscriber(broker)
        prom = self.export_folder()
        # Kitchen rises through 25.0 (tu1) on the third poll and falls through 23.0 (td1) on the
        # fifth, out of its safe range (up to 25.0) in between; the hostile name's sensor reads 3.0.
        steps = reply(240, 0, 30) + reply(248, 0, 30) + reply(255, 0, 30) + reply(255, 0, 30) + reply(228, 0, 30)
        sensors = b"[0]\nname = Kitchen\ntu1 = 25.0|fan on\ntd1 = 23.0|fan off\nalarm_high = 25.0\n[2]\nname = " + \
            HOSTILE + b"\ntd1 = 2.0|heater on\n"
        server = Background(settings(broker, prom, sensors=sensors), steps, time_scale=1)
        self.addCleanup(server.cleanup)
        bridge = self.bridge(prog_dir=server.prog.dir).start()
        self.assertEqual(server.finish(timeout=60)[0], 3)
        ended = time.time()
        subscriber.wait_for(sensor_topic(0, "temperature"), "22.8")
        self.assertEqual(subscriber.last(STATUS), "online")
        # Offline once the last reading is 21 s old, without another export.
        last_reading = os.stat(prom).st_mtime
        subscriber.wait_for(STATUS, "offline", timeout=30)
        went = time.time()
        self.assertGreaterEqual(went, last_reading + 21 - 1)
        self.assertLessEqual(went, last_reading + 21 + 3)
        self.assertGreater(went, ended)

        self.assertEqual(json.loads(subscriber.last(config_topic("sensor", 0))), sensor_config(0, "Kitchen"))
        self.assertEqual(json.loads(subscriber.last(config_topic("sensor", 2))), sensor_config(2, HOSTILE_TEXT))
        self.assertEqual(json.loads(subscriber.last(config_topic("event", 2))), event_config(2, HOSTILE_TEXT))
        self.assertEqual(json.loads(subscriber.last(sensor_topic(0, "attributes"))), {"thresholds": [
            {"key": "tu1", "direction": "rise", "celsius": 25.0, "remark": "fan on"},
            {"key": "td1", "direction": "fall", "celsius": 23.0, "remark": "fan off"}]})
        # One publish for each changed value: none for the fourth poll's unchanged 25.5.
        self.assertEqual(subscriber.payloads(sensor_topic(0, "temperature")), ["24.0", "24.8", "25.5", "22.8"])
        self.assertEqual(subscriber.last(sensor_topic(2, "temperature")), "3.0")
        crossings = subscriber.got(sensor_topic(0, "crossing"))
        self.assertEqual([(json.loads(p), r) for _, p, r in crossings],
                         [({"event_type": "rise", "key": "tu1", "temperature": 25.5, "remark": "fan on"}, False),
                          ({"event_type": "fall", "key": "td1", "temperature": 22.8, "remark": "fan off"}, False)])
        self.assertEqual(subscriber.got(sensor_topic(2, "crossing")), [])
        self.assertEqual(subscriber.payloads(sensor_topic(0, "out_of_range")), ["OFF", "ON", "OFF"])

        # What a hub that comes later finds: the two sensors' entities, nothing of the others.
        late = self.subscriber(broker)
        time.sleep(0.5)
        self.assertEqual(sorted(late.retained()), sorted(
            [config_topic(c, i) for c in ("sensor", "event") for i in (0, 2)] +
            [sensor_topic(i, w) for w in ("attributes", "temperature", "availability") for i in (0, 2)] + [STATUS] +
            [config_topic("binary_sensor", 0), sensor_topic(0, "out_of_range"), sensor_topic(0, "range")]))
        self.assertEqual(bridge.stop(), (0, [connected(broker)]))


class Availability(Case):
    def test_fresh_stale_and_the_last_will(self):
        broker = self.broker()
        subscriber = self.subscriber(broker)
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        now = int(time.time())
        bridge.write_export(export(now))
        bridge.start()
        subscriber.wait_for(STATUS, "online")
        subscriber.wait_for(sensor_topic(0, "temperature"), "24.9")
        # The same values again: nothing is sent.
        bridge.write_export(export(now + 1))
        time.sleep(0.5)
        # Old readings say offline, and their values are not sent.
        for what, text, status in (("stale", export(now, readings=((0, "Kitchen", 30.0),), reading_age=30), "offline"),
                                   ("fresh again", export(int(time.time())), "online")):
            with self.subTest(what):
                bridge.write_export(text)
                subscriber.wait_for(STATUS, status, timeout=5)
        # Readings 19 s old: fresh for 2 s more, then offline with no new export.
        written = time.monotonic()
        bridge.write_export(export(int(time.time()), reading_age=19))
        time.sleep(0.5)
        self.assertEqual(subscriber.last(STATUS), "online")
        subscriber.wait_for(STATUS, "offline", timeout=6)
        self.assertGreaterEqual(time.monotonic() - written, 1.5)
        self.assertEqual(subscriber.payloads(STATUS), ["online", "offline", "online", "offline"])
        self.assertEqual(subscriber.payloads(sensor_topic(0, "temperature")), ["24.9"])

        # Killed: the broker says offline for it, with the last will.
        bridge.write_export(export(int(time.time())))
        subscriber.wait_for(STATUS, "online", timeout=5)
        bridge.process.kill()
        bridge.process.wait()
        subscriber.wait_for(STATUS, "offline", timeout=5)
        self.assertEqual(subscriber.got(STATUS)[-1], (STATUS, "offline", False))
        # And when ended, it says offline itself.
        bridge.start()
        subscriber.wait_for(STATUS, "online", timeout=5)
        self.assertEqual(bridge.stop(), (0, [connected(broker)]))
        subscriber.wait_for(STATUS, "offline", timeout=5)


class Simulated(Case):
    def test_simulated_readings_leave_the_sensor_unavailable(self):
        # thermel's [DEBUG] ramp drives sensor 2: the hub keeps none of its values as
        # measurements, and the sensor's entity is unavailable until readings are measured again.
        broker = self.broker()
        subscriber = self.subscriber(broker)
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        both = ((0, "Kitchen", 24.9), (2, "x", 3.0))
        bridge.write_export(export(int(time.time()), readings=both))
        bridge.start()
        subscriber.wait_for(sensor_topic(2, "temperature"), "3.0")
        self.assertEqual(json.loads(subscriber.last(config_topic("sensor", 2))), sensor_config(2, HOSTILE_TEXT))
        self.assertEqual([subscriber.last(sensor_topic(i, "availability")) for i in (0, 2)], ["online", "online"])
        for celsius in (5.0, 4.0):
            bridge.write_export(export(int(time.time()), readings=((0, "Kitchen", 24.9), (2, "x", celsius)), simulated={2}))
            subscriber.wait_for(sensor_topic(2, "availability"), "offline", timeout=5)
        bridge.write_export(export(int(time.time()), readings=((0, "Kitchen", 25.0), (2, "x", 2.9))))
        subscriber.wait_for(sensor_topic(2, "availability"), "online", timeout=5)
        subscriber.wait_for(sensor_topic(0, "temperature"), "25.0")
        # No simulated value went out, and the measured one came before the sensor was
        # available again: the hub never shows a simulated value as the sensor's state.
        self.assertEqual(subscriber.payloads(sensor_topic(2, "temperature")), ["3.0", "2.9"])
        self.assertEqual(subscriber.payloads(sensor_topic(2, "availability")), ["online", "offline", "online"])
        self.assertEqual(subscriber.payloads(sensor_topic(0, "availability")), ["online"])
        sensor2 = [(t, p) for t, p, _ in subscriber.got() if t.startswith(PREFIX + "/sensor/2/")]
        available_again = max(i for i, m in enumerate(sensor2) if m == (sensor_topic(2, "availability"), "online"))
        self.assertLess(sensor2.index((sensor_topic(2, "temperature"), "2.9")), available_again)
        self.assertEqual(subscriber.last(STATUS), "online")
        self.assertEqual(bridge.stop()[0], 0)


def range_config(index, name):
    """The problem sensor of a sensor with a safe range: the temperature sensor's availability."""
    config = sensor_config(index, name)
    for key in ("expire_after", "state_class", "unit_of_measurement", "suggested_display_precision"):
        del config[key]
    return dict(config, name=name + " out of range", unique_id="thermel_%s_sensor%d_out_of_range" % (HOST, index),
                state_topic=sensor_topic(index, "out_of_range"), json_attributes_topic=sensor_topic(index, "range"),
                device_class="problem", payload_on="ON", payload_off="OFF")


class SafeRanges(Case):
    # The fridge with a safe range, the cellar without, an unnamed sensor with one (not watched),
    # and a cellar's upper limit that is no temperature.
    SENSORS = (b"[0]\nname = Fridge\nalarm_high = 7.5\nalarm_low = 2.0\n[1]\nname = Cellar\n"
               b"[2]\nname = Attic\nalarm_high = warm\n[3]\nalarm_high = 5.0\n")

    def test_problem_sensor_on_while_out_of_range(self):
        broker = self.broker()
        subscriber = self.subscriber(broker)
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom, sensors=self.SENSORS))
        state = sensor_topic(0, "out_of_range")

        def poll(fridge, expected=None, simulated=(), age=0):
            # One export, and the fridge's reading arrived (the problem sensor's state goes
            # after it); expected, when given, is the problem sensor's state then.
            bridge.write_export(export(int(time.time()), readings=((0, "Fridge", fridge), (1, "Cellar", 30.0)),
                                       simulated=simulated, reading_age=age))
            if not simulated and not age:
                subscriber.wait_for(sensor_topic(0, "temperature"), "%.1f" % fridge)
            if expected is not None:
                subscriber.wait_for(state, expected, timeout=5)

        bridge.write_export(export(int(time.time()), readings=((0, "Fridge", 13.1), (1, "Cellar", 30.0))))
        bridge.start()
        # Out of range at the first export.
        subscriber.wait_for(state, "ON")
        self.assertEqual(json.loads(subscriber.last(config_topic("binary_sensor", 0))), range_config(0, "Fridge"))
        self.assertEqual(json.loads(subscriber.last(sensor_topic(0, "range"))), {"alarm_high": 7.5, "alarm_low": 2.0})
        # Back by a tenth: still out; by 0.2 °C: inside. At the limit: inside; a tenth above: out.
        # Straight to below: still out; back by a tenth, still; by 0.2 °C inside.
        before = "ON"
        for fridge, expected in ((7.4, "ON"), (7.3, "OFF"), (7.5, "OFF"), (7.6, "ON"), (1.9, "ON"), (2.1, "ON"),
                                 (2.2, "OFF")):
            with self.subTest(fridge=fridge):
                if expected != before:
                    poll(fridge, expected)
                else:
                    # Nothing to wait for: what would come goes right behind the reading.
                    poll(fridge)
                    time.sleep(0.3)
                    self.assertEqual(subscriber.last(state), expected)
                before = expected
        # Simulated and old readings are not judged: the state stays, and the sensor's
        # availability, which the problem sensor shares, says offline meanwhile.
        poll(13.0, simulated={0})
        subscriber.wait_for(sensor_topic(0, "availability"), "offline", timeout=5)
        poll(12.0, age=30)
        subscriber.wait_for(STATUS, "offline", timeout=5)
        poll(7.0, "OFF")
        subscriber.wait_for(STATUS, "online", timeout=5)
        subscriber.wait_for(sensor_topic(0, "availability"), "online", timeout=5)
        time.sleep(0.3)
        self.assertEqual(subscriber.payloads(state), ["ON", "OFF", "ON", "OFF"])

        # What a hub that comes later finds, retained: the fridge's problem sensor and its state, none for
        # the cellar (no range), the attic (no limit that is a temperature) or sensor 3 (no name).
        late = self.subscriber(broker)
        time.sleep(0.5)
        retained = late.retained()
        self.assertEqual(sorted(t for t in retained if "binary_sensor" in t or t.endswith(("/out_of_range", "/range"))),
                         sorted([config_topic("binary_sensor", 0), sensor_topic(0, "out_of_range"),
                                 sensor_topic(0, "range")]))
        self.assertEqual(retained[sensor_topic(0, "out_of_range")], "OFF")
        # The bridge says nothing of the attic's limit: thermel-check and the bot do.
        self.assertEqual(bridge.stop(), (0, [connected(broker)]))

    def test_a_range_taken_away_removes_its_problem_sensor(self):
        broker = self.broker()
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom, sensors=self.SENSORS))
        bridge.write_export(export(int(time.time()), readings=((0, "Fridge", 13.1),)))
        subscriber = self.subscriber(broker)
        bridge.start()
        subscriber.wait_for(sensor_topic(0, "out_of_range"), "ON")
        retained = self.retained_after_restart(broker, bridge, subscriber, b"[0]\nname = Fridge\n")
        self.assertIn(config_topic("sensor", 0), retained)
        self.assertEqual([t for t in retained if "binary_sensor" in t or t.endswith(("/out_of_range", "/range"))], [])
        self.assertEqual(bridge.stop()[0], 0)


class BrokerFaults(Case):
    def test_broker_down_at_start_and_restarted_mid_run(self):
        broker = self.broker(start=False)
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        bridge.write_export(export(int(time.time())))
        bridge.start()
        where = "127.0.0.1:%d" % broker.port
        down = "thermel-mqtt: cannot reach the broker at %s: Connection refused; trying again" % where
        wait_until(lambda: bridge.journal(), what="the first failure")
        time.sleep(2)  # tries at 1 and 3 s
        broker.start()
        again = "thermel-mqtt: connected to the broker at %s again" % where
        wait_until(lambda: again in bridge.journal(), timeout=10, what="the connection")
        self.assertEqual(bridge.journal(), [down, again])
        # A connection that holds for twice the pause now due (4 s) starts the back-off anew
        # at 1 s; one lost sooner does not (Flapping).
        time.sleep(9)

        broker.stop()
        wait_until(lambda: len(bridge.journal()) > 2, what="the loss")
        lost = time.monotonic()
        time.sleep(4)  # tries at 1, 3 and 7 s: the journal says nothing of them
        broker.start()
        subscriber = self.subscriber(broker)
        subscriber.wait_for(STATUS, "online", timeout=10)
        back = time.monotonic() - lost
        self.assertLessEqual(back, 8.5)
        # A broker without a memory: what a hub that comes now finds is all from the bridge.
        subscriber = self.subscriber(broker)
        self.assertEqual(bridge.journal(), [
            down, again, "thermel-mqtt: lost the broker at %s: The connection was lost; trying again" % where, again])
        self.assertIn(config_topic("sensor", 0), subscriber.retained())
        self.assertEqual(subscriber.retained()[sensor_topic(0, "temperature")], "24.9")
        self.assertEqual(bridge.stop()[0], 0)

    def test_hub_announcement_sends_the_configs_again(self):
        broker = self.broker()
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        bridge.write_export(export(int(time.time())))
        subscriber = self.subscriber(broker)
        bridge.start()
        subscriber.wait_for(STATUS, "online")
        for payload, count in (("offline", 1), ("online", 2)):
            subscriber.publish("homeassistant/status", payload)
            time.sleep(0.5)
            for topic in (config_topic("sensor", 0), config_topic("event", 2), sensor_topic(0, "attributes")):
                self.assertEqual(len(subscriber.payloads(topic)), count, (payload, topic))
        self.assertEqual(len(subscriber.payloads(sensor_topic(0, "temperature"))), 1)

    def test_removed_sensor_loses_its_entities_and_a_renamed_one_keeps_its_id(self):
        broker = self.broker()
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        bridge.write_export(export(int(time.time()), readings=((0, "Kitchen", 24.9), (2, "x", 3.0))))
        subscriber = self.subscriber(broker)
        bridge.start()
        subscriber.wait_for(sensor_topic(2, "temperature"), "3.0")
        retained = self.retained_after_restart(broker, bridge, subscriber, "[0]\nname = K\u00fcche\n".encode())
        self.assertEqual(json.loads(retained[config_topic("sensor", 0)]), sensor_config(0, "K\u00fcche"))
        self.assertFalse([t for t in retained if "sensor2" in t or "/sensor/2/" in t], retained)
        self.assertEqual(bridge.stop()[0], 0)


class Flapping(Case):
    """Connections that the broker takes and closes again at once: the back-off goes on growing
    through them, counted over a measured window, and the journal says why once."""

    def test_two_bridges_of_one_client_id_do_not_knock_each_other_off_every_second(self):
        broker = self.broker()
        subscriber = self.subscriber(broker, topics=(STATUS,))
        bridges = []
        for _ in range(2):  # two Pis of one host name: the same topics too
            bridge = self.bridge()
            bridge.configure(settings(broker, bridge.prom, "client_id = twin\n"))
            bridge.write_export(export(int(time.time())))
            bridges.append(bridge.start())
        wait_until(lambda: broker.connected_ids().count("twin") >= 2, what="both bridges connected")
        begun, connections, flips = time.monotonic(), len(broker.connected_ids()), len(subscriber.got(STATUS))
        time.sleep(12)
        took = time.monotonic() - begun
        connections = len(broker.connected_ids()) - connections
        flips = len(subscriber.got(STATUS)) - flips
        # Before: each took the id back a second after losing it, 2 connections a second
        # (24 here) and the status flipping at each. With pauses of 1, 2, 4, 8 ... s for each,
        # about 5.
        self.assertLessEqual(connections, 8, "%d connections in %.1f s" % (connections, took))
        self.assertLessEqual(flips, 2 * 8, "%d status messages in %.1f s" % (flips, took))
        for bridge in bridges:
            self.assertEqual(bridge.journal(), [connected(broker), closed_at_once(broker, "twin")])
        for bridge in bridges:
            self.assertEqual(bridge.stop()[0], 0)

    def test_a_broker_that_closes_each_connection_after_its_connack(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.settimeout(0.2)
        accepted = []
        stop = threading.Event()

        def serve():
            while not stop.is_set():
                try:
                    peer, _ = listener.accept()
                except OSError:
                    continue
                accepted.append(time.monotonic())
                with peer:
                    peer.settimeout(5)
                    try:
                        peer.recv(4096)                     # the CONNECT
                        peer.sendall(b"\x20\x02\x00\x00")  # CONNACK: accepted
                        time.sleep(0.1)
                    except OSError:
                        pass
        server = threading.Thread(target=serve, daemon=True)
        server.start()
        self.addCleanup(server.join)
        self.addCleanup(stop.set)
        broker = Broker(start=False)
        self.addCleanup(broker.cleanup)
        broker.port = listener.getsockname()[1]
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom, "client_id = lonely\n"))
        bridge.write_export(export(int(time.time())))
        bridge.start()
        wait_until(lambda: accepted, what="the first connection")
        time.sleep(12)
        # Before: 12 connections in 12 s. Now tries after 1, 2, 4 s: at 0, 1, 3 and 7 s.
        window = [at for at in accepted if at <= accepted[0] + 12]
        self.assertLessEqual(len(window), 5, [round(at - accepted[0], 1) for at in accepted])
        self.assertGreaterEqual(len(window), 3, [round(at - accepted[0], 1) for at in accepted])
        # Nobody else has the id here, but the broker says nothing of its reason: the likely one.
        self.assertEqual(bridge.journal(), [connected(broker), closed_at_once(broker, "lonely")])
        self.assertEqual(bridge.stop()[0], 0)


class ClientId(Case):
    def test_default_client_id_differs_by_machine(self):
        # Each bridge sees a machine id of its own, through a bind mount in a mount namespace.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a machine id of the test's")
        broker = self.broker()
        folder = tempfile.mkdtemp(prefix="thermel-machine-id-")
        self.addCleanup(shutil.rmtree, folder, True)
        machine_ids = ("0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", "")
        bridges = []
        for n, machine_id in enumerate(machine_ids):
            path = os.path.join(folder, str(n))
            with open(path, "w") as f:
                f.write(machine_id + "\n" if machine_id else "")
            bridge = self.bridge()
            bridge.configure(settings(broker, bridge.prom, "prefix = thermel/test%d\n" % n))
            bridge.write_export(export(int(time.time())))
            bridges.append(bridge.start(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         'mount --bind "$0" /etc/machine-id && exec "$@"', path]))
            wait_until(lambda: len(broker.connected_ids()) == n + 1, what="bridge %d connected" % n)
        ids = broker.connected_ids()
        for client_id in ids[:2]:
            self.assertRegex(client_id, "^thermel-%s-[0-9a-f]{8}$" % re.escape(HOST))
            self.assertFalse([m for m in machine_ids[:2] if client_id[-8:] in m], "the machine id shown")
        self.assertNotEqual(ids[0], ids[1])
        # No machine id: the host name alone, said.
        self.assertEqual(ids[2], "thermel-" + HOST)
        time.sleep(2)  # nobody is knocked off
        self.assertEqual(len(broker.connected_ids()), 3)
        self.assertEqual([b.journal() for b in bridges[:2]], [[connected(broker)]] * 2)
        self.assertEqual(bridges[2].journal(), [
            "thermel-mqtt: no machine id in /etc/machine-id: the client id is thermel-%s, as on every computer of this "
            "host name" % HOST, connected(broker)])
        # The same id at the next start.
        bridges[0].stop()
        with open(os.path.join(folder, "0")) as f:
            self.assertEqual(f.read(), machine_ids[0] + "\n")
        bridges[0].start(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount --bind "$0" /etc/machine-id && exec "$@"', os.path.join(folder, "0")])
        wait_until(lambda: len(broker.connected_ids()) == 4, what="bridge 0 connected again")
        self.assertEqual(broker.connected_ids()[3], ids[0])


class ExportFolder(Case):
    """The export's folder, /run/thermel, is made by thermel's or the history's service: the
    bridge waits for it, and for it made again."""

    def test_folder_missing_at_start_and_made_again(self):
        broker = self.broker()
        subscriber = self.subscriber(broker)
        folder = os.path.join(tempfile.mkdtemp(prefix="thermel-run-"), "thermel")
        self.addCleanup(shutil.rmtree, os.path.dirname(folder), True)
        prom = os.path.join(folder, "thermel.prom")
        bridge = self.bridge()
        bridge.configure(settings(broker, prom))
        bridge.start()
        missing = "thermel-mqtt: cannot watch %s for the export: No such file or directory; looking again every 5 s" % folder
        again = "thermel-mqtt: watches %s for the export again" % folder
        wait_until(lambda: missing in bridge.journal(), what="the missing folder")
        time.sleep(1)
        self.assertIsNone(bridge.process.poll(), bridge.journal())
        subscriber.wait_for(STATUS, "offline")

        def write(celsius):
            with open(prom + ".tmp", "w") as f:
                f.write(export(int(time.time()), readings=((0, "Kitchen", celsius),)))
            os.rename(prom + ".tmp", prom)
        for step, celsius in (("made after the start", 21.5), ("removed and made again", 22.5)):
            with self.subTest(step):
                if os.path.isdir(folder):
                    shutil.rmtree(folder)
                    wait_until(lambda: bridge.journal().count(missing) == 2, what="the folder gone")
                os.mkdir(folder)
                write(celsius)
                made = time.monotonic()
                subscriber.wait_for(sensor_topic(0, "temperature"), "%.1f" % celsius, timeout=10)
                self.assertLess(time.monotonic() - made, 5 + 2)
                subscriber.wait_for(STATUS, "online")
                # The next poll's export: the folder is watched.
                write(celsius + 0.1)
                subscriber.wait_for(sensor_topic(0, "temperature"), "%.1f" % (celsius + 0.1), timeout=3)
        self.assertEqual(bridge.journal(), [missing, connected(broker), again, missing, again])
        self.assertEqual(bridge.stop()[0], 0)


class SilentBroker(Case):
    def test_a_broker_that_never_answers_is_given_up_after_30_s(self):
        # A port that takes the connection and says nothing, as a hung broker.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        broker = Broker(start=False)
        self.addCleanup(broker.cleanup)
        broker.port = listener.getsockname()[1]
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        bridge.write_export(export(int(time.time())))
        begun = time.monotonic()
        bridge.start()
        wait_until(lambda: bridge.journal(), timeout=40, what="the bridge giving up")
        self.assertAlmostEqual(time.monotonic() - begun, 30, delta=2)
        self.assertEqual(bridge.journal(), ["thermel-mqtt: cannot reach the broker at 127.0.0.1:%d: no answer within "
                                            "30 s; trying again" % broker.port])
        # Waiting for the broker keeps nothing else waiting: SIGTERM ends it at once, while the
        # next try (after 1 s) waits again.
        time.sleep(1.5)
        stopping = time.monotonic()
        self.assertEqual(bridge.stop()[0], 0)
        self.assertLess(time.monotonic() - stopping, 1)


class Refusals(Case):
    def test_wrong_password_and_wrong_ca_end_the_bridge(self):
        broker = self.broker(tls=True)
        where = "127.0.0.1:%d" % broker.port
        cases = (("wrong password", "cafile = %s\n" % broker.ca, PASSWORD + "x",
                  "thermel-mqtt: the broker at %s refuses the connection: not authorized (MQTT:user, MQTT:password)" % where),
                 ("wrong CA", "cafile = %s\n" % broker.other_ca, PASSWORD,
                  "thermel-mqtt: TLS with the broker at %s fails (MQTT:cafile, or the broker's certificate)" % where),
                 # The system's CAs, which know nothing of the test's.
                 ("system's CAs", "tls = yes\n", PASSWORD,
                  "thermel-mqtt: TLS with the broker at %s fails (MQTT:cafile, or the broker's certificate)" % where))
        for what, extra, password, message in cases:
            with self.subTest(what):
                bridge = self.bridge()
                bridge.configure(settings(broker, bridge.prom, extra).replace(
                    b"password = " + PASSWORD.encode(), b"password = " + password.encode()))
                bridge.start()
                self.assertEqual(bridge.wait(), (2, [message]))
        # The right CA: in.
        subscriber = self.subscriber(broker, ca=broker.ca)
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom, "cafile = %s\n" % broker.ca))
        bridge.write_export(export(int(time.time())))
        bridge.start()
        subscriber.wait_for(STATUS, "online")
        self.assertEqual(bridge.stop(), (0, [connected(broker)]))

    def test_plain_mqtt_to_a_port_for_tls_hints_at_tls(self):
        broker = self.broker(tls=True)
        bridge = self.bridge()
        bridge.configure(settings(broker, bridge.prom))
        bridge.start()
        wait_until(lambda: bridge.journal(), what="the failure")
        self.assertEqual(bridge.journal(), [
            "thermel-mqtt: cannot reach the broker at 127.0.0.1:%d: The connection was lost before its CONNACK (if the "
            "port is for TLS, set MQTT:tls = yes); trying again" % broker.port])
        self.assertEqual(bridge.stop()[0], 0)


if __name__ == "__main__":
    unittest.main()
