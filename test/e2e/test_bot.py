"""thermel-bot end to end against a stand-in for the Bot API on 127.0.0.1: the commands of the
configured chats, strangers, the offset across a restart, the faults it waits out, /status
beside thermel under the emulator, and the setup at a scripted terminal."""

import os
import signal
import socket
import subprocess
import textwrap
import time
import unittest
from http.server import BaseHTTPRequestHandler

from fake_botapi import FakeBotApi, message
from fake_telegram import serve_locally
from harness import BUILD, RECORDING_SCRIPT, Background, ProgramDir, environment, reply

BOT = os.path.join(BUILD, "thermel-bot")
HOST = socket.gethostname()
CONFIG = textwrap.dedent("""\
    [BOT]
    token = 123:abc
    chat_id = 111
    chat_id2 = -222
    [EXPORT]
    textfile = %s
    [0]
    name = Kitchen
    tu1 = 25.0|fan on
    tu2 = 27.5|fan high
    td1 = 23.0|fan off
    [2]
    name = Greenhouse
    td1 = 2.0|heater on
    [3]
    name = Cellar
    """)
LIMITS = ("*Kitchen*\n\u2191 25.0\u00b0C fan on\n\u2191 27.5\u00b0C fan high\n\u2193 23.0\u00b0C fan off\n\n"
          "*Greenhouse*\n\u2193 2.0\u00b0C heater on\n\n*Cellar*\nkeine Schwellen")
HELP = ("/status \u2013 die Temperaturen jetzt und die n\u00e4chsten Schwellen\n/limits \u2013 alle Schwellen\n"
        "/chart [Sensor] [Zeitraum] \u2013 der Verlauf als Bild (6h, 24h, 7d, 30d, 1y)\n"
        "/help \u2013 diese Hilfe")


