"""thermel-bot end to end against a stand-in for the Bot API on 127.0.0.1: the commands of the
configured chats, strangers, the offset across a restart, the faults it waits out, /status
beside thermel under the emulator, and the setup at a scripted terminal."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
import unittest
from http.server import BaseHTTPRequestHandler

from fake_botapi import FakeBotApi, certificate, message
from fake_telegram import serve_locally
from harness import BUILD, RECORDING_SCRIPT, Background, ProgramDir, environment, reply, wait_until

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
        "/alarms \u2013 die Alarme jetzt: seit wann, quittiert, pausiert, stumm\n"
        "/mute SENSOR DAUER \u2013 die Alarme eines Sensors stumm schalten (30min, 2h, 1d)\n"
        "/unmute SENSOR \u2013 die Alarme eines Sensors wieder senden\n"
        "/help \u2013 diese Hilfe")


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
                    self.assertEqual(answer, "*THERMEL* auf %s\n\u26a0\ufe0f Keine Messwerte: %s fehlt. L\u00e4uft thermel? "
                                     "Den Pfad nennt [EXPORT] textfile in %s." % (HOST, bot.prom, os.path.realpath(bot.config)))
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


class ExportPath(unittest.TestCase):
    """/status reads the export that thermel.ini names now, and names that file and thermel.ini
    when it cannot read it."""

    def test_the_path_follows_thermel_ini_and_is_named(self):
        now = int(time.time())
        with FakeBotApi() as api:
            bot = Bot(api)
            try:
                bot.start()
                wait_until(lambda: api.calls("getUpdates"), what="the first poll")
                # thermel.ini edited as the README says and thermel restarted; the bot runs on.
                moved = os.path.join(bot.root, "node-exporter.prom")
                with open(bot.config, "w") as f:
                    f.write(CONFIG % moved)
                with open(moved, "w") as f:
                    f.write(export(now))

                def ask(number):
                    api.add(message(number, 111, "/status"))
                    wait_until(lambda: len(api.sent) >= number, what="answer %d" % number)
                    return api.sent[-1]["text"]
                read = ask(1)
                os.unlink(moved)
                missing = ask(2)
                os.symlink(moved, moved)  # a loop: there, and no file to read
                unreadable = ask(3)
                journal = bot.stop()
            finally:
                bot.cleanup()
        ini = os.path.realpath(bot.config)
        self.assertIn("*Kitchen* 24.9\u00b0C, vor 2 min", read)
        self.assertEqual(missing, "*THERMEL* auf %s\n\u26a0\ufe0f Keine Messwerte: %s fehlt. L\u00e4uft thermel? "
                                  "Den Pfad nennt [EXPORT] textfile in %s." % (HOST, moved, ini))
        self.assertEqual(unreadable, "*THERMEL* auf %s\n\u26a0\ufe0f Keine Messwerte: %s l\u00e4sst sich nicht lesen. "
                                     "Den Pfad nennt [EXPORT] textfile in %s." % (HOST, moved, ini))
        self.assertEqual(journal, ["thermel-bot: cannot read the export %s: Too many levels of symbolic links" % moved])


class Chats(unittest.TestCase):
    """Each configured chat is asked for once at the start (getChat): one that the API refuses
    is said then, once, and the bot answers the others all the same."""

    def test_a_refused_chat_is_said_once_at_the_start(self):
        not_found = (400, {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})
        kicked = (403, {"ok": False, "error_code": 403, "description": "Forbidden: bot was kicked from the group chat"})
        cases = (("a mistyped id", "-222", "BOT:chat_id2", not_found, "400: Bad Request: chat not found"),
                 ("a group that removed the bot", "-222", "BOT:chat_id2", kicked,
                  "403: Forbidden: bot was kicked from the group chat"),
                 ("the first chat", "111", "BOT:chat_id", not_found, "400: Bad Request: chat not found"))
        for what, chat, key, refusal, said in cases:
            with self.subTest(what), FakeBotApi([message(1, -222 if chat == "111" else 111, "/help")],
                                                chats={chat: refusal}) as api:
                journal = run_bot(api, lambda bot: api.sent and len(api.calls("getUpdates")) >= 3)
            self.assertEqual([r[2]["chat_id"] for r in api.calls("getChat")], ["111", "-222"])
            self.assertEqual([m["text"] for m in api.sent], [HELP])
            self.assertEqual(journal, ["thermel-bot: %s = %s: the Bot API refuses this chat (HTTP %s): check %s in "
                                       "thermel.ini, and that the bot is a member of that chat" % (key, chat, said, key)])

    def test_an_empty_chat_id_is_no_chat(self):
        with FakeBotApi() as api:
            bot = Bot(api, config="[BOT]\ntoken = 123:abc\nchat_id =\n")
            try:
                bot.start()
                status = bot.process.wait(10)
                journal = bot.stop()
            finally:
                bot.cleanup()
        self.assertEqual((status, journal), (1, ["thermel-bot: no chat to answer: set BOT:chat_id in thermel.ini"]))
        self.assertEqual(api.requests, [])


# thermel-chart's stand-in beside the bot or the report: a PNG's first bytes into the file after
# -o, and one line of the summary for sensor 0.
CHART_STAND_IN = """#!/bin/sh
while [ $# -gt 0 ]; do
    if [ "$1" = -o ]; then printf '\\211PNG\\r\\n\\032\\n' > "$2"; fi
    shift
done
printf '0\\tKitchen\\t21.0\\t22.0\\t23.0\\t-\\t-\\n'
"""


def chart_stand_in(folder):
    path = os.path.join(folder, "thermel-chart")
    with open(path, "w") as f:
        f.write(CHART_STAND_IN)
    os.chmod(path, 0o755)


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



UNKNOWN = "Unbekannter Befehl \u2013 /help zeigt alle Befehle."


def answered(config, updates, export_text=None, config_bytes=None):
    """Runs the bot with config (text, or bytes as they stand in the file) until it has handled
    updates and asked for the next ones; the stand-in and the bot's journal."""
    with FakeBotApi() as api:
        bot = Bot(api, config=config)
        try:
            if config_bytes is not None:
                with open(bot.config, "wb") as f:
                    f.write(config_bytes % bot.prom.encode())
            else:
                with open(bot.config, "w") as f:
                    f.write(config % bot.prom)
            if export_text is not None:
                bot.write_export(export_text)
            api.add(*updates)
            bot.start()
            # Answers go out before the next poll, which asks past the last update.
            after = str(updates[-1]["update_id"] + 1)
            wait_until(lambda: any(r[2].get("offset") == after for r in api.calls("getUpdates")),
                       what="the poll after the updates")
            journal = bot.stop()
        finally:
            bot.cleanup()
    return api, journal


class Matching(unittest.TestCase):
    def test_commands_whatever_their_case_and_unknown_ones(self):
        updates = [message(1, 111, "/STATUS@thermelbot"), message(2, 111, "/Limits"),
                   message(3, -222, "/help@THERMELBOT"), message(4, 111, "/frobnicate"),
                   message(5, 111, "/frobnicate@thermelbot please"),
                   # In a group it may be another bot's; a stranger gets nothing.
                   message(6, -222, "/frobnicate"), message(7, -222, "/frobnicate@ThermelBot"),
                   message(8, 999, "/frobnicate", title="Stranger"), message(9, 111, "/status@OtherBot"),
                   message(10, 111, "hello"), message(11, 111, "/tmp/x is full")]
        api, journal = answered(CONFIG, updates, export(int(time.time())))
        self.assertEqual([(m["chat_id"], m["text"].split("\n")[0]) for m in api.sent],
                         [("111", "*THERMEL* auf " + HOST), ("111", LIMITS.split("\n")[0]), ("-222", HELP.split("\n")[0]),
                          ("111", UNKNOWN), ("111", UNKNOWN)])
        self.assertEqual([m["text"] for m in api.sent[1:]], [LIMITS, HELP, UNKNOWN, UNKNOWN])
        self.assertEqual(journal, ["thermel-bot: /frobnicate from chat 999, which thermel.ini does not name: not answered"])


class Readings(unittest.TestCase):
    CONFIG = textwrap.dedent("""\
        [BOT]
        token = 123:abc
        chat_id = 111
        [EXPORT]
        textfile = %s
        [0]
        name = Frost
        tu1 = -0.5|heater off
        td1 = -1.0|heater on
        td2 = -3.0|alarm
        [1]
        name = Warm
        status = on
        tu1 = 25.0|fan on
        tu2 = 27.5|fan high
        td1 = 20.0|fan off
        """)

    def test_every_reading_and_the_thresholds_still_ahead(self):
        # -1.0 °C is a reading like any other. A threshold at the reading has fired on the way
        # there: the next ones lie beyond it. "status" holds "tu" but is no rise entry.
        now = int(time.time())
        text = textwrap.dedent("""\
            thermel_poll_cycle_seconds 60
            thermel_temperature_celsius{sensor="0",name="Frost",simulated="true"} -1.0
            thermel_temperature_celsius{sensor="1",name="Warm",simulated="false"} 25.0
            thermel_reading_timestamp_seconds{sensor="0",name="Frost"} %d
            thermel_reading_timestamp_seconds{sensor="1",name="Warm"} %d
            thermel_last_poll_timestamp_seconds %d
            thermel_last_reading_timestamp_seconds %d
            """) % (now - 120, now - 120, now - 120, now - 120)
        api, journal = answered(self.CONFIG, [message(1, 111, "/status"), message(2, 111, "/limits")], text)
        at = time.strftime("%H:%M", time.gmtime(now - 120))
        self.assertEqual([m["text"] for m in api.sent], [
            "*THERMEL* auf %s\n*Frost* -1.0\u00b0C, vor 2 min (simuliert)\n"
            "   \u2191 -0.5\u00b0C heater off \u00b7 \u2193 -3.0\u00b0C alarm\n"
            "*Warm* 25.0\u00b0C, vor 2 min\n   \u2191 27.5\u00b0C fan high \u00b7 \u2193 20.0\u00b0C fan off\n"
            "Letzte Messung %s (vor 2 min)." % (HOST, at),
            "*Frost*\n\u2191 -0.5\u00b0C heater off\n\u2193 -1.0\u00b0C heater on\n\u2193 -3.0\u00b0C alarm\n\n"
            "*Warm*\n\u2191 25.0\u00b0C fan on\n\u2191 27.5\u00b0C fan high\n\u2193 20.0\u00b0C fan off"])
        self.assertEqual(journal, [])


class Texts(unittest.TestCase):
    def test_names_that_are_no_utf8_arrive_as_replacement_characters(self):
        config = (b"[BOT]\ntoken = 123:abc\nchat_id = 111\n[EXPORT]\ntextfile = %s\n"
                  b"[0]\nname = K\xfcche\ntu1 = 25.0|L\xfcfter an\n")
        now = int(time.time())
        text = ('thermel_temperature_celsius{sensor="0",name="K\ufffdche",simulated="false"} 21.5\n'
                'thermel_reading_timestamp_seconds{sensor="0",name="K\ufffdche"} %d\n'
                "thermel_last_poll_timestamp_seconds %d\nthermel_last_reading_timestamp_seconds %d\n") % (now, now, now)
        api, journal = answered(None, [message(1, 111, "/status"), message(2, 111, "/limits")], text, config)
        self.assertEqual(api.refused, [])
        at = time.strftime("%H:%M", time.gmtime(now))
        # The ages are those of the moment of the answer: a second may have passed.
        self.assertEqual([(re.sub(r"vor \d+ s", "vor N s", m["text"]), m.get("parse_mode")) for m in api.sent], [
            ("*THERMEL* auf %s\n*K\ufffdche* 21.5\u00b0C, vor N s\n   \u2191 25.0\u00b0C L\ufffdfter an\n"
             "Letzte Messung %s (vor N s)." % (HOST, at), "Markdown"),
            ("*K\ufffdche*\n\u2191 25.0\u00b0C L\ufffdfter an", "Markdown")])
        self.assertEqual(journal, [])

    def test_a_message_only_remark_is_shown_as_its_notification_shows_it(self):
        config = "[BOT]\ntoken = 123:abc\nchat_id = 111\n[EXPORT]\ntextfile = %s\n[0]\nname = Fridge\ntu1 = 7.5|!Too warm\n"
        api, journal = answered(config, [message(1, 111, "/limits")])
        self.assertEqual([m["text"] for m in api.sent], ["*Fridge*\n\u2191 7.5\u00b0C Too warm"])
        self.assertEqual(journal, [])

    def test_markdown_the_api_cannot_parse_is_sent_as_it_stands(self):
        # Within *...* an "_" is a letter; outside it begins an entity that never ends.
        config = "[BOT]\ntoken = 123:abc\nchat_id = 111\n[EXPORT]\ntextfile = %s\n[0]\nname = my_room\ntu1 = 25.0|relay_on\n"
        api, journal = answered(config, [message(1, 111, "/limits"), message(2, 111, "/help")])
        limits = "*my_room*\n\u2191 25.0\u00b0C relay_on"
        self.assertEqual([(f["text"], f.get("parse_mode"), why) for f, why in api.refused],
                         [(limits, "Markdown", "Bad Request: can't parse entities: "
                                               "Can't find end of the entity starting at byte offset 27")])
        self.assertEqual([(m["text"], m.get("parse_mode")) for m in api.sent], [(limits, None), (HELP, "Markdown")])
        self.assertEqual(journal, [])


class SetupFile(unittest.TestCase):
    """The thermel.ini that the setup writes back."""

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the file another owner")
    def test_the_files_mode_and_owner_are_kept(self):
        with FakeBotApi([message(1, 555, "hi")]) as api:
            bot = Bot(api, config=Setup.CONFIG)
            try:
                # The service reads it as another user: it must stay readable for it.
                os.chmod(bot.config, 0o644)
                os.chown(bot.config, 65534, 65534)
                done = bot.setup("123:abc\ny\n")
                info = os.stat(bot.config)
                with open(bot.config) as f:
                    written = f.read()
            finally:
                bot.cleanup()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("chat_id = 555\n", written)
        self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o644, 65534, 65534))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the setup as another user")
    def test_a_file_that_cannot_be_read_again_is_not_written_back(self):
        # It is readable at the start and no longer when the chat is chosen: the edit would
        # keep none of its lines. Run as nobody, for whom a mode of 000 means what it says.
        with FakeBotApi() as api:
            bot = Bot(api, config=Setup.CONFIG)
            process = None
            try:
                for folder in (bot.root, bot.prog):
                    os.chmod(folder, 0o777)
                process = subprocess.Popen([os.path.join(bot.prog, "thermel-bot"), "--setup"], env=bot.env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True, user=65534, group=65534)
                process.stdin.write("123:abc\ny\n")
                process.stdin.close()
                wait_until(lambda: api.calls("getUpdates"), what="the setup waiting for a message")
                os.chmod(bot.config, 0)
                api.add(message(1, 555, "hi"))
                process.wait(30)
                out, err = process.stdout.read(), process.stderr.read()
                with open(bot.config) as f:
                    left = f.read()
                mode = os.stat(bot.config).st_mode & 0o7777
            finally:
                if process is not None:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stdout.close()
                    process.stderr.close()
                bot.cleanup()
        self.assertEqual((process.returncode, err),
                         (1, "thermel-bot: cannot read %s: Permission denied\n" % bot.config))
        self.assertEqual((left, mode), (Setup.CONFIG, 0))
        self.assertNotIn("Written", out)



