"""chatpush-send.sh against a local stand-in for the Telegram Bot API, alone and behind thermel."""

import os
import shutil
import subprocess
import tempfile
import unittest

from fake_telegram import BAD_MARKDOWN, HANG, OK, FakeTelegram
from harness import environment, reply, run_thermel

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "dist", "chatpush-send.sh")
TOKEN = "123456789:AAH-demo_token"
PATH = "/bot%s/sendMessage" % TOKEN


class Chatpush(unittest.TestCase):
    def setUp(self):
        # sleep is a stand-in that records how long the script would have waited.
        self.bin = tempfile.mkdtemp(prefix="chatpush-test-")
        self.slept = os.path.join(self.bin, "slept")
        with open(os.path.join(self.bin, "sleep"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.slept)
        os.chmod(os.path.join(self.bin, "sleep"), 0o755)

    def tearDown(self):
        shutil.rmtree(self.bin)

    def send(self, answers, text="*Kitchen* 25.6\u00b0C  \U0001F53C fan on", chat="111", token=TOKEN, **settings):
        with FakeTelegram(answers) as api:
            env = environment()
            env["PATH"] = self.bin + os.pathsep + env["PATH"]
            env["CHATPUSH_API"] = api.url
            env.update(settings)
            done = subprocess.run(["bash", SCRIPT, token, chat, text], env=env, capture_output=True, timeout=30)
        slept = []
        if os.path.exists(self.slept):
            with open(self.slept) as f:
                slept = f.read().split()
        return done.returncode, done.stderr.decode("utf-8"), api.requests, slept

    def test_posts_the_text_in_markdown(self):
        status, stderr, requests, slept = self.send([OK])
        self.assertEqual((status, stderr, slept), (0, "", []))
        self.assertEqual(requests, [(PATH, {"chat_id": "111", "text": "*Kitchen* 25.6\u00b0C  \U0001F53C fan on",
                                            "parse_mode": "Markdown"}, "application/x-www-form-urlencoded")])

    def test_texts_and_chat_ids_arrive_unchanged(self):
        for chat in ("-1001234567890", "12345678901234", "@my_channel"):
            for text in ("a&b=c+d%20 ?#", "it's \"quoted\"\n$(no) `run`", "@file", "THERMEL  gestartet"):
                with self.subTest(chat=chat, text=text):
                    status, _, requests, _ = self.send([OK], text=text, chat=chat)
                    self.assertEqual(status, 0)
                    self.assertEqual(requests[0][1], {"chat_id": chat, "text": text, "parse_mode": "Markdown"})

    def test_markdown_that_cannot_be_parsed_is_sent_plain(self):
        status, stderr, requests, slept = self.send([BAD_MARKDOWN, OK], text="*my_room* 25.0\u00b0C")
        self.assertEqual((status, stderr, slept), (0, "", []))
        self.assertEqual([r[1] for r in requests], [{"chat_id": "111", "text": "*my_room* 25.0\u00b0C", "parse_mode": "Markdown"},
                                                    {"chat_id": "111", "text": "*my_room* 25.0\u00b0C"}])

    def test_rate_limit_waits_the_time_the_api_asks(self):
        limited = (429, {"ok": False, "error_code": 429, "description": "Too Many Requests: retry after 7",
                         "parameters": {"retry_after": 7}})
        status, stderr, requests, slept = self.send([limited, limited, OK])
        self.assertEqual((status, stderr, slept, len(requests)), (0, "", ["7", "7"], 3))

    def test_rate_limit_longer_than_the_deadline_gives_up(self):
        limited = (429, {"ok": False, "error_code": 429, "parameters": {"retry_after": 120}})
        status, stderr, requests, slept = self.send([limited])
        self.assertEqual((status, slept, len(requests)), (1, [], 1))
        self.assertEqual(stderr, "chatpush-send.sh: rate limited by the API; no time left to retry within 45 s\n")

    def test_server_errors_are_retried_with_back_off(self):
        gateway = (502, "<html>Bad Gateway</html>")
        status, stderr, requests, slept = self.send([gateway, (500, {"ok": False, "description": "Internal"}), OK])
        self.assertEqual((status, stderr, slept, len(requests)), (0, "", ["1", "2"], 3))

    def test_server_errors_without_end_give_up(self):
        status, stderr, requests, slept = self.send([(503, {"ok": False, "description": "Service Unavailable"})] * 9)
        self.assertEqual((status, slept, len(requests)), (1, ["1", "2", "4", "8"], 5))
        self.assertEqual(stderr, "chatpush-send.sh: API error 503: Service Unavailable; gave up after 5 attempts\n")

    def test_api_that_does_not_answer_is_given_up_on(self):
        status, stderr, requests, slept = self.send([HANG] * 3, CHATPUSH_TIMEOUT="0.3", CHATPUSH_RETRIES="2")
        self.assertEqual((status, slept, len(requests)), (1, ["1", "2"], 3))
        self.assertEqual(stderr, "chatpush-send.sh: no answer from the API in time; gave up after 3 attempts\n")

    def test_no_api_to_connect_to(self):
        status, stderr, _, slept = self.send([], CHATPUSH_API="http://127.0.0.1:9", CHATPUSH_RETRIES="1")
        self.assertEqual((status, slept), (1, ["1"]))
        self.assertEqual(stderr, "chatpush-send.sh: cannot connect to the API; gave up after 2 attempts\n")

    def test_refusals_are_final(self):
        cases = (((401, {"ok": False, "error_code": 401, "description": "Unauthorized"}), "HTTP 401: Unauthorized"),
                 ((400, {"ok": False, "description": "Bad Request: chat not found"}), "HTTP 400: Bad Request: chat not found"),
                 ((200, {"ok": False, "description": "odd"}), "HTTP 200: odd"),
                 ((403, "Forbidden"), "HTTP 403: no description"))
        for answer, why in cases:
            with self.subTest(why=why):
                status, stderr, requests, slept = self.send([answer, OK])
                self.assertEqual((status, len(requests), slept), (1, 1, []))
                self.assertEqual(stderr, "chatpush-send.sh: the API refused the message: %s\n" % why)
                self.assertNotIn(TOKEN, stderr)

    def test_unusable_arguments(self):
        cases = (("", "chatpush-send.sh: no bot token: set BOT:token in thermel.ini\n"),
                 ("123/../x?y", "chatpush-send.sh: the bot token holds characters no token has\n"))
        for token, message in cases:
            with self.subTest(token=token):
                status, stderr, requests, _ = self.send([OK], token=token)
                self.assertEqual((status, stderr, requests), (2, message, []))
        status, stderr, requests, _ = self.send([OK], chat="")
        self.assertEqual((status, stderr, requests), (2, "chatpush-send.sh: no chat id\n", []))

    def test_token_stays_off_curl_command_line(self):
        # A curl stand-in shows the arguments it got, then hands over to the real one.
        real = shutil.which("curl")
        with open(os.path.join(self.bin, "curl"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s.curl"\nexec %s "$@"\n' % (self.slept, real))
        os.chmod(os.path.join(self.bin, "curl"), 0o755)
        status, _, requests, _ = self.send([OK])
        self.assertEqual((status, requests[0][0]), (0, PATH))
        with open(self.slept + ".curl") as f:
            arguments = f.read()
        self.assertIn("chat_id=111", arguments)
        self.assertNotIn("123456789", arguments)


class BehindThermel(unittest.TestCase):
    def test_thermel_posts_through_the_script(self):
        config = "[BOT]\ntoken = %s\nchat_id = 111\nchat_id2 = -222\n[2]\nname = Kitchen\ntu1 = 25.0|fan on\n" % TOKEN
        with FakeTelegram([]) as api:
            os.environ["CHATPUSH_API"] = api.url
            try:
                with open(SCRIPT) as f:
                    run = run_thermel(config, reply(0, 0, 249) + reply(0, 0, 256), script=f.read())
            finally:
                del os.environ["CHATPUSH_API"]
        self.assertEqual((run.status, run.stderr), (3, "ERROR: program %s/prog/fan not found!\n" % run.folder))
        texts = [(r[1]["chat_id"], r[1]["text"]) for r in api.requests]
        self.assertEqual(texts, [("111", "THERMEL  gestartet"), ("-222", "THERMEL  gestartet"),
                                 ("111", "*Kitchen* 25.6\u00b0C  \U0001F53C fan on"),
                                 ("-222", "*Kitchen* 25.6\u00b0C  \U0001F53C fan on")])


if __name__ == "__main__":
    unittest.main()
