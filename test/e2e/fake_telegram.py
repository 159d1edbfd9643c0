"""A stand-in for the Telegram Bot API on 127.0.0.1: answers sendMessage from a list of
scripted answers and records every request it receives."""

import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OK = (200, {"ok": True, "result": {"message_id": 1}})
BAD_MARKDOWN = (400, {"ok": False, "error_code": 400,
                      "description": "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 3"})
HANG = "hang"  # accept the request and never answer


def serve_locally(handler, tls=None):
    """Serves handler on a free port of 127.0.0.1 in a thread of its own; the server and its
    base address. tls: an ssl.SSLContext for HTTPS."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if tls is not None:
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, args=(0.01,), daemon=True).start()
    return server, "%s://127.0.0.1:%d" % ("https" if tls else "http", server.server_address[1])


class LocalServer:
    """A stand-in whose self.server came from serve_locally: stopped on leaving a with block."""
    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FakeTelegram(LocalServer):
    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []  # (path, form fields, content type)
        self.times = []  # time.monotonic() at the arrival of each request
        self.release = threading.Event()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                fake.times.append(time.monotonic())
                length = int(self.headers.get("Content-Length", 0))
                form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8"), keep_blank_values=True)
                fake.requests.append((self.path, {k: v[0] for k, v in form.items()},
                                      self.headers.get("Content-Type")))
                answer = fake.answers.pop(0) if fake.answers else OK
                if answer == HANG:
                    fake.release.wait(10)
                    return
                status, body = answer
                data = json.dumps(body).encode() if isinstance(body, dict) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server, self.url = serve_locally(Handler)

    def close(self):
        self.release.set()  # a request held by HANG ends, so the server can stop
        super().close()