class DeepAnswer(unittest.TestCase):
    def test_an_answer_nested_two_million_deep_is_waited_out(self):
        # Within the 4 MiB an answer may have; written out again, it would overflow the stack.
        deep = (200, '{"ok":true,"result":' + "[" * 2000000 + "]" * 2000000 + "}")
        with FakeBotApi([message(1, 111, "/help")], faults=[deep]) as api:
            bot = Bot(api)
            try:
                bot.start()
                wait_until(lambda: api.sent or bot.process.poll() is not None, what="the answer after the fault")
                self.assertIsNone(bot.process.poll())
                journal = bot.stop()
            finally:
                bot.cleanup()
        self.assertEqual(journal, ["thermel-bot: getUpdates: the answer is nested deeper than 64 levels (HTTP 200)",
                                   Faults.AGAIN])
        self.assertEqual([m["text"] for m in api.sent], [HELP])
def rate_limit(seconds):
    return (429, {"ok": False, "error_code": 429, "description": "Too Many Requests: retry after %d" % seconds,
                  "parameters": {"retry_after": seconds}})


def journal_so_far(bot):
    with open(os.path.join(bot.root, "stderr")) as f:
        return f.read().splitlines()


def run_bot(api, until, timeout=30, config=None, env=None, linger=0.3):
    """Runs the bot against api until until(bot) holds, and linger seconds more for a request
    too many; its journal."""
    bot = Bot(api, config=config)
    bot.env.update(env or {})
    try:
        bot.start()
        wait_until(lambda: until(bot), timeout=timeout, what="the bot's requests")
        time.sleep(linger)
        return bot.stop()
    finally:
        bot.cleanup()


