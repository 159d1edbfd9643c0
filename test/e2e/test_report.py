"""thermel-report end to end against the Bot API stand-in, with a stand-in for thermel-chart:
the report once a day to each chat, also when the API turns one chat away for a while, the
photo sent again as the bot's answers are, the settings it needs, and the morning without a
history."""

import os
import subprocess
import time
import unittest

from fake_botapi import FakeBotApi
from harness import BUILD
from test_bot import Bot, chart_stand_in, rate_limit

REPORT = os.path.join(BUILD, "thermel-report")
CONFIG = "[BOT]\ntoken = 123:abc\nchat_id = 111\nchat_id2 = @kitchen\n[HISTORY]\nreport = 00:00\n[0]\nname = Kitchen\n"
NO_HISTORY = ("Kein Morgenbericht: Es gibt noch keinen Verlauf der Messwerte. thermel-history zeichnet ihn auf, "
              "sobald es l\u00e4uft und thermel seinen Export schreibt.")


class Report(unittest.TestCase):
    def place(self, api, config=CONFIG, history=True):
        """The report's program directory beside the chart's stand-in, with a history file (its
        content is the stand-in's business) unless said."""
        bot = Bot(api, config=config)
        self.addCleanup(bot.cleanup)
        os.symlink(REPORT, os.path.join(bot.prog, "thermel-report"))
        chart_stand_in(bot.prog)
        bot.env["RUNTIME_DIRECTORY"] = os.path.join(bot.root, "run")  # no working copy there
        if history:
            open(os.path.join(bot.state, "history.rrd"), "w").close()
        return bot

    def run_report(self, bot, runs=1):
        return [subprocess.run([os.path.join(bot.prog, "thermel-report")], env=bot.env, capture_output=True, text=True,
                               timeout=120) for _ in range(runs)]

    def caption(self):
        day = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 86400))
        return "Gestern, %s:\nKitchen: min 21.0 \u00b7 max 23.0 \u00b0C" % day

    def test_a_chat_turned_away_gets_the_report_at_a_later_run(self):
        # A rate limit longer than the resending's bound: the chat's report is left to the next
        # run, and the chat that got it does not get it again.
        line = "thermel-report: no report to chat %s: sendPhoto: rate limited by the Bot API: tried again at the next run"
        for what, faults, first, later in (("the first chat", [rate_limit(61)], "@kitchen", "111"),
                                           ("the second chat", [None, rate_limit(61)], "111", "@kitchen")):
            with self.subTest(what), FakeBotApi(photo_faults=faults) as api:
                runs = self.run_report(self.place(api), runs=3)
            self.assertEqual([(r.returncode, r.stderr) for r in runs], [(1, line % later + "\n"), (0, ""), (0, "")])
            self.assertEqual([(p["chat_id"], p["caption"]) for p in api.photos],
                             [(first, self.caption()), (later, self.caption())])

    def test_the_photo_is_sent_again_as_an_answer_is(self):
        unavailable = (503, {"ok": False, "error_code": 503, "description": "Service Unavailable"})
        with FakeBotApi(photo_faults=[unavailable, rate_limit(2)]) as api:
            runs = self.run_report(self.place(api))
        self.assertEqual([(r.returncode, r.stderr) for r in runs], [(0, "")])
        times = [t for t, method, _ in api.requests if method == "sendPhoto"]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertEqual(len(gaps), 3, gaps)  # 111 three times, then @kitchen
        for gap, pause in zip(gaps, [1, 2]):
            self.assertGreaterEqual(gap, pause - 0.05, gaps)
            self.assertLess(gap, pause + 0.8, gaps)
        self.assertEqual([p["chat_id"] for p in api.photos], ["111", "@kitchen"])

    def test_a_refusal_for_good_is_said_once_a_day(self):
        refused = (403, {"ok": False, "error_code": 403, "description": "Forbidden: bot was blocked by the user"})
        with FakeBotApi(photo_faults=[refused]) as api:
            runs = self.run_report(self.place(api), runs=2)
        self.assertEqual([(r.returncode, r.stderr) for r in runs],
                         [(1, "thermel-report: no report to chat 111: sendPhoto: the Bot API refused: HTTP 403: Forbidden: "
                              "bot was blocked by the user: not tried again today\n"), (0, "")])
        self.assertEqual([p["chat_id"] for p in api.photos], ["@kitchen"])
        self.assertEqual(len(api.calls("sendPhoto")), 2)

    def test_the_day_of_an_earlier_version_stands_for_every_chat(self):
        with FakeBotApi() as api:
            bot = self.place(api)
            with open(os.path.join(bot.state, "report-sent"), "w") as f:
                f.write(time.strftime("%Y-%m-%d\n", time.gmtime()))
            runs = self.run_report(bot)
        self.assertEqual([(r.returncode, r.stderr) for r in runs], [(0, "")])
        self.assertEqual(api.requests, [])

    def test_settings_it_needs(self):
        cases = (("an empty chat", CONFIG.replace("chat_id = 111\nchat_id2 = @kitchen\n", "chat_id =\n"),
                  "thermel-report: no chat for the report: set BOT:chat_id in thermel.ini\n"),
                 ("no token", CONFIG.replace("token = 123:abc\n", ""),
                  "thermel-report: no bot token: set BOT:token in thermel.ini for the report\n"))
        for what, config, said in cases:
            with self.subTest(what), FakeBotApi() as api:
                runs = self.run_report(self.place(api, config=config))
                self.assertEqual([(r.returncode, r.stderr) for r in runs], [(1, said)])
                self.assertEqual(api.requests, [])

    def test_without_a_history_the_chats_are_told_once(self):
        with FakeBotApi() as api:
            bot = self.place(api, history=False)
            runs = self.run_report(bot, runs=3)
        stored = os.path.join(bot.state, "history.rrd")
        self.assertEqual([(r.returncode, r.stderr) for r in runs],
                         [(1, "thermel-report: no history yet (%s: No such file or directory): the chats are told so in "
                              "place of the report\n" % stored), (0, ""), (0, "")])
        self.assertEqual([(m["chat_id"], m["text"]) for m in api.sent], [("111", NO_HISTORY), ("@kitchen", NO_HISTORY)])
        self.assertEqual(api.photos, [])


if __name__ == "__main__":
    unittest.main()
