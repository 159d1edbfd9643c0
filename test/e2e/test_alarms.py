"""thermel-bot's alarms end to end against the Bot API stand-in, on real short times: an alarm
told at once (also when out of range at the start), its reminders, the buttons (acknowledge,
snooze, forged and stale presses, strangers), the all-clear, the state across restarts, the
outbox while the API fails, quiet hours, the commands, and what a stale export does not do."""

import glob
import json
import os
import re
import time
import unittest

from fake_botapi import FakeBotApi, message, press
from test_bot import Bot
from harness import Background, reply, wait_until

CONFIG = """\
[BOT]
token = 123:abc
chat_id = 111
chat_id2 = -222
[EXPORT]
textfile = %s
[ALARM]
reminder = 2s
snooze = 3s 1h
%s
[0]
name = K\u00fchlschrank
tu1 = 10.0|warm
alarm_high = 7.5
[1]
name = Garage
alarm_low = 2.0
[2]
name = Keller
"""
BEGIN = re.compile(r"^\U0001f6a8 K\u00fchlschrank: (-?\d+\.\d) \u00b0C, \u00fcber 7\.5 \u00b0C \(seit \d\d:\d\d\)$")
REMINDER = re.compile(r"^\u23f0 K\u00fchlschrank: (-?\d+\.\d) \u00b0C, seit \d+ s \u00fcber 7\.5 \u00b0C, "
                      r"h\u00f6chstens (-?\d+\.\d) \u00b0C$")


def alarm_bot(api, extra=""):
    bot = Bot(api, config="")
    with open(bot.config, "w") as f:
        f.write(CONFIG % (bot.prom, extra))
    return bot