def gaps(api, method):
    times = [t for t, m, _ in api.requests if m == method]
    return [b - a for a, b in zip(times, times[1:])]


class Resending(unittest.TestCase):
    """An answer that the API refuses for a while is sent again, after the back-off's 1, 2, 4 ...
    s or a 429's retry_after: 5 tries and 60 s of pauses at the most."""

    def assert_pauses(self, measured, pauses):
        self.assertEqual(len(measured), len(pauses), measured)
        for gap, pause in zip(measured, pauses):
            self.assertGreaterEqual(gap, pause - 0.05, measured)
            self.assertLess(gap, pause + 0.8, measured)

    def test_an_answer_is_tried_again_within_the_bound(self):
        failed = (502, "<html>Bad Gateway</html>")
        unavailable = (503, {"ok": False, "error_code": 503, "description": "Service Unavailable"})
        given_up = "thermel-bot: no answer to chat 111: sendMessage: "
        cases = (("a server error, then a rate limit longer than the back-off", [failed, rate_limit(3)], 3, [1, 3], None),
                 ("a server error five times", [unavailable] * 5, 5, [1, 2, 4, 8],
                  given_up + "the Bot API failed: HTTP 503 (5 tries)"),
                 ("a rate limit past the bound", [rate_limit(61)], 1, [], given_up + "rate limited by the Bot API"))
        for what, refusals, tries, pauses, line in cases:
            with self.subTest(what), FakeBotApi([message(1, 111, "/help")], sending=refusals) as api:
                journal = run_bot(api, lambda bot: api.sent or journal_so_far(bot), timeout=25, linger=1.2)
                self.assertEqual(len(api.calls("sendMessage")), tries)
                self.assert_pauses(gaps(api, "sendMessage"), pauses)
                self.assertEqual([m["text"] for m in api.sent], [] if line else [HELP])
                self.assertEqual(journal, [line] if line else [])

    def test_a_photo_is_tried_again_within_the_same_bound(self):
        unavailable = (503, {"ok": False, "error_code": 503, "description": "Service Unavailable"})
        cases = (("a server error, then a rate limit longer than the back-off", [unavailable, rate_limit(3)], 3, [1, 3],
                  None),
                 ("a rate limit past the bound", [rate_limit(61)], 1, [],
                  "thermel-bot: no chart to chat 111: sendPhoto: rate limited by the Bot API"))
        for what, refusals, tries, pauses, line in cases:
            with self.subTest(what), FakeBotApi([message(1, 111, "/chart")], photo_faults=refusals) as api:
                bot = Bot(api)
                chart_stand_in(bot.prog)
                try:
                    bot.start()
                    wait_until(lambda: api.photos or journal_so_far(bot), timeout=25, what="the photo or the line")
                    time.sleep(1.2)  # room for a try too many
                    journal = bot.stop()
                finally:
                    bot.cleanup()
                self.assertEqual(len(api.calls("sendPhoto")), tries)
                self.assert_pauses(gaps(api, "sendPhoto"), pauses)
                self.assertEqual([p["caption"] for p in api.photos],
                                 [] if line else ["Verlauf der letzten 24h\nKitchen: min 21.0 \u00b7 \u00d8 22.0 \u00b7 max 23.0 \u00b0C"])
                self.assertEqual(journal, [line] if line else [])
                self.assertEqual(api.sent, [])

    def test_a_rate_limited_poll_waits_as_long_as_asked(self):
        # The back-off alone would ask again after 1 s.
        with FakeBotApi([message(1, 111, "/help")], faults=[rate_limit(3)]) as api:
            journal = run_bot(api, lambda bot: api.sent)
        self.assert_pauses(gaps(api, "getUpdates")[:1], [3])
        self.assertEqual(journal, ["thermel-bot: getUpdates: rate limited by the Bot API", Faults.AGAIN])

    def test_form_values_reach_the_api_as_written(self):
        # Each character that the form's escaping is for: unescaped, "&" and "=" would cut the
        # text into other fields, "+" would arrive as a blank and "%41" as "A".
        name, remark = "Bed & Breakfast=1", "fan+heater 100% %41 on"
        config = "[BOT]\ntoken = 123:abc\nchat_id = 111\n[0]\nname = %s\ntu1 = 25.0|%s\n" % (name, remark)
        with FakeBotApi([message(1, 111, "/limits")]) as api:
            run_bot(api, lambda bot: api.sent, config=config)
        text = api.sent[0]["text"]
        self.assertIn(name, text)
        self.assertIn(remark, text)
        self.assertEqual(sorted(api.sent[0]), ["chat_id", "parse_mode", "text"])


