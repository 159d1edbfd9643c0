"""A stand-in for the Telegram Bot API on 127.0.0.1 for the bot: getMe, getUpdates with its
offset and long polling, sendMessage, sendPhoto (multipart/form-data), and scripted faults;
records every request."""

import email.parser
import email.policy
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fake_telegram import LocalServer, serve_locally

BOT = {"id": 42, "is_bot": True, "first_name": "Thermel", "username": "ThermelBot"}


def message(update_id, chat, text, date=None, title="Kitchen chat", kind="message"):
    """An update with a message from chat (a number) holding text."""
    return {"update_id": update_id,
            kind: {"message_id": update_id, "date": int(time.time()) if date is None else date,
                   "chat": {"id": chat, "type": "group" if chat < 0 else "private", "title": title},
                   "text": text}}


def multipart(kind, body):
    """The fields of a multipart/form-data body: text, or (file name, content type, bytes)."""
    parsed = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + kind.encode() + b"\r\n\r\n" + body)
    form = {}
    for part in parsed.iter_parts():
        name = part.get_param("name", header="content-disposition")
        data = part.get_payload(decode=True)
        form[name] = (part.get_filename(), part.get_content_type(), data) if part.get_filename() else data.decode()
    return form


class FakeBotApi(LocalServer):
    """updates: what getUpdates hands out, honouring its offset. faults: answers (status,
    body text) given in place of the next getUpdates answers, one each. hold: the longest a
    getUpdates without updates is held, in seconds, whatever its timeout asks."""

    def __init__(self, updates=(), faults=(), hold=0.3):
        self.updates = list(updates)
        self.faults = list(faults)
        self.hold = hold
        self.requests = []  # (time.monotonic(), method, form)
        self.sent = []      # form fields of every sendMessage
        self.photos = []    # those of every sendPhoto: a file as (file name, content type, bytes)
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                kind = self.headers.get("Content-Type", "")
                if kind.startswith("multipart/form-data"):
                    form = multipart(kind, body)
                else:
                    form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
                method = self.path.rsplit("/", 1)[-1] if self.path.startswith("/bot") else "(none)"
                with fake.lock:
                    fake.requests.append((time.monotonic(), method, form))
                status, body = fake.answer(method, form)
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server, self.url = serve_locally(Handler)

    def answer(self, method, form):
        if method == "getMe":
            return 200, {"ok": True, "result": BOT}
        if method == "sendMessage":
            with self.lock:
                self.sent.append(form)
            return 200, {"ok": True, "result": {"message_id": 1}}
        if method == "sendPhoto":
            with self.lock:
                self.photos.append(form)
            return 200, {"ok": True, "result": {"message_id": 2}}
        if method != "getUpdates":
            return 404, {"ok": False, "error_code": 404, "description": "Not Found"}
        with self.lock:
            if self.faults:
                return self.faults.pop(0)
        offset = int(form.get("offset", 0))
        deadline = time.monotonic() + min(float(form.get("timeout", 0)), self.hold)
        while True:
            with self.lock:
                ready = [u for u in self.updates if u["update_id"] >= offset]
            if ready or time.monotonic() >= deadline:
                return 200, {"ok": True, "result": ready}
            time.sleep(0.02)

    def add(self, *updates):
        with self.lock:
            self.updates.extend(updates)

    def calls(self, method):
        with self.lock:
            return [r for r in self.requests if r[1] == method]