def put_export(bot, readings, age=0, cycle=60):
    """Writes the export as thermel does (a file beside it, renamed over it): readings is
    {sensor: celsius or (celsius, simulated)}, read age seconds ago."""
    now = int(time.time()) - age
    names = {0: "K\u00fchlschrank", 1: "Garage", 2: "Keller"}
    lines = ["thermel_poll_cycle_seconds %d" % cycle]
    for sensor, value in readings.items():
        celsius, simulated = value if isinstance(value, tuple) else (value, False)
        lines.append('thermel_temperature_celsius{sensor="%d",name="%s",simulated="%s"} %.1f'
                     % (sensor, names[sensor], "true" if simulated else "false", celsius))
        lines.append('thermel_reading_timestamp_seconds{sensor="%d",name="%s"} %d' % (sensor, names[sensor], now))
    lines += ["thermel_last_poll_timestamp_seconds %d" % now, "thermel_last_reading_timestamp_seconds %d" % now]
    with open(bot.prom + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(bot.prom + ".new", bot.prom)


def texts(api, chat=None, pattern=None):
    with api.lock:
        sent = list(api.sent)
    return [m["text"] for m in sent if (chat is None or m["chat_id"] == chat)
            and (pattern is None or re.match(pattern, m["text"]))]


def sent_matching(api, pattern):
    with api.lock:
        return [(i, m) for i, m in enumerate(api.sent) if re.match(pattern, m["text"])]


def keyboard(form):
    return [[(b["text"], b["callback_data"]) for b in row] for row in json.loads(form["reply_markup"])["inline_keyboard"]]


class Alarms(unittest.TestCase):
    def setUp(self):
        self.api = FakeBotApi().__enter__()
        self.bot = alarm_bot(self.api)

    def tearDown(self):
        self.bot.cleanup()
        self.api.__exit__(None, None, None)

    def begun(self, count=2):
        """Waits for the begin messages to both chats; (index, form) of each."""
        return wait_until(lambda: len(sent_matching(self.api, BEGIN)) >= count and sent_matching(self.api, BEGIN),
                          what="the alarm's begin")

    def test_out_of_range_at_start_reminders_and_the_all_clear(self):
        put_export(self.bot, {0: 13.1, 1: 5.0, 2: 20.0})
        self.bot.start()
        begun = self.begun()
        self.assertEqual(sorted(m["chat_id"] for _, m in begun), ["-222", "111"])
        self.assertEqual(BEGIN.match(begun[0][1]["text"]).group(1), "13.1")
        self.assertEqual(keyboard(begun[0][1]), [[("Erledigt", "a:0:1")],
                                                  [("3 s schlummern", "s:0:1:3"), ("1 h schlummern", "s:0:1:3600")]])
        first = time.monotonic()
        put_export(self.bot, {0: 13.6, 1: 5.0})
        wait_until(lambda: texts(self.api, "111", REMINDER), timeout=10, what="a reminder")
        self.assertGreaterEqual(time.monotonic() - first, 1.5)
        put_export(self.bot, {0: 9.0, 1: 5.0})
        reminders = wait_until(lambda: [t for t in texts(self.api, "111", REMINDER) if REMINDER.match(t).group(1) == "9.0"],
                               timeout=10, what="a reminder with the reading now")
        self.assertEqual(REMINDER.match(reminders[0]).group(2), "13.6")  # the extreme so far
        put_export(self.bot, {0: 7.4, 1: 5.0})  # inside the hysteresis (7.5 - 0.2): not yet over
        time.sleep(1)
        self.assertEqual(texts(self.api, pattern="\u2705"), [])
        put_export(self.bot, {0: 6.8, 1: 5.0})
        clear = wait_until(lambda: texts(self.api, pattern="\u2705"), what="the all-clear")
        self.assertRegex(clear[0], r"^\u2705 K\u00fchlschrank wieder 6\.8 \u00b0C: \d+ s \u00fcber 7\.5 \u00b0C, "
                                   r"h\u00f6chstens 13\.6 \u00b0C$")
        wait_until(lambda: len(texts(self.api, pattern="\u2705")) == 2, what="the all-clear in both chats")
        self.assertNotIn("reply_markup", [m for m in self.api.sent if m["text"].startswith("\u2705")][0])
        # Every message that carried buttons has them taken off: the last one in each chat.
        with_buttons = {(m["chat_id"], str(i + 1)) for i, m in enumerate(self.api.sent) if "reply_markup" in m}
        wait_until(lambda: with_buttons <= {(e["chat_id"], e["message_id"]) for e in self.api.edits},
                   what="the buttons taken off")
        count = len(self.api.sent)
        time.sleep(2.5)
        self.assertEqual(len(self.api.sent), count)  # no reminder after the end
        self.assertEqual(len(texts(self.api, pattern=BEGIN)), 2)
        journal = self.bot.stop()
        self.assertEqual([line for line in journal if "given up" in line], [])

    def test_acknowledge_stops_the_reminders_and_tells_the_other_chat(self):
        put_export(self.bot, {0: 13.1})
        self.bot.start()
        begun = self.begun()
        index, form = [b for b in begun if b[1]["chat_id"] == "111"][0]
        self.api.add(press(1, 111, index + 1, "a:0:1"))
        wait_until(lambda: self.api.answered, what="the press answered")
        self.assertEqual(self.api.answered[0]["text"], "Quittiert")
        self.assertEqual(self.api.answered[0]["callback_query_id"], "press-1")
        told = wait_until(lambda: texts(self.api, "-222", "\U0001f44d"), what="the other chat told")
        self.assertEqual(told, ["\U0001f44d K\u00fchlschrank: quittiert von Anna"])
        self.assertEqual(texts(self.api, "111", "\U0001f44d"), [])
        wait_until(lambda: len(self.api.edits) >= 2, what="the buttons off in both chats")
        count = len(texts(self.api, pattern=REMINDER))
        time.sleep(3)
        self.assertEqual(len(texts(self.api, pattern=REMINDER)), count)
        # A second press: it is done already.
        self.api.add(press(2, -222, index + 2, "a:0:1", first_name=None, username="bert"))
        wait_until(lambda: len(self.api.answered) == 2, what="the second press answered")
        self.assertEqual(self.api.answered[1]["text"], "Schon quittiert von Anna")
        self.bot.stop()

    def test_snooze_pauses_the_reminders_for_its_time(self):
        put_export(self.bot, {0: 13.1})
        self.bot.start()
        begun = self.begun()
        index = [b for b in begun if b[1]["chat_id"] == "111"][0][0]
        self.api.add(press(1, 111, index + 1, "s:0:1:3"))
        wait_until(lambda: self.api.answered, what="the press answered")
        pressed = time.monotonic()
        self.assertRegex(self.api.answered[0]["text"], r"^Keine Erinnerung bis \d\d:\d\d$")
        told = wait_until(lambda: texts(self.api, "-222", "\U0001f4a4"), what="the other chat told")
        self.assertRegex(told[0], r"^\U0001f4a4 K\u00fchlschrank: keine Erinnerung bis \d\d:\d\d \(Anna\)$")
        count = len(texts(self.api, pattern=REMINDER))
        wait_until(lambda: len(texts(self.api, pattern=REMINDER)) > count, timeout=10, what="the reminders again")
        self.assertGreaterEqual(time.monotonic() - pressed, 2.5)
        # The reminder after the snooze carries buttons again.
        self.assertIn("reply_markup", [m for m in self.api.sent if REMINDER.match(m["text"])][-1])
        self.bot.stop()

    def test_presses_that_change_nothing(self):
        put_export(self.bot, {0: 13.1})
        self.bot.start()
        begun = self.begun()
        index = [b for b in begun if b[1]["chat_id"] == "111"][0][0]
        cases = [("a stranger", press(1, 999, index + 1, "a:0:1"), "Nicht erlaubt"),
                 ("forged", press(2, 111, index + 1, "a:0:1;rm"), "Ung\u00fcltige Taste"),
                 ("a snooze not offered", press(3, 111, index + 1, "s:0:1:60"), "Ung\u00fcltige Taste"),
                 ("oversized", press(4, 111, index + 1, "a:0:1" + "0" * 70), "Ung\u00fcltige Taste"),
                 ("a sensor without range", press(5, 111, index + 1, "a:2:1"), "Ung\u00fcltige Taste"),
                 ("a leading zero", press(6, 111, index + 1, "a:0:01"), "Ung\u00fcltige Taste"),
                 ("no data", press(7, 111, index + 1, ""), "Ung\u00fcltige Taste"),
                 ("stale", press(8, 111, index + 1, "a:0:99"), "Dieser Alarm ist vorbei")]
        for update_id, (what, update, _) in enumerate(cases):
            self.api.add(update)
        wait_until(lambda: len(self.api.answered) == len(cases), what="every press answered")
        self.assertEqual([(a["callback_query_id"], a["text"]) for a in self.api.answered],
                         [(u["callback_query"]["id"], line) for _, u, line in cases])
        # Only the stale press takes its message's buttons off; the alarm goes on.
        wait_until(lambda: self.api.edits, what="the stale message's buttons off")
        self.assertEqual([(e["chat_id"], e["message_id"]) for e in self.api.edits], [("111", str(index + 1))])
        wait_until(lambda: texts(self.api, "111", REMINDER), timeout=10, what="a reminder all the same")
        self.assertEqual(texts(self.api, pattern="\U0001f44d"), [])
        journal = self.bot.stop()
        self.assertIn("thermel-bot: a button pressed in chat 999, which thermel.ini does not name: refused", journal)

    def test_a_folder_that_comes_later_is_watched(self):
        # /run/thermel comes with thermel's service, which may start after the bot.
        folder = os.path.join(self.bot.root, "run")
        self.bot.prom = os.path.join(folder, "thermel.prom")
        with open(self.bot.config, "w") as f:
            f.write(CONFIG % (self.bot.prom, ""))
        self.bot.start()
        wait_until(lambda: self.api.calls("getUpdates"), what="the first poll")
        os.mkdir(folder)
        put_export(self.bot, {0: 13.1})
        self.begun()
        put_export(self.bot, {0: 5.0})
        wait_until(lambda: texts(self.api, "111", "\u2705"), what="the all-clear")
        journal = self.bot.stop()
        self.assertEqual(journal[:2], ["thermel-bot: cannot watch %s for the export: No such file or directory; looking "
                                       "again every 5 s" % folder, "thermel-bot: watches %s for the export again" % folder])

    def test_a_stale_export_starts_nothing(self):
        put_export(self.bot, {0: 13.1, 1: -5.0}, age=3600)
        self.api.add(message(1, 111, "/alarms"))
        self.bot.start()
        wait_until(lambda: self.api.sent, what="the answer")
        time.sleep(1)
        self.assertEqual(texts(self.api), ["Keine Alarme."])
        self.bot.stop()

    def test_the_commands(self):
        put_export(self.bot, {0: 13.1, 1: 5.0})
        self.bot.start()
        self.begun()

        def ask(number, text):
            self.api.add(message(number, 111, text))
            return wait_until(lambda: texts(self.api, "111")[-1] if len(texts(self.api, "111")) > count[0] else None,
                              what="the answer to %s" % text)
        count = [len(texts(self.api, "111"))]
        answers = []
        for number, text in enumerate(["/alarms", "/mute Garage 1h", "/mute k\u00fchlschrank 5", "/mute Dach 1h",
                                       "/mute Keller 1h", "/mute 0 2h", "/alarms", "/unmute 1", "/unmute Garage",
                                       "/status"], 1):
            # A reminder may come between: only what answers counts.
            self.api.add(message(number, 111, text))
            answer = wait_until(lambda: [t for t in texts(self.api, "111")[count[0]:] if not REMINDER.match(t)],
                                what="the answer to %s" % text)
            count[0] = len(texts(self.api, "111"))
            answers.append(answer[0])
        since = r"seit \d\d:\d\d \(\d+ s\)"
        self.assertRegex(answers[0], r"^\U0001f6a8 K\u00fchlschrank: 13\.1 \u00b0C, \u00fcber 7\.5 \u00b0C %s$" % since)
        self.assertRegex(answers[1], r"^\U0001f515 Garage stumm bis \d\d:\d\d \(1 h\)\.$")
        self.assertEqual(answers[2], "\u201e5\u201c ist keine Dauer (etwa 30min, 2h, 1d). So geht es: /mute SENSOR DAUER, "
                                     "etwa /mute K\u00fchlschrank 2h")
        self.assertEqual(answers[3], "Keinen Sensor \u201eDach\u201c gefunden.")
        self.assertEqual(answers[4], "Keller hat keinen Alarmbereich.")
        self.assertRegex(answers[5], r"^\U0001f515 K\u00fchlschrank stumm bis \d\d:\d\d \(2 h\)\.$")
        self.assertRegex(answers[6], r"^\U0001f6a8 K\u00fchlschrank: 13\.1 \u00b0C, \u00fcber 7\.5 \u00b0C %s, "
                                     r"stumm bis \d\d:\d\d\n\U0001f515 Garage: stumm bis \d\d:\d\d$" % since)
        self.assertEqual(answers[7], "\U0001f514 Garage ist nicht mehr stumm.")
        self.assertEqual(answers[8], "Garage ist nicht stumm.")
        lines = answers[9].splitlines()
        self.assertEqual([line for line in lines if "\U0001f6a8" in line],
                         ["*K\u00fchlschrank* 13.1\u00b0C, vor %s s \U0001f6a8 \u00fcber 7.5 \u00b0C"
                          % re.search(r"vor (\d+) s \U0001f6a8", answers[9]).group(1)])
        self.assertEqual([line for line in lines if line.startswith("*Garage*")],
                         [re.search(r"\*Garage\* 5\.0\u00b0C, vor \d+ s$", answers[9], re.M).group(0)])
        # Muted: no reminders.
        count = len(texts(self.api, pattern=REMINDER))
        time.sleep(3)
        self.assertEqual(len(texts(self.api, pattern=REMINDER)), count)
        self.bot.stop()

    def test_an_alarm_begun_while_muted_is_told_when_unmuted(self):
        put_export(self.bot, {0: 5.0})
        self.api.add(message(1, 111, "/mute K\u00fchlschrank 1h"))
        self.bot.start()
        wait_until(lambda: texts(self.api), what="the mute's answer")
        put_export(self.bot, {0: 13.1})
        time.sleep(1.5)
        self.assertEqual(texts(self.api, pattern=BEGIN), [])
        self.api.add(message(2, 111, "/unmute K\u00fchlschrank"))
        self.begun()
        self.bot.stop()

    def test_simulated_readings_say_so(self):
        put_export(self.bot, {0: (13.1, True)})
        self.bot.start()
        begun = wait_until(lambda: texts(self.api, "111", "\U0001f6a8"), what="the begin")
        self.assertRegex(begun[0], r"^\U0001f6a8 K\u00fchlschrank: 13\.1 \u00b0C \(simuliert\), \u00fcber 7\.5 \u00b0C")
        put_export(self.bot, {0: (6.0, True)})
        clear = wait_until(lambda: texts(self.api, "111", "\u2705"), what="the all-clear")
        self.assertRegex(clear[0], r"^\u2705 K\u00fchlschrank wieder 6\.0 \u00b0C \(simuliert\): ")
        self.bot.stop()

    def test_the_lower_bound(self):
        put_export(self.bot, {1: -1.5})
        self.bot.start()
        begun = wait_until(lambda: texts(self.api, "111", "\U0001f6a8"), what="the begin")
        self.assertRegex(begun[0], r"^\U0001f6a8 Garage: -1\.5 \u00b0C, unter 2\.0 \u00b0C \(seit \d\d:\d\d\)$")
        put_export(self.bot, {1: 2.2})
        clear = wait_until(lambda: texts(self.api, "111", "\u2705"), what="the all-clear")
        self.assertRegex(clear[0], r"^\u2705 Garage wieder 2\.2 \u00b0C: \d+ s unter 2\.0 \u00b0C, mindestens -1\.5 \u00b0C$")
        self.bot.stop()

    def test_a_state_that_cannot_be_written_is_said_once(self):
        # A folder where the temporary file goes fails every write, as full storage does, while
        # each export changes the alarm.
        blocker = os.path.join(self.bot.state, "bot-alarms.tmp")
        os.mkdir(blocker)
        put_export(self.bot, {0: 13.1})
        self.bot.start()
        self.begun()
        for celsius in (13.5, 14.0, 14.5):
            put_export(self.bot, {0: celsius})
            wait_until(lambda: [t for t in texts(self.api, "111", REMINDER) if REMINDER.match(t).group(2) == "%.1f" % celsius],
                       timeout=10, what="a reminder with the extreme %.1f" % celsius)
        os.rmdir(blocker)
        put_export(self.bot, {0: 6.8})
        wait_until(lambda: os.path.exists(os.path.join(self.bot.state, "bot-alarms")), what="the state written")
        journal = self.bot.stop()
        self.assertEqual([line for line in journal if "cannot write" in line],
                         ["thermel-bot: cannot write %s: File exists" % blocker])
        self.assertEqual([line for line in journal if "written again" in line],
                         ["thermel-bot: %s is written again" % os.path.join(self.bot.state, "bot-alarms")])


class BesideThermel(unittest.TestCase):
    def test_thermels_own_exports_begin_and_end_the_alarm(self):
        # The bot runs first; thermel starts with the fridge warm (its first poll takes the
        # reading as its reference and tells nothing), then it cools down.
        with FakeBotApi() as api:
            bot = alarm_bot(api)
            with open(bot.config) as f:
                config = f.read().replace("[EXPORT]", "[SERVER]\npollcycle = 1\nemoji = 0\n[EXPORT]")
            with open(bot.config, "w") as f:
                f.write(config)
            bot.start()
            server = Background(config.replace("chat_id = 111\nchat_id2 = -222\n", ""),
                                reply(131, 50) * 3 + reply(60, 50) * 3, time_scale=1)
            try:
                begun = wait_until(lambda: texts(api, "111", BEGIN), timeout=30, what="the begin")
                clear = wait_until(lambda: texts(api, "111", "\u2705"), timeout=30, what="the all-clear")
                self.assertEqual(server.finish(timeout=60)[0], 3)
                bot.stop()
            finally:
                server.cleanup()
                bot.cleanup()
        self.assertEqual(BEGIN.match(begun[0]).group(1), "13.1")
        self.assertRegex(clear[0], r"^\u2705 K\u00fchlschrank wieder 6\.0 \u00b0C: \d+ s \u00fcber 7\.5 \u00b0C, "
                                   r"h\u00f6chstens 13\.1 \u00b0C$")
        self.assertEqual(len(texts(api, pattern=BEGIN)), 2)


class Quiet(unittest.TestCase):
    def test_messages_in_quiet_hours_go_silently(self):
        now = time.gmtime()  # the bot runs with TZ=UTC
        minute = now.tm_hour * 60 + now.tm_min
        span = "%02d:%02d-%02d:%02d" % ((minute - 2) % 1440 // 60, (minute - 2) % 60, (minute + 3) % 1440 // 60,
                                        (minute + 3) % 60)
        outside = "%02d:%02d-%02d:%02d" % ((minute + 10) % 1440 // 60, (minute + 10) % 60,
                                           (minute + 20) % 1440 // 60, (minute + 20) % 60)
        for quiet, silent in ((span, "true"), (outside, None)):
            with self.subTest(quiet=quiet), FakeBotApi() as api:
                bot = alarm_bot(api, "quiet = %s" % quiet)
                try:
                    put_export(bot, {0: 13.1})
                    bot.start()
                    wait_until(lambda: len(texts(api, pattern=REMINDER)) >= 2, timeout=10, what="a reminder")
                    bot.stop()
                finally:
                    bot.cleanup()
                self.assertEqual({m.get("disable_notification") for m in api.sent}, {silent})


class Restarts(unittest.TestCase):
    """A restart neither tells an alarm again nor forgets it, in each of its states."""

    def run_bot(self, api, bot, until, what, timeout=15):
        bot.start()
        try:
            wait_until(until, timeout=timeout, what=what)
        finally:
            journal = bot.stop()
        return journal

    def test_open_acknowledged_and_snoozed(self):
        for state in ("open", "acknowledged", "snoozed"):
            with self.subTest(state), FakeBotApi() as api:
                bot = alarm_bot(api)
                try:
                    put_export(bot, {0: 13.1})
                    self.run_bot(api, bot, lambda: len(texts(api, pattern=BEGIN)) == 2, "the begin")
                    index = [i for i, m in enumerate(api.sent) if m["chat_id"] == "111"][0]
                    if state != "open":
                        bot.start()
                        api.add(press(1, 111, index + 1, "a:0:1" if state == "acknowledged" else "s:0:1:3"))
                        wait_until(lambda: api.answered, what="the press")
                        pressed = time.monotonic()
                        bot.stop()
                    reminded = len(texts(api, pattern=REMINDER))
                    bot.start()
                    if state == "acknowledged":
                        time.sleep(3)
                        self.assertEqual(len(texts(api, pattern=REMINDER)), reminded)
                    else:
                        wait_until(lambda: len(texts(api, pattern=REMINDER)) > reminded, timeout=10, what="a reminder")
                        if state == "snoozed":
                            self.assertGreaterEqual(time.monotonic() - pressed, 2.5)
                    self.assertEqual(len(texts(api, pattern=BEGIN)), 2)
                    # The alarm is known still: its end is told.
                    put_export(bot, {0: 5.0})
                    wait_until(lambda: len(texts(api, pattern="\u2705")) == 2, what="the all-clear")
                    bot.stop()
                finally:
                    bot.cleanup()

    def test_the_outbox_waits_out_the_api_and_a_restart(self):
        limited = (429, {"ok": False, "error_code": 429, "description": "Too Many Requests: retry after 3",
                         "parameters": {"retry_after": 3}})
        with FakeBotApi() as api:
            api.sending = [(502, {"ok": False, "error_code": 502, "description": "Bad Gateway"}), limited]
            bot = alarm_bot(api)
            try:
                put_export(bot, {0: 13.1})
                bot.start()
                wait_until(lambda: not api.sending, what="both faults")
                limited_at = time.monotonic()
                # Commands are answered meanwhile.
                api.add(message(1, 111, "/help"))
                wait_until(lambda: texts(api), what="the answer to /help")
                self.assertEqual(texts(api, pattern=BEGIN), [])
                wait_until(lambda: len(texts(api, pattern=BEGIN)) == 2, what="the begin, sent once answered")
                self.assertGreaterEqual(time.monotonic() - limited_at, 2.5)
                bot.stop()
                # Pending in the outbox when the bot stops: sent by the next one, once.
                api.sending = [limited] * 1
                put_export(bot, {0: 5.0})
                bot.start()
                wait_until(lambda: not api.sending, what="the fault")
                bot.stop()
                with open(os.path.join(bot.state, "bot-alarms")) as f:
                    waiting = [(o["chat"], o["text"]) for o in json.load(f)["outbox"] if o["method"] == "sendMessage"]
                self.assertEqual([(chat, text[:1]) for chat, text in waiting], [("111", "\u2705"), ("-222", "\u2705")])
                bot.start()
                wait_until(lambda: len(texts(api, pattern="\u2705")) == 2, what="the all-clear after the restart")
                time.sleep(1)
                bot.stop()
                self.assertEqual(len(texts(api, pattern=BEGIN)), 2)
                self.assertEqual(len(texts(api, pattern="\u2705")), 2)
            finally:
                bot.cleanup()

    def test_a_damaged_state_file_is_said_and_set_aside(self):
        with FakeBotApi() as api:
            bot = alarm_bot(api)
            try:
                with open(os.path.join(bot.state, "bot-alarms"), "w") as f:
                    f.write('{"next_id": "x"')
                put_export(bot, {0: 13.1})
                journal = self.run_bot(api, bot, lambda: len(texts(api, pattern=BEGIN)) == 2, "the begin")
                aside = glob.glob(os.path.join(bot.state, "bot-alarms.damaged-*"))
                self.assertEqual(len(aside), 1)
                with open(aside[0]) as f:
                    self.assertEqual(f.read(), '{"next_id": "x"')
                self.assertEqual([line for line in journal if "damaged" in line],
                                 ["thermel-bot: %s is damaged: kept as %s, starting without alarms"
                                  % (os.path.join(bot.state, "bot-alarms"), aside[0])])
                with open(os.path.join(bot.state, "bot-alarms")) as f:
                    self.assertEqual(json.load(f)["sensors"]["0"]["alarm"]["id"], 1)
            finally:
                bot.cleanup()


if __name__ == "__main__":
    unittest.main()