class Token(unittest.TestCase):
    """A token that the API refuses ends the service with status 3, which its unit does not
    restart for: waiting does not mend it."""

    def test_a_refused_token_ends_the_bot(self):
        unauthorized = (401, {"ok": False, "error_code": 401, "description": "Unauthorized"})
        not_found = (404, {"ok": False, "error_code": 404, "description": "Not Found"})
        cases = (("revoked before the start", {"getMe": unauthorized}, "getMe", "401: Unauthorized"),
                 ("of the wrong form", {"getMe": not_found}, "getMe", "404: Not Found"),
                 ("revoked while it runs", {"getUpdates": unauthorized}, "getUpdates", "401: Unauthorized"))
        for what, refuse, method, said in cases:
            with self.subTest(what), FakeBotApi(refuse=refuse) as api:
                bot = Bot(api)
                try:
                    started = time.monotonic()
                    bot.start()
                    status = bot.process.wait(10)
                    took = time.monotonic() - started
                    journal = bot.stop()
                finally:
                    bot.cleanup()
                self.assertEqual(status, 3)
                self.assertLess(took, 2)
                self.assertEqual(len(api.calls(method)), 1)
                self.assertEqual(journal[-1], "thermel-bot: %s: the Bot API refuses the token (HTTP %s): "
                                              "set BOT:token in thermel.ini" % (method, said))

    def test_the_unit_does_not_restart_for_it(self):
        with open(os.path.join(os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                               "dist", "thermel-bot.service")) as f:
            kept = [line.split("=", 1)[1].split() for line in f if line.startswith("RestartPreventExitStatus=")]
        self.assertEqual(kept, [["1", "3"]])


