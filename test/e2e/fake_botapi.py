"""A stand-in for the Telegram Bot API on 127.0.0.1 for the bot: getMe, getUpdates with its
offset and long polling, sendMessage, sendPhoto (multipart/form-data), setMyCommands, and
getChat, answerCallbackQuery and editMessageReplyMarkup (buttons' presses come as callback_query
updates, see press()), and scripted faults; records every request and counts the connections. Like the real
API, it refuses a text that is no UTF-8 and Markdown it cannot parse. Over HTTP/1.1, so a client
may keep its connection (or closing every one after its answer, as some proxies do); over HTTPS
with a certificate of its own (certificate())."""

import email.parser
import email.policy
import json
import os
import ssl
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fake_telegram import LocalServer, serve_locally

BOT = {"id": 42, "is_bot": True, "first_name": "Thermel", "username": "ThermelBot"}


def markdown_fault(text):
    """Why the Bot API's Markdown (the legacy one, parse_mode "Markdown") cannot parse text, in
    its words, or None. Entities are *bold*, _italic_, `code`, ```pre``` and [text](url), none
    inside another: within one, only its own end counts. Outside, a backslash escapes _ * ` [.
    Offsets are in bytes of UTF-8."""
    data = text.encode("utf-8")
    i = 0
    while i < len(data):
        c = data[i:i + 1]
        if c == b"\\" and data[i + 1:i + 2] in (b"_", b"*", b"`", b"["):
            i += 2
            continue
        if c not in (b"_", b"*", b"`", b"["):
            i += 1
            continue
        begin = i
        end = b"]" if c == b"[" else c
        pre = c == b"`" and data[i + 1:i + 3] == b"``"
        i += 3 if pre else 1
        while i < len(data) and (data[i:i + 1] != end or (pre and data[i + 1:i + 3] != b"``")):
            i += 1
        if i >= len(data):
            return "Can't find end of the entity starting at byte offset %d" % begin
        i += 3 if pre else 1
        if c == b"[" and data[i:i + 1] == b"(":
            close = data.find(b")", i)
            i = len(data) if close < 0 else close + 1
    return None


def message(update_id, chat, text, date=None, title="Kitchen chat", kind="message"):
    """An update with a message from chat (a number) holding text."""
    return {"update_id": update_id,
            kind: {"message_id": update_id, "date": int(time.time()) if date is None else date,
                   "chat": {"id": chat, "type": "group" if chat < 0 else "private", "title": title},
                   "text": text}}


