"""chatpush-send.sh against a local stand-in for the Telegram Bot API, alone and behind thermel."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from fake_telegram import BAD_MARKDOWN, HANG, OK, FakeTelegram
from harness import environment, reply, run_thermel

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "dist", "chatpush-send.sh")
TOKEN = "123456789:AAH-demo_token"
PATH = "/bot%s/sendMessage" % TOKEN


class Chatpush(unittest.TestCase):
    """The script runs with the real sleep and clock: the waits between attempts and the time
    limits are measured on the wall clock, from the arrival of each request at the stand-in."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="chatpush-test-")

    def tearDown(self):
        shutil.rmtree(self.bin)

    def send(self, answers, text="*Kitchen* 25.6\u00b0C  \U0001F53C fan on", chat="111", token=TOKEN, arguments=None,
             timeout=60, **settings):
        """Returns the status, standard error, the requests, the pauses between them in seconds
        and the whole run's seconds. arguments, when given, replace token, chat and text. A run
        beyond timeout seconds fails the test, its sleep or curl ended with it."""
        with FakeTelegram(answers) as api:
            env = environment()
            env["PATH"] = self.bin + os.pathsep + env["PATH"]
            env["CHATPUSH_API"] = api.url
            env.update(settings)
            begun = time.monotonic()
            script = subprocess.Popen(["bash", SCRIPT] + (arguments if arguments is not None else [token, chat, text]),
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                _, stderr = script.communicate(timeout=timeout)
            finally:
                if script.poll() is None:
                    os.killpg(script.pid, signal.SIGKILL)
                    script.communicate()
            took = time.monotonic() - begun
        pauses = [b - a for a, b in zip(api.times, api.times[1:])]
        return script.returncode, stderr.decode("utf-8"), api.requests, pauses, took

    def assertPauses(self, pauses, expected):
        """Each pause at least as long as expected, and not much longer (a busy machine)."""
        self.assertEqual(len(pauses), len(expected), pauses)
        for pause, seconds in zip(pauses, expected):
            self.assertGreaterEqual(pause, seconds - 0.05, pauses)
            self.assertLess(pause, seconds + 0.6, pauses)

    def test_posts_the_text_in_markdown(self):
        status, stderr, requests, pauses, _ = self.send([OK])
        self.assertEqual((status, stderr, pauses), (0, "", []))
        self.assertEqual(requests, [(PATH, {"chat_id": "111", "text": "*Kitchen* 25.6\u00b0C  \U0001F53C fan on",
                                            "parse_mode": "Markdown"}, "application/x-www-form-urlencoded")])

    def test_texts_and_chat_ids_arrive_unchanged(self):
        for chat in ("-1001234567890", "12345678901234", "@my_channel"):
            for text in ("a&b=c+d%20 ?#", "it's \"quoted\"\n$(no) `run`", "@file", "THERMEL  gestartet"):
                with self.subTest(chat=chat, text=text):
                    status, _, requests, _, _ = self.send([OK], text=text, chat=chat)
                    self.assertEqual(status, 0)
                    self.assertEqual(requests[0][1], {"chat_id": chat, "text": text, "parse_mode": "Markdown"})

    def test_markdown_that_cannot_be_parsed_is_sent_plain(self):
        status, stderr, requests, pauses, took = self.send([BAD_MARKDOWN, OK], text="*my_room* 25.0\u00b0C")
        self.assertEqual((status, stderr, len(pauses)), (0, "", 1))
        self.assertLess(took, 0.9)  # sent again at once
        self.assertEqual([r[1] for r in requests], [{"chat_id": "111", "text": "*my_room* 25.0\u00b0C", "parse_mode": "Markdown"},
                                                    {"chat_id": "111", "text": "*my_room* 25.0\u00b0C"}])

    def test_waits_between_attempts(self):
        limited = (429, {"ok": False, "error_code": 429, "description": "Too Many Requests: retry after 1",
                         "parameters": {"retry_after": 1}})
        bare_limit = (429, {"ok": False, "error_code": 429, "description": "Too Many Requests"})
        gateway = (502, "<html>Bad Gateway</html>")
        cases = (("the time a rate limit asks", [limited, limited, OK], [1.0, 1.0]),
                 ("a back-off pause for a rate limit without a time", [bare_limit, OK], [1.0]),
                 ("doubling back-off pauses after server errors",
                  [gateway, (500, {"ok": False, "description": "Internal"}), OK], [1.0, 2.0]))
        for what, answers, expected in cases:
            with self.subTest(what):
                status, stderr, requests, pauses, _ = self.send(answers)
                self.assertEqual((status, stderr, len(requests)), (0, "", len(answers)))
                self.assertPauses(pauses, expected)

    def test_every_second_counts_once_against_the_deadline(self):
        # Two waits of 2 s under a deadline of 6 s leave time for a third attempt; a wait of 3 s
        # under one of 5 s leaves 2 s for the second.
        cases = ((2, 6, [1.9, 1.9], 3), (3, 5, [2.9], 2))
        for retry_after, deadline, at_least, attempts in cases:
            with self.subTest(retry_after=retry_after, deadline=deadline):
                limited = (429, {"ok": False, "error_code": 429, "parameters": {"retry_after": retry_after}})
                status, stderr, requests, pauses, took = self.send([limited] * (attempts - 1) + [OK],
                                                                   CHATPUSH_DEADLINE=str(deadline))
                self.assertEqual((status, stderr, len(requests)), (0, "", attempts))
                for pause, low in zip(pauses, at_least):
                    self.assertGreaterEqual(pause, low)
                self.assertLess(took, deadline)

    def test_wait_that_does_not_fit_is_said_at_once(self):
        limited = (429, {"ok": False, "error_code": 429, "parameters": {"retry_after": 120}})
        status, stderr, requests, _, took = self.send([limited])
        self.assertEqual((status, len(requests)), (1, 1))
        self.assertEqual(stderr, "chatpush-send.sh: rate limited by the API; no time left to retry within 45 s\n")
        self.assertLess(took, 1.0)

    def test_huge_retry_after_is_said_at_once(self):
        # Bash counts in 64 bits: 9223372036855 s are more microseconds than that holds, and the
        # wait once wrapped around into a sleep of billions of years. Whatever the number, a wait
        # beyond the deadline ends the run at once; one within it is waited out.
        for retry_after in (9000000000000, 9223372036855, 9223372036854775807, 9223372036854775808,
                            10 ** 30, "99999999999999999999999999999999999999"):
            with self.subTest(retry_after=retry_after):
                limited = (429, {"ok": False, "error_code": 429, "parameters": {"retry_after": retry_after}})
                status, stderr, requests, _, took = self.send([limited, OK], CHATPUSH_DEADLINE="5", timeout=5)
                self.assertEqual((status, len(requests)), (1, 1))
                self.assertEqual(stderr, "chatpush-send.sh: rate limited by the API; no time left to retry within 5 s\n")
                self.assertLess(took, 1.0)
        # Leading zeros do not make a number long.
        limited = (429, {"ok": False, "error_code": 429, "parameters": {"retry_after": "0" * 30 + "1"}})
        status, stderr, requests, pauses, _ = self.send([limited, OK], CHATPUSH_DEADLINE="5")
        self.assertEqual((status, stderr, len(requests)), (0, "", 2))
        self.assertPauses(pauses, [1.0])

    def test_retry_after_that_is_no_whole_number_is_said_at_once(self):
        # The API counts its waits in whole seconds: 1e3 could be 1000 s or a fault, and a
        # retry after the back-off pause of 1 s would only be limited again. What the journal
        # gets of the value is number characters only, at most 20.
        cases = ((1e3, "1000.0"), (1e300, "1e+300"), ("1e3", "1e3"), (2.5, "2.5"), (-1, "-1"), (True, "true"),
                 ("in a [while]", "in?a??while?"), ("1" * 30 + ".5", "1" * 20))
        for retry_after, shown in cases:
            with self.subTest(retry_after=retry_after):
                limited = (429, {"ok": False, "error_code": 429, "parameters": {"retry_after": retry_after}})
                status, stderr, requests, _, took = self.send([limited, OK])
                self.assertEqual((status, len(requests)), (1, 1))
                self.assertEqual(stderr, "chatpush-send.sh: rate limited by the API; the wait it asks for (retry_after "
                                 "%s) is no whole number of seconds: not sent again\n" % shown)
                self.assertLess(took, 1.0)

    def test_attempt_never_outlasts_the_deadline(self):
        # An API that never answers: the one attempt is cut at the deadline of 2 s, not at the
        # attempt's own 10 s; with attempts of 1.5 s the back-off pause would end past it.
        cases = (({"CHATPUSH_DEADLINE": "2"}, 1, 2.0), ({"CHATPUSH_DEADLINE": "2", "CHATPUSH_TIMEOUT": "1.5"}, 1, 1.5))
        for settings, attempts, seconds in cases:
            with self.subTest(settings=settings):
                status, stderr, requests, _, took = self.send([HANG] * 3, **settings)
                self.assertEqual((status, len(requests)), (1, attempts))
                self.assertEqual(stderr, "chatpush-send.sh: no answer from the API in time; no time left to retry within 2 s\n")
                self.assertGreaterEqual(took, seconds - 0.1)
                self.assertLess(took, seconds + 0.5)

    def test_server_errors_without_end_give_up(self):
        status, stderr, requests, pauses, _ = self.send([(503, {"ok": False, "description": "Service Unavailable"})] * 9,
                                                        CHATPUSH_RETRIES="2")
        self.assertEqual((status, len(requests)), (1, 3))
        self.assertPauses(pauses, [1.0, 2.0])
        self.assertEqual(stderr, "chatpush-send.sh: API error 503: Service Unavailable; gave up after 3 attempts\n")

    def test_api_that_does_not_answer_is_given_up_on(self):
        status, stderr, requests, pauses, _ = self.send([HANG] * 3, CHATPUSH_TIMEOUT="0.3", CHATPUSH_RETRIES="2")
        self.assertEqual((status, len(requests)), (1, 3))
        self.assertPauses(pauses, [1.3, 2.3])
        self.assertEqual(stderr, "chatpush-send.sh: no answer from the API in time; gave up after 3 attempts\n")

    def test_no_api_to_connect_to(self):
        status, stderr, _, _, took = self.send([], CHATPUSH_API="http://127.0.0.1:9", CHATPUSH_RETRIES="1")
        self.assertEqual(status, 1)
        self.assertEqual(stderr, "chatpush-send.sh: cannot connect to the API; gave up after 2 attempts\n")
        self.assertGreaterEqual(took, 1.0)

    def test_settings_that_are_no_number(self):
        cases = (({"CHATPUSH_DEADLINE": "4.5"}, "CHATPUSH_DEADLINE must be a whole number of seconds above 0, not '4.5'"),
                 ({"CHATPUSH_DEADLINE": "0"}, "CHATPUSH_DEADLINE must be a whole number of seconds above 0, not '0'"),
                 ({"CHATPUSH_RETRIES": "many"}, "CHATPUSH_RETRIES must be a whole number, not 'many'"),
                 ({"CHATPUSH_TIMEOUT": "1e3"}, "CHATPUSH_TIMEOUT must be a number of seconds, not '1e3'"),
                 ({"CHATPUSH_TIMEOUT": "0.0"}, "CHATPUSH_TIMEOUT must be above 0"),
                 # Numbers that would wrap around in the script's 64-bit arithmetic.
                 ({"CHATPUSH_DEADLINE": "9223372036855"}, "CHATPUSH_DEADLINE must be at most 999999999 seconds, not '9223372036855'"),
                 ({"CHATPUSH_TIMEOUT": "9223372036855"}, "CHATPUSH_TIMEOUT must be at most 999999999 seconds, not '9223372036855'"),
                 ({"CHATPUSH_RETRIES": "18446744073709551617"}, "CHATPUSH_RETRIES must be at most 999999999, not '18446744073709551617'"))
        for settings, message in cases:
            with self.subTest(settings=settings):
                status, stderr, requests, _, _ = self.send([OK], **settings)
                self.assertEqual((status, stderr, requests), (2, "chatpush-send.sh: %s\n" % message, []))

    def test_text_over_the_limit_is_cut_to_fit(self):
        # The API counts UTF-16 units: a character beyond U+FFFF counts twice.
        cases = (("a" * 4096, "a" * 4096),
                 ("a" * 5000, "a" * 4095 + "\u2026"),
                 ("\u00e9" * 5000, "\u00e9" * 4095 + "\u2026"),
                 ("\U0001F53C" * 3000, "\U0001F53C" * 2047 + "\u2026"),
                 ("a" + "\U0001F53C" * 3000, "a" + "\U0001F53C" * 2047 + "\u2026"))
        for text, sent in cases:
            with self.subTest(length=len(text), first=text[:2]):
                status, stderr, requests, _, _ = self.send([OK], text=text)
                self.assertEqual((status, stderr), (0, ""))
                self.assertEqual(requests[0][1]["text"], sent)
                self.assertLessEqual(len(sent.encode("utf-16-le")) // 2, 4096)

    def test_refusals_are_final(self):
        cases = (((401, {"ok": False, "error_code": 401, "description": "Unauthorized"}), "HTTP 401: Unauthorized"),
                 ((400, {"ok": False, "description": "Bad Request: chat not found"}), "HTTP 400: Bad Request: chat not found"),
                 ((200, {"ok": False, "description": "odd"}), "HTTP 200: odd"),
                 ((403, "Forbidden"), "HTTP 403: no description"))
        for answer, why in cases:
            with self.subTest(why=why):
                status, stderr, requests, _, _ = self.send([answer, OK])
                self.assertEqual((status, len(requests)), (1, 1))
                self.assertEqual(stderr, "chatpush-send.sh: the API refused the message: %s\n" % why)
                self.assertNotIn(TOKEN, stderr)

    def test_unusable_arguments(self):
        cases = (("", "chatpush-send.sh: no bot token: set BOT:token in thermel.ini\n"),
                 ("123/../x?y", "chatpush-send.sh: the bot token holds characters no token has\n"))
        for token, message in cases:
            with self.subTest(token=token):
                status, stderr, requests, _, _ = self.send([OK], token=token)
                self.assertEqual((status, stderr, requests), (2, message, []))
        status, stderr, requests, _, _ = self.send([OK], chat="")
        self.assertEqual((status, stderr, requests), (2, "chatpush-send.sh: no chat id\n", []))

    def test_takes_exactly_three_arguments(self):
        # A fourth argument would be a caller that quotes differently from thermel: nothing of
        # it is sent.
        usage = "chatpush-send.sh: usage: chatpush-send.sh TOKEN CHAT_ID TEXT\n"
        for arguments in ([TOKEN, "111", "Kitchen", "25.6"], [TOKEN, "111", "text", ""], [TOKEN, "111"], []):
            with self.subTest(arguments=arguments):
                status, stderr, requests, _, _ = self.send([OK], arguments=arguments)
                self.assertEqual((status, stderr, requests), (2, usage, []))

    def test_token_stays_off_curl_command_line(self):
        # A curl stand-in shows the arguments it got, then hands over to the real one.
        real = shutil.which("curl")
        with open(os.path.join(self.bin, "curl"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s/curl.log"\nexec %s "$@"\n' % (self.bin, real))
        os.chmod(os.path.join(self.bin, "curl"), 0o755)
        status, _, requests, _, _ = self.send([OK])
        self.assertEqual((status, requests[0][0]), (0, PATH))
        with open(os.path.join(self.bin, "curl.log")) as f:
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
