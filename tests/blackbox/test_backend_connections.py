"""The launcher's connections to a backend built on Python's standard
servers, as small applications are: a listen backlog of 5, a thread per
connection, and (as uvicorn, gunicorn and others do) kept-alive connections
closed after a few seconds idle. A burst of clients is let through a
bounded number of backend connections, and a request is never handed to a
connection the backend is closing."""

import asyncio
import os
import textwrap
import threading
import time

import faultkit
import harness
from test_load import hammer

BACKEND = textwrap.dedent(r'''
    import http.server, os, sys, threading, time
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    port = int(args[args.index("--port") + 1])
    host = args[args.index("--host") + 1]
    lock = threading.Lock()
    posts = open(os.path.join(here, "posts.txt"), "a", buffering=1)

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = %(idle)s   # a connection idle this long is closed

        def version_string(self):
            return "QELInvoice/1.0"

        def log_message(self, *a):
            pass

        def handle_any(self):
            # /ignore answers without reading the body, as many handlers do.
            n = 0 if self.path.startswith("/ignore") else int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            if self.command == "POST":
                with lock:
                    posts.write(body.decode() + "\n")
            if self.path.startswith("/slow"):
                time.sleep(0.2)
            reply = ("%%s %%s %%d" %% (self.command, self.path, len(body))).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        do_GET = do_POST = handle_any

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = %(backlog)d
        def handle_error(self, request, client_address):
            pass

    Server((host, port), H).serve_forever()
''')


class BackendConnections(harness.LauncherTestCase):

    def launch(self, backlog, idle):
        box = self.sandbox(backend=BACKEND % {"backlog": backlog, "idle": idle})
        run = self.start(box)
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        return box, run, port

    def test_a_burst_of_keep_alive_clients_is_answered_by_a_backend_with_a_backlog_of_five(self):
        box, run, port = self.launch(backlog=5, idle=None)
        result = asyncio.run(hammer(port, run.pid, 256, 10.0))
        print("\n%d requests answered" % result["answered"])
        self.assertEqual(result["errors"][:5], [], "%d errors" % len(result["errors"]))
        self.assertEqual(result["connections"], 256)
        self.assertGreater(result["answered"], 256)
        self.assertEqual(faultkit.get(port, "/after")[::2], (200, b"GET /after 0"))

    def test_posts_sent_as_the_backend_closes_its_idle_connections_all_succeed(self):
        idle = 2.0
        box, run, port = self.launch(backlog=128, idle=idle)
        clients = 16
        # Each round: the clients' requests open a backend connection each
        # (the backend holds them a moment, so they overlap), which then
        # idle; each client posts once more a few milliseconds either side
        # of the moment the backend closes them.
        offsets = [(i - clients // 2) * 0.001 for i in range(clients)]
        failures = []
        sent = []

        def client(rnd, i):
            try:
                with faultkit.connect(port, timeout=10) as s:
                    s.sendall(b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    if not read_reply(s).endswith(b"GET /slow 0"):
                        failures.append("warm-up %d/%d" % (rnd, i))
                        return
                    time.sleep(max(idle + offsets[i], 0))
                    body = b"r%dc%03d" % (rnd, i)
                    sent.append(body.decode())
                    s.sendall(b"POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\n" + body)
                    reply = read_reply(s)
                    if not reply.startswith(b"HTTP/1.1 200 ") or not reply.endswith(b"POST /save 6"):
                        failures.append("post %d/%d (%+.0f ms): %r" % (rnd, i, offsets[i] * 1000, reply[:60]))
            except OSError as e:
                failures.append("post %d/%d (%+.0f ms): %r" % (rnd, i, offsets[i] * 1000, e))

        for rnd in range(4):
            threads = [threading.Thread(target=client, args=(rnd, i)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
        self.assertEqual(failures, [])
        # Each save reached the backend exactly once.
        with open(os.path.join(box.app, "posts.txt")) as f:
            received = f.read().split()
        self.assertEqual(sorted(received), sorted(sent))

    def test_a_body_the_backend_left_unread_never_reaches_the_next_request(self):
        box, run, port = self.launch(backlog=128, idle=None)
        # The body spells out the start of a request, which the next
        # request's head would complete on a reused backend connection.
        hidden = b"GET /hidden HTTP/1.1\r\nX-Pad: "
        with faultkit.connect(port, timeout=10) as s:
            for method in (b"POST", b"GET"):
                s.sendall(method + b" /ignore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(hidden)
                          + hidden)
                self.assertTrue(read_reply(s).endswith(method + b" /ignore 0"))
                s.sendall(b"GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertTrue(read_reply(s).endswith(b"GET /next 0"))


def read_reply(s):
    """One reply with a Content-Length, as bytes (b"" when the connection
    ended first)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


if __name__ == "__main__":
    import unittest
    unittest.main()