def press(update_id, chat, message_id, data, first_name="Anna", username="anna"):
    """An update with a press of a button under message message_id in chat (a number), carrying
    data, by a person of that name (first_name None: none, username alone)."""
    who = {"id": 7000 + update_id, "is_bot": False, "username": username}
    if first_name is not None:
        who["first_name"] = first_name
    return {"update_id": update_id,
            "callback_query": {"id": "press-%d" % update_id, "from": who, "chat_instance": "1", "data": data,
                               "message": {"message_id": message_id, "date": int(time.time()),
                                           "chat": {"id": chat, "type": "group" if chat < 0 else "private"}}}}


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

    def __init__(self, updates=(), faults=(), hold=0.3, sending=(), tls=None, refuse=None, photo_faults=(),
                 chats=None, close=False):
        """sending: answers (status, body) given in place of the next sendMessage answers;
        photo_faults the same for sendPhoto, None for an answer as ever. tls: (certificate, key) files to serve HTTPS with.
        refuse: {method: (status, body)}, the answer to every call of those methods. chats:
        {chat id as sent: (status, body)}, getChat's answer for that chat (any other is found).
        close: every connection is closed after its answer."""
        self.refuse = dict(refuse or {})
        self.updates = list(updates)
        self.faults = list(faults)
        self.sending = list(sending)
        self.photo_faults = list(photo_faults)
        self.chats = dict(chats or {})
        self.close_each = close
        self.hold = hold
        self.requests = []  # (time.monotonic(), method, form)
        self.sent = []      # form fields of every sendMessage answered ok
        self.refused = []   # (form fields, description) of every sendMessage refused
        self.photos = []    # those of every sendPhoto: a file as (file name, content type, bytes)
        self.commands = []  # the commands of every setMyCommands, decoded
        self.answered = []  # form fields of every answerCallbackQuery
        self.edits = []     # those of every editMessageReplyMarkup answered ok
        self.edit_faults = []  # answers given in place of the next editMessageReplyMarkup answers
        self.message_ids = 0   # the last message_id handed out
        self.connections = 0
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                with fake.lock:
                    fake.connections += 1
                super().setup()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                kind = self.headers.get("Content-Type", "")
                method = self.path.rsplit("/", 1)[-1] if self.path.startswith("/bot") else "(none)"
                fault = None
                try:
                    if kind.startswith("multipart/form-data"):
                        form = multipart(kind, body)
                    else:
                        body = body.decode("latin-1")
                        form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True,
                                                                           errors="strict").items()}
                except UnicodeDecodeError:
                    # Kept as bytes seen as Latin-1, for the test to look at.
                    form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True,
                                                                       encoding="latin-1").items()}
                    fault = (400, {"ok": False, "error_code": 400,
                                   "description": "Bad Request: strings must be encoded in UTF-8"})
                with fake.lock:
                    fake.requests.append((time.monotonic(), method, form))
                status, body = fault if fault is not None else fake.answer(method, form)
                if fault is not None and method == "sendMessage":
                    with fake.lock:
                        fake.refused.append((form, fault[1]["description"]))
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    if fake.close_each:
                        self.send_header("Connection", "close")
                        self.close_connection = True
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        context = None
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
        self.server, self.url = serve_locally(Handler, context)
        # A client that hangs up (a test's fault, a bot that is stopped) is no news.
        self.server.handle_error = lambda request, address: None

    def answer(self, method, form):
        if method in self.refuse:
            return self.refuse[method]
        if method == "getMe":
            return 200, {"ok": True, "result": BOT}
        if method == "setMyCommands":
            with self.lock:
                self.commands.append(json.loads(form.get("commands", "null")))
            return 200, {"ok": True, "result": True}
        if method == "sendMessage":
            fault = markdown_fault(form.get("text", "")) if form.get("parse_mode") == "Markdown" else None
            with self.lock:
                if self.sending:
                    return self.sending.pop(0)
                if fault is not None:
                    self.refused.append((form, "Bad Request: can't parse entities: " + fault))
                    return 400, {"ok": False, "error_code": 400, "description": self.refused[-1][1]}
                self.sent.append(form)
                self.message_ids += 1  # the message api.sent[N] is message N + 1
                return 200, {"ok": True, "result": {"message_id": self.message_ids}}
        if method == "sendPhoto":
            with self.lock:
                fault = self.photo_faults.pop(0) if self.photo_faults else None
                if fault is not None:
                    return fault
                self.photos.append(form)
            return 200, {"ok": True, "result": {"message_id": 2}}
        if method == "answerCallbackQuery":
            with self.lock:
                self.answered.append(form)
            return 200, {"ok": True, "result": True}
        if method == "editMessageReplyMarkup":
            with self.lock:
                if self.edit_faults:
                    return self.edit_faults.pop(0)
                self.edits.append(form)
            return 200, {"ok": True, "result": True}
        if method == "getChat":
            chat = form.get("chat_id", "")
            if chat in self.chats:
                return self.chats[chat]
            kind = "channel" if chat.startswith("@") else "group" if chat.startswith("-") else "private"
            return 200, {"ok": True, "result": {"id": chat, "type": kind}}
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


def certificate(folder):
    """A self-signed certificate for 127.0.0.1, made by openssl in folder: (certificate, key),
    the certificate also the authority a client is to trust."""
    cert, key = os.path.join(folder, "api.pem"), os.path.join(folder, "api.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key