def wait_until(probe, timeout=15, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("%s: not within %s s" % (what, timeout))


def export(now, reading_age=120, poll_age=120, cycle=60):
    """An export as thermel writes it, its last poll and reading the given seconds before now."""
    return textwrap.dedent("""\
        thermel_poll_cycle_seconds %d
        thermel_temperature_celsius{sensor="0",name="Kitchen",simulated="false"} 24.9
        thermel_temperature_celsius{sensor="2",name="Greenhouse",simulated="true"} 12.0
        thermel_reading_timestamp_seconds{sensor="0",name="Kitchen"} %d
        thermel_reading_timestamp_seconds{sensor="2",name="Greenhouse"} %d
        thermel_last_poll_timestamp_seconds %d
        thermel_last_reading_timestamp_seconds %d
        """) % (cycle, now - reading_age, now - reading_age, now - poll_age, now - reading_age)


class Bot:
    """thermel-bot in a program directory of its own, with a state directory, running against
    api until stopped."""

    def __init__(self, api, config=None, script=RECORDING_SCRIPT, api_url=None):
        self.folder = ProgramDir(None, script, program=BOT)
        self.root, self.prog, self.events = self.folder.root, self.folder.dir, self.folder.events
        self.state = os.path.join(self.root, "state")
        self.prom = os.path.join(self.root, "thermel.prom")
        os.mkdir(self.state)
        self.config = os.path.join(self.prog, "thermel.ini")
        with open(self.config, "w") as f:
            f.write(config if config is not None else CONFIG % self.prom)
        self.env = environment()
        self.env.update(CHATPUSH_API=api_url or api.url, STATE_DIRECTORY=self.state, TZ="UTC",
                        ACTION_LOG=self.events)
        self.process = None

    def start(self):
        self.err = open(os.path.join(self.root, "stderr"), "w+")
        self.process = subprocess.Popen([os.path.join(self.prog, "thermel-bot")], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=self.err)
        return self

    def stop(self):
        """Ends it; returns its standard error's lines."""
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)
        self.err.seek(0)
        lines = self.err.read().splitlines()
        self.err.close()
        return lines

    def setup(self, answers, timeout=30):
        return subprocess.run([os.path.join(self.prog, "thermel-bot"), "--setup"], env=self.env, input=answers,
                              capture_output=True, text=True, timeout=timeout)

    def write_export(self, text):
        with open(self.prom, "w") as f:
            f.write(text)

    def cleanup(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.folder.cleanup()


class Commands(unittest.TestCase):
    def test_configured_chats_are_answered_and_strangers_are_not(self):
        now = int(time.time())
        updates = [message(1, 111, "/status"), message(2, -222, "/limits@ThermelBot"),
                   message(3, -222, "/help@OtherBot"), message(4, 999, "/status", title="Stranger"),
                   message(5, 999, "/help", title="Stranger"), message(6, 111, "hello"),
                   message(7, 111, "/help now please")]
        with FakeBotApi() as api:
            bot = Bot(api)
            try:
                bot.write_export(export(now))
                api.add(*updates)
                bot.start()
                wait_until(lambda: len(api.sent) >= 3, what="three answers")
                time.sleep(0.5)  # room for an answer too many
                journal = bot.stop()
            finally:
                bot.cleanup()
        at = time.strftime("%H:%M", time.gmtime(now - 120))
        status = ("*THERMEL* auf %s\n*Kitchen* 24.9\u00b0C, vor 2 min\n"
                  "   \u2191 25.0\u00b0C fan on \u00b7 \u2193 23.0\u00b0C fan off\n"
                  "*Greenhouse* 12.0\u00b0C, vor 2 min (simuliert)\n   \u2193 2.0\u00b0C heater on\n"
                  "*Cellar* noch keine Messung\nLetzte Messung %s (vor 2 min).") % (HOST, at)
        self.assertEqual([(m["chat_id"], m["text"], m.get("parse_mode")) for m in api.sent],
                         [("111", status, "Markdown"), ("-222", LIMITS, "Markdown"), ("111", HELP, "Markdown")])
        self.assertEqual(journal, ["thermel-bot: /status from chat 999, which thermel.ini does not name: not answered"])

    def test_status_warns_of_old_readings_and_of_thermel_not_polling(self):
        now = int(time.time())
        cases = (("no fresh reading", export(now, reading_age=600, poll_age=10),
                  "\u26a0\ufe0f Keine frische Messung seit 10 min: die Station antwortet nicht.\n"),
                 ("thermel not polling", export(now, reading_age=1800, poll_age=1800),
                  "\u26a0\ufe0f thermel l\u00e4uft nicht: letzte Abfrage vor 30 min.\n"),
                 ("no export file", None, None))
        for what, text, warning in cases:
            with self.subTest(what), FakeBotApi([message(1, 111, "/status")]) as api:
                bot = Bot(api)
                try:
                    if text is not None:
                        bot.write_export(text)
                    bot.start()
                    answer = wait_until(lambda: api.sent, what="the answer")[0]["text"]
                    bot.stop()
                finally:
                    bot.cleanup()
                if warning is None:
                    self.assertEqual(answer, "*THERMEL* auf %s\n\u26a0\ufe0f Keine Messwerte: %s fehlt. L\u00e4uft thermel?"
                                     % (HOST, bot.prom))
                else:
                    self.assertEqual(answer.splitlines()[1] + "\n", warning)

    def test_without_the_export_configured(self):
        config = "[BOT]\ntoken = 123:abc\nchat_id = 111\n[0]\nname = Kitchen\n"
        with FakeBotApi([message(1, 111, "/status")]) as api:
            bot = Bot(api, config=config)
            try:
                bot.start()
                answer = wait_until(lambda: api.sent, what="the answer")[0]["text"]
                journal = bot.stop()
            finally:
                bot.cleanup()
        self.assertEqual(answer, "*THERMEL* auf %s\nKein Export eingerichtet: ohne [EXPORT] textfile in thermel.ini "
                                 "kennt der Bot keine Messwerte." % HOST)
        self.assertEqual(journal, ["thermel-bot: no EXPORT:textfile in thermel.ini: /status has no readings to show"])


class Offset(unittest.TestCase):
    def test_a_restart_answers_nothing_twice_and_old_commands_not_at_all(self):
        with FakeBotApi([message(10, 111, "/help"), message(11, 111, "/limits", date=int(time.time()) - 600)]) as api:
            bot = Bot(api)
            try:
                bot.start()
                wait_until(lambda: any(r[2].get("offset") == "12" for r in api.calls("getUpdates")), what="offset 12")
                bot.stop()
                with open(os.path.join(bot.state, "bot-offset")) as f:
                    self.assertEqual(f.read(), "12\n")
                asked = len(api.calls("getUpdates"))
                bot.start()
                # The first poll after the restart asks from where the last run ended.
                wait_until(lambda: len(api.calls("getUpdates")) > asked + 1, what="polls after the restart")
                bot.stop()
            finally:
                bot.cleanup()
        self.assertEqual(api.calls("getUpdates")[asked][2].get("offset"), "12")
        self.assertEqual([m["text"] for m in api.sent], [HELP])


class Faults(unittest.TestCase):
    AGAIN = "thermel-bot: the Bot API answers again"

    def run_faults(self, faults, updates=()):
        with FakeBotApi(updates or [message(20, 111, "/help")], faults=faults) as api:
            bot = Bot(api)
            try:
                bot.start()
                wait_until(lambda: api.sent, timeout=20, what="the answer after the faults")
                self.assertIsNone(bot.process.poll())
                journal = bot.stop()
            finally:
                bot.cleanup()
        polls = [t for t, method, _ in api.requests if method == "getUpdates"]
        return journal, [round(b - a, 1) for a, b in zip(polls, polls[1:])], api

    def test_faults_are_waited_out(self):
        limited = (429, {"ok": False, "error_code": 429, "description": "Too Many Requests: retry after 1",
                         "parameters": {"retry_after": 1}})
        conflict = (409, {"ok": False, "error_code": 409,
                          "description": "Conflict: terminated by other getUpdates request"})
        cases = (("a server error", [(502, "<html>Bad Gateway</html>")], "getUpdates: the Bot API failed: HTTP 502", [1.0]),
                 ("a rate limit", [limited], "getUpdates: rate limited by the Bot API", [1.0]),
                 ("another consumer", [conflict, conflict],
                  "getUpdates: another program takes this bot's updates, or a webhook is set (HTTP 409): "
                  "Conflict: terminated by other getUpdates request", [1.0, 2.0]),
                 ("an answer that is no JSON", [(200, "{not json")],
                  "getUpdates: the answer is no JSON object (HTTP 200)", [1.0]),
                 ("an answer of 5 MiB", [(200, '{"ok":true,"result":["' + "x" * (5 << 20) + '"]}')],
                  "getUpdates: the answer is larger than 4 MiB (HTTP 200)", [1.0]),
                 ("a result that is no list", [(200, {"ok": True, "result": {"update_id": 1}})],
                  "getUpdates: the result is no list of updates", [2.0]))
        for what, faults, line, pauses in cases:
            with self.subTest(what):
                journal, gaps, _ = self.run_faults(faults)
                self.assertEqual(journal, ["thermel-bot: " + line, self.AGAIN])
                # It waits before it asks again, longer each time: it never spins.
                for gap, pause in zip(gaps, pauses):
                    self.assertGreaterEqual(gap, pause - 0.05, gaps)
                    self.assertLess(gap, pause + 1.5, gaps)

    def test_update_of_another_kind_is_passed_over(self):
        journal, _, api = self.run_faults([], updates=[message(30, 111, "/status", kind="edited_message"),
                                                       message(31, 111, "/help")])
        self.assertEqual(journal, [])
        self.assertEqual([m["text"] for m in api.sent], [HELP])

    def test_no_api_to_talk_to(self):
        # A server that reads each request whole and closes the connection without an
        # answer, counting them. Reading first makes the close a clean end of stream: a
        # close with the request unread resets the connection, and the bot's one line
        # would then depend on which of the two reached curl first.
        taken = []

        class Unanswering(BaseHTTPRequestHandler):
            def do_POST(self):
                taken.append(time.monotonic())
                self.rfile.read(int(self.headers.get("Content-Length", 0)))

            def log_message(self, *args):
                pass
        listener, url = serve_locally(Unanswering)
        with FakeBotApi() as api:
            bot = Bot(api, api_url=url)
            try:
                bot.start()
                time.sleep(3.5)
                self.assertIsNone(bot.process.poll())
                journal = bot.stop()
            finally:
                bot.cleanup()
                listener.shutdown()
                listener.server_close()
        self.assertEqual(journal, ["thermel-bot: cannot reach the Bot API: Server returned nothing (no headers, no data)"])
        # Tries at 0, 1 and 3 s: pauses of 1 and 2 s.
        self.assertLessEqual(len(taken), 3)
        self.assertGreaterEqual(len(taken), 2)


class BesideThermel(unittest.TestCase):
    def test_status_after_a_reading_a_silent_station_and_thermels_end(self):
        # A poll cycle of one second: readings older than 3 x (1 + 1) + 15 = 21 s are old.
        with FakeBotApi() as api:
            bot = Bot(api)
            config = (CONFIG % bot.prom).replace("[EXPORT]", "[SERVER]\npollcycle = 1\nemoji = 0\n[EXPORT]")
            with open(bot.config, "w") as f:
                f.write(config)
            server = Background(config.replace("chat_id = 111\nchat_id2 = -222\n", ""),
                                reply(249, 0, 120) * 2 + "silent\n" * 3, time_scale=1)
            try:
                bot.start()

                def ask(number):
                    api.add(message(number, 111, "/status"))
                    wait_until(lambda: len(api.sent) >= number, timeout=20, what="answer %d" % number)
                    return api.sent[-1]["text"]
                wait_until(lambda: os.path.exists(bot.prom), what="the export")
                fresh = ask(1)
                wait_until(lambda: server.events().count("sleep 1") >= 32, timeout=60, what="silent polls")
                silent = ask(2)
                self.assertEqual(server.finish(timeout=60)[0], 3)
                time.sleep(22)
                stopped = ask(3)
                bot.stop()
            finally:
                server.cleanup()
                bot.cleanup()
        self.assertIn("*Kitchen* 24.9\u00b0C, vor ", fresh)
        self.assertNotIn("\u26a0", fresh)
        self.assertIn("\u26a0\ufe0f Keine frische Messung seit", silent)
        self.assertIn("\u26a0\ufe0f thermel l\u00e4uft nicht: letzte Abfrage vor", stopped)


class Setup(unittest.TestCase):
    CONFIG = textwrap.dedent("""\
        ; my thermel.ini
        [BOT]
        ; the token from @BotFather
        ;token = 123456789:AAE-your-bot-token
        [SERVER]
        pollcycle = 60   ; a minute
        [0]
        name = Kitchen
        """)
    TEST = "THERMEL  Test: dieser Chat bekommt thermels Nachrichten"

    def run_setup(self, config, answers, updates):
        with FakeBotApi(updates) as api:
            bot = Bot(api, config=config)
            try:
                done = bot.setup(answers)
                with open(bot.config) as f:
                    written = f.read()
                events = []
                if os.path.exists(bot.events):
                    with open(bot.events) as f:
                        events = f.read().splitlines()
            finally:
                bot.cleanup()
        return done, written, events, api

    def test_token_and_confirmed_chat_are_written_and_tried(self):
        done, written, events, api = self.run_setup(self.CONFIG, "123:abc\ny\n", [message(1, -100555, "hi", title="Greenhouse")])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("The bot is @ThermelBot.", done.stdout)
        self.assertIn('A message from "Greenhouse", chat id -100555: "hi"', done.stdout)
        self.assertEqual(written, self.CONFIG.replace(";token = 123456789:AAE-your-bot-token\n",
                                                      ";token = 123456789:AAE-your-bot-token\ntoken = 123:abc\n"
                                                      "chat_id = -100555\n"))
        self.assertEqual(events, ["notify 3 [123:abc] [-100555] [%s]" % self.TEST])
        self.assertNotIn("123:abc", done.stdout)
        # The updates it took are marked read for the service.
        self.assertEqual(api.calls("getUpdates")[-1][2].get("offset"), "2")

    def test_a_chat_not_confirmed_is_never_written(self):
        # No to the first chat, and the terminal ends before the second is answered.
        done, written, events, _ = self.run_setup(self.CONFIG, "123:abc\nn\n", [message(1, 777, "hi"), message(2, 778, "ho")])
        self.assertEqual(done.returncode, 1)
        self.assertEqual((written, events), (self.CONFIG, []))

    def test_only_messages_sent_now_are_offered(self):
        config = "[BOT]\ntoken = 123:abc\nchat_id = 111\n"
        done, written, events, _ = self.run_setup(
            config, "y\n2\n", [message(1, 777, "old", date=int(time.time()) - 3600), message(2, 888, "new")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("777", done.stdout)
        self.assertNotIn("token, from @BotFather", done.stdout)  # the token came from the file
        self.assertEqual(written, "[BOT]\ntoken = 123:abc\nchat_id = 111\nchat_id2 = 888\n")
        self.assertEqual(events, ["notify 3 [123:abc] [888] [%s]" % self.TEST])

    def test_a_token_that_does_not_work(self):
        with FakeBotApi() as api:
            bot = Bot(api, config=self.CONFIG, api_url=api.url + "/nowhere")
            try:
                done = bot.setup("123:abc\n")
            finally:
                bot.cleanup()
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "thermel-bot: the token does not work: HTTP 404: Not Found\n")


if __name__ == "__main__":
    unittest.main()