class Menu(unittest.TestCase):
    COMMANDS = [{"command": "status", "description": "die Temperaturen jetzt und die n\u00e4chsten Schwellen"},
                {"command": "limits", "description": "alle Schwellen"},
                {"command": "chart", "description": "der Verlauf als Bild (6h, 24h, 7d, 30d, 1y)"},
                {"command": "alarms", "description": "die Alarme jetzt: seit wann, quittiert, pausiert, stumm"},
                {"command": "mute", "description": "die Alarme eines Sensors stumm schalten (30min, 2h, 1d)"},
                {"command": "unmute", "description": "die Alarme eines Sensors wieder senden"},
                {"command": "help", "description": "diese Hilfe"}]

    def test_the_commands_are_registered_at_start(self):
        with FakeBotApi([message(1, 111, "/help")]) as api:
            journal = run_bot(api, lambda bot: api.sent)
        self.assertEqual(api.commands, [self.COMMANDS])
        self.assertEqual([r[1] for r in api.requests][:5], ["getMe", "setMyCommands", "getChat", "getChat", "getUpdates"])
        self.assertEqual([r[2]["chat_id"] for r in api.calls("getChat")], ["111", "-222"])
        self.assertEqual(journal, [])

    def test_a_refused_menu_is_said_once_and_the_bot_goes_on(self):
        refused = (400, {"ok": False, "error_code": 400, "description": "Bad Request: BOT_COMMANDS_TOO_MUCH"})
        with FakeBotApi([message(1, 111, "/help")], refuse={"setMyCommands": refused}) as api:
            journal = run_bot(api, lambda bot: api.sent and len(api.calls("getUpdates")) >= 3)
        self.assertEqual(len(api.calls("setMyCommands")), 1)
        self.assertEqual([m["text"] for m in api.sent], [HELP])
        self.assertEqual(journal, ["thermel-bot: setMyCommands: the Bot API refused: HTTP 400: Bad Request: "
                                   "BOT_COMMANDS_TOO_MUCH: clients show no menu of the commands"])


class Https(unittest.TestCase):
    """Over HTTPS against a stand-in with a certificate of the test's own, trusted through
    CURL_CA_BUNDLE: one connection for every call, and no wake-up while a long poll waits."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="thermel-tls-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.tls = certificate(self.folder)

    def test_one_connection_for_every_call_and_a_quiet_long_poll(self):
        with FakeBotApi([message(1, 111, "/help")], hold=4, tls=self.tls) as api:
            bot = Bot(api)
            bot.env["CURL_CA_BUNDLE"] = self.tls[0]
            try:
                bot.start()
                wait_until(lambda: api.sent and len(api.calls("getUpdates")) >= 2, what="the answer")
                # The second poll is held 4 s: the bot sleeps in it (libcurl's easy interface
                # would wake it once a second).
                time.sleep(0.5)
                before = switches(bot.process.pid)
                time.sleep(3)
                woken = switches(bot.process.pid) - before
                api.hold = 0.1
                wait_until(lambda: len(api.calls("getUpdates")) >= 6, what="more polls")
                journal = bot.stop()
            finally:
                bot.cleanup()
        self.assertEqual([m["text"] for m in api.sent], [HELP])
        self.assertEqual(api.connections, 1)
        self.assertLessEqual(woken, 1)
        self.assertEqual(journal, [])

    def test_the_authorities_are_loaded_once_for_every_new_connection(self):
        # A server (or proxy) that closes each connection: every poll is a new TCP and TLS
        # connection, with the system's authorities and the test's to trust, as many as on a Pi.
        bundle = os.path.join(self.folder, "bundle.pem")
        with open(bundle, "w") as out:
            for name in ("/etc/ssl/certs/ca-certificates.crt", self.tls[0]):
                if os.path.exists(name):
                    with open(name) as f:
                        out.write(f.read())
        with FakeBotApi(hold=0, tls=self.tls, close=True) as api:
            bot = Bot(api)
            bot.env["CURL_CA_BUNDLE"] = bundle
            try:
                bot.start()
                wait_until(lambda: len(api.calls("getUpdates")) >= 5, what="the first polls")
                polls, spent = len(api.calls("getUpdates")), cpu_ns(bot.process.pid)
                wait_until(lambda: len(api.calls("getUpdates")) >= polls + 40, timeout=60, what="40 polls")
                polls, spent = len(api.calls("getUpdates")) - polls, cpu_ns(bot.process.pid) - spent
                journal = bot.stop()
            finally:
                bot.cleanup()
        self.assertGreater(api.connections, 40)
        # Each load of the bundle cost 37 ms; a handshake with the store kept costs about 1 ms.
        self.assertLess(spent / 1e6 / polls, 10)
        self.assertEqual(journal, [])

    def test_a_certificate_not_trusted_is_refused(self):
        with FakeBotApi([message(1, 111, "/help")], tls=self.tls) as api:
            bot = Bot(api)
            try:
                bot.start()
                time.sleep(1.5)
                journal = bot.stop()
            finally:
                bot.cleanup()
        self.assertEqual(api.requests, [])
        self.assertEqual(len(journal), 1)
        self.assertTrue(journal[0].startswith("thermel-bot: cannot reach the Bot API: SSL"), journal)


class Redirects(unittest.TestCase):
    def test_a_redirect_is_not_followed(self):
        # An API address that sends every call elsewhere: the bot takes the 302 for an answer
        # that is no JSON and waits, and the address it points to never hears from it.
        taken = []
        with FakeBotApi() as elsewhere:
            class Redirecting(BaseHTTPRequestHandler):
                def do_POST(self):
                    taken.append(self.path)
                    self.rfile.read(int(self.headers.get("Content-Length", 0)))
                    self.send_response(302)
                    self.send_header("Location", elsewhere.url + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

                def log_message(self, *args):
                    pass
            listener, url = serve_locally(Redirecting)
            bot = Bot(elsewhere, api_url=url)
            try:
                bot.start()
                time.sleep(1.5)
                journal = bot.stop()
            finally:
                bot.cleanup()
                listener.shutdown()
                listener.server_close()
        self.assertEqual(elsewhere.connections, 0)
        self.assertEqual(len(taken), 2)  # at 0 and 1 s
        self.assertEqual(journal, ["thermel-bot: getMe: the answer is no JSON object (HTTP 302)"])


def cpu_ns(pid):
    """The processor time that process pid has had, in nanoseconds."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def switches(pid):
    """The times that process pid has been taken off the processor, of its own will or not."""
    with open("/proc/%d/status" % pid) as f:
        return sum(int(line.split()[1]) for line in f if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt")))


if __name__ == "__main__":
    unittest.main()
