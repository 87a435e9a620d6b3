"""The launcher in front of a backend that fails, and in front of clients
that send what no well-behaved client sends. Whatever arrives, the launcher
answers with a refusal or closes the connection, keeps serving, and the
backend only ever receives the requests the launcher decided to forward,
framed as it decided (the stand-in backend logs each one as it arrived)."""

import json
import socket
import struct
import threading
import time
import unittest

import faultkit
import harness


class BackendFaults(harness.LauncherTestCase):

    def launch(self):
        box = self.sandbox(backend=faultkit.LOGGING_BACKEND)
        run = self.start(box)
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        return box, run, port

    def test_backend_killed_mid_reply(self):
        box, run, port = self.launch()
        s = faultkit.connect(port)
        s.sendall(b"GET /stream?n=10000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertTrue(harness.wait_until(lambda: "streaming" in faultkit.events(box, "/stream?n=10000000"), 10))
        faultkit.kill_backend(box)
        raw, how = faultkit.read_until_closed(s, 10)
        s.close()
        # The header and the first piece arrived; then the connection broke
        # off instead of ending the reply.
        self.assertNotEqual(how, "timeout")
        status, headers, body = faultkit.split_reply(raw)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], "10000000")
        self.assertIsNone(body, "a truncated reply must not look complete")
        self.assertGreater(len(raw), 65536)

        for path in ("/after", "/echo/again", "/"):
            status, headers, body = faultkit.get(port, path)
            self.assertEqual((status, body), (502, b""), path)
        self.assertEqual(faultkit.get(port, "/__ping")[2], b"qel-invoice")
        status, headers, body = faultkit.get(port, "/__lan")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertFalse(json.loads(body)["enabled"])
        self.assertIsNone(run.proc.poll())

    def test_client_going_away_cancels_a_hung_request(self):
        box, run, port = self.launch()
        # A request the backend never answers; an upload it never reads,
        # given up with part of it sent; and one given up once every socket
        # buffer between client and backend is full. There a close could
        # not reach the launcher ahead of the data, so that client resets
        # the connection, as one that abandons an upload does.
        post = b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n"
        cases = [
            ("/hang", b"GET /hang HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, False),
            ("/hang-upload/part", post % b"/hang-upload/part", 1 << 20, False),
            ("/hang-upload/full", post % b"/hang-upload/full", 64 << 20, True),
        ]
        for target, head, upload, reset in cases:
            with self.subTest(target):
                s = faultkit.connect(port)
                s.sendall(head)
                self.assertTrue(harness.wait_until(lambda: faultkit.forwarded(box) and any(
                    e["target"] == target for e in faultkit.forwarded(box)), 10))
                s.setblocking(False)
                piece = b"u" * 65536
                sent, stalled = 0, 0
                while sent < upload and stalled < 20:
                    try:
                        sent += s.send(piece)
                        stalled = 0
                    except BlockingIOError:
                        stalled += 1
                        time.sleep(0.05)
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.assertNotIn("closed", faultkit.events(box, target))
                s.close()
                self.assertTrue(harness.wait_until(lambda: "closed" in faultkit.events(box, target), 10),
                                "the backend still holds the request of a client that left")
        self.assertEqual(faultkit.get(port, "/__ping")[2], b"qel-invoice")


# Requests no client should send. Each is followed on the same connection
# by a well-formed request for /smuggled, which must never reach the backend:
# after a refusal the connection is closed.
def malformed_cases(port):
    host = b"Host: 127.0.0.1:%d\r\n" % port
    smuggled = b"GET /smuggled HTTP/1.1\r\n" + host + b"\r\n"
    many_fields = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"f" * 1000) for i in range(2100))
    return [
        # request line
        ("no version", b"GET /m\r\n\r\n"),
        ("unknown version", b"GET /m HTTP/9.9\r\n" + host + b"\r\n"),
        ("version 2", b"GET /m HTTP/2.0\r\n" + host + b"\r\n"),
        ("two-digit minor version", b"GET /m HTTP/1.10\r\n" + host + b"\r\n"),
        ("double space", b"GET  /m HTTP/1.1\r\n" + host + b"\r\n"),
        ("space in target", b"GET /m n HTTP/1.1\r\n" + host + b"\r\n"),
        ("NUL in target", b"GET /m\x00 HTTP/1.1\r\n" + host + b"\r\n"),
        ("bad method byte", b"G(T /m HTTP/1.1\r\n" + host + b"\r\n"),
        ("binary request line", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\r\n\r\n"),
        ("broken escape", b"GET /m%zz HTTP/1.1\r\n" + host + b"\r\n"),
        # header fields
        ("control byte in value", b"GET /m HTTP/1.1\r\n" + host + b"X-A: a\x01b\r\n\r\n"),
        ("bare CR in value", b"GET /m HTTP/1.1\r\n" + host + b"X-A: a\rb\r\n\r\n"),
        ("NUL in value", b"GET /m HTTP/1.1\r\n" + host + b"X-A: a\x00b\r\n\r\n"),
        ("DEL in name", b"GET /m HTTP/1.1\r\n" + host + b"X-A\x7f: b\r\n\r\n"),
        ("space before colon", b"GET /m HTTP/1.1\r\n" + host + b"X-A : b\r\n\r\n"),
        ("no colon", b"GET /m HTTP/1.1\r\n" + host + b"X-A b\r\n\r\n"),
        ("no Host", b"GET /m HTTP/1.1\r\n\r\n"),
        ("two Hosts", b"GET /m HTTP/1.1\r\n" + host + b"Host: evil.example\r\n\r\n"),
        ("Host with a space and a path", b"GET /m HTTP/1.1\r\nHost: local host/x\r\n\r\n"),
        ("Host with user information", b"GET /m HTTP/1.1\r\nHost: evil@127.0.0.1\r\n\r\n"),
        ("2 MB of fields", b"GET /m HTTP/1.1\r\n" + host + many_fields + b"\r\n"),
        ("one 2 MB field", b"GET /m HTTP/1.1\r\n" + host + b"X-Big: " + b"b" * (2 << 20) + b"\r\n\r\n"),
        # framing: whatever a body hides must stay body or be refused
        ("length and chunked", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: 5\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled),
        ("chunked and length", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n"
         b"Content-Length: 40\r\n\r\n0\r\n\r\n" + smuggled),
        ("chunked, identity", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked, identity\r\n\r\n"
         b"0\r\n\r\n"),
        ("identity, chunked", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: identity, chunked\r\n\r\n"
         b"0\r\n\r\n"),
        ("chunked twice", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("xchunked", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"),
        ("gzip", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n"),
        ("chunked in HTTP/1.0", b"POST /m HTTP/1.0\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("chunked with vertical tab", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding:\x0bchunked\r\n\r\n"
         b"0\r\n\r\n"),
        ("negative length", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: -1\r\n\r\n"),
        ("huge length", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: 99999999999999999999999\r\n\r\n"),
        ("length list", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: 5, 6\r\n\r\nhello"),
        ("two lengths", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
        ("signed length", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: +5\r\n\r\nhello"),
        ("hex length", b"POST /m HTTP/1.1\r\n" + host + b"Content-Length: 0x5\r\n\r\nhello"),
        ("chunk size not hex", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
        ("chunk size overflow", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
         b"1ffffffffffffffff\r\nabc\r\n"),
        ("negative chunk size", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n-1\r\n"),
        ("chunk extension past its cap", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
         b"5;x=" + b"e" * 10000 + b"\r\nhello\r\n0\r\n\r\n"),
        ("trailer line past its cap", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
         b"5\r\nhello\r\n0\r\nX-T: " + b"t" * 10000 + b"\r\n\r\n"),
        ("chunk longer than its size", b"POST /m HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
         b"3\r\nabcdef\r\n0\r\n\r\n"),
        # targets that do not name this server's resources
        ("absolute form without authority", b"GET http:/m HTTP/1.1\r\n" + host + b"\r\n"),
        ("other scheme", b"GET mailto:m@evil.example HTTP/1.1\r\n" + host + b"\r\n"),
        ("authority form", b"CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n"),
        ("asterisk with GET", b"GET * HTTP/1.1\r\n" + host + b"\r\n"),
    ], smuggled


# Well-framed requests the launcher refuses: the connection may carry on.
def refused_cases(port):
    host = b"Host: 127.0.0.1:%d\r\n" % port
    return [
        ("absolute form for another host", b"GET http://evil.example/m HTTP/1.1\r\n" + host + b"\r\n"),
    ]


class HostileRequests(harness.LauncherTestCase):

    def exchange(self, port, data):
        """Sends data on a fresh connection; (reply bytes, how it ended)."""
        s = faultkit.connect(port)
        errors = []

        def send():
            try:
                s.sendall(data)
            except OSError as e:   # refused before the whole of it was read
                errors.append(e)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            raw, how = faultkit.read_until_closed(s, 10)
        finally:
            sender.join(10)
            s.close()
        return raw, how

    def test_malformed_requests_are_refused_and_never_reach_the_backend(self):
        box = self.sandbox(backend=faultkit.LOGGING_BACKEND)
        run = self.start(box)
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        cases, smuggled = malformed_cases(port)
        for name, request in cases:
            with self.subTest(name):
                before = len(faultkit.forwarded(box))
                raw, how = self.exchange(port, request + smuggled)
                self.assertIn(how, ("eof", "reset"), "the connection stayed open")
                status = faultkit.status_of(raw)
                if raw:
                    self.assertIsNotNone(status, raw[:80])
                    self.assertTrue(400 <= status < 500 or status in (501, 505), raw[:200])
                    self.assertEqual(raw.count(b"HTTP/1."), 1, "a second reply: %r" % raw[:300])
                # A refused request never reached the backend; one whose
                # body broke off reached it without a whole body.
                for entry in faultkit.forwarded(box)[before:]:
                    self.assertFalse(entry["whole"], entry)
                    self.assertEqual(entry["target"], "/m", entry)
                self.assertIsNone(run.proc.poll(), "the launcher died")

        for name, request in refused_cases(port):
            with self.subTest(name):
                before = len(faultkit.forwarded(box))
                raw, how = self.exchange(port, request + b"GET /echo/next HTTP/1.1\r\n" +
                                         b"Host: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
                self.assertNotEqual(how, "timeout")
                self.assertEqual(faultkit.status_of(raw) // 100, 4, raw[:200])
                self.assertEqual([e["target"] for e in faultkit.forwarded(box)[before:]], ["/echo/next"])

        self.assertEqual([e for e in faultkit.forwarded(box) if e["target"] == "/smuggled"], [])
        self.assertEqual(faultkit.get(port, "/__ping")[2], b"qel-invoice")
        self.assertEqual(faultkit.get(port, "/echo/still")[2], b"GET /echo/still 0")

    def test_what_is_forwarded_is_what_the_launcher_decided(self):
        box = self.sandbox(backend=faultkit.LOGGING_BACKEND)
        run = self.start(box)
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        authority = "127.0.0.1:%d" % port
        # An absolute-form request for this server is its origin-form
        # request; a body declared by length stays a body, whatever it holds.
        for request, expect_target, expect_body in [
            ("GET http://%s/echo/abs?q=1 HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (authority, authority),
             "/echo/abs?q=1", 0),
            ("GET http://%s/echo/abs2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % authority, "/echo/abs2", 0),
            ("POST /echo/len HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: 39\r\n\r\n"
             "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\n" % authority, "/echo/len", 39),
            ("GET /echo/folded HTTP/1.1\r\nHost: %s\r\nX-Folded: a\r\n b\r\nConnection: close\r\n\r\n" % authority,
             "/echo/folded", 0),
            ("POST /echo/chunks HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n" % authority, "/echo/chunks", 5),
        ]:
            with self.subTest(request.split("\r\n")[0]):
                before = len(faultkit.forwarded(box))
                s = faultkit.connect(port)
                s.sendall(request.encode())
                raw, _ = faultkit.read_until_closed(s, 10)
                s.close()
                status, _, body = faultkit.split_reply(raw)
                self.assertEqual(status, 200, raw[:200])
                new = faultkit.forwarded(box)[before:]
                self.assertEqual([(e["target"], e["body"], e["whole"]) for e in new],
                                 [(expect_target, expect_body, True)])
                hosts = [v for k, v in new[0]["headers"] if k.lower() == "host"]
                self.assertEqual(len(hosts), 1)
                if "://" in request.split(" ")[1]:
                    self.assertEqual(hosts, [authority])
                # A folded field goes on as one line.
                for name, value in new[0]["headers"]:
                    self.assertNotRegex(value, "[\r\n]")
                    if name == "X-Folded":
                        self.assertRegex(value, "^a +b$")
        self.assertEqual([e for e in faultkit.forwarded(box) if e["target"] == "/smuggled"], [])


class EndlessFraming(harness.LauncherTestCase):
    """A chunked request whose framing never ends, far longer than any cap:
    the launcher gives up on it early, and its memory never grows with what
    was sent."""

    FLOOD = 64 << 20
    GROWTH_KIB = 24 << 10

    SHAPES = [
        ("endless chunk extension", b"5;x=", b"e"),
        ("endless chunk size", b"", b"0"),
        ("endless trailer line", b"5\r\nhello\r\n0\r\nX-T: ", b"t"),
        ("endless trailer section", b"0\r\n", b"X-T: 1\r\n"),
    ]

    def flood(self, pid, host, port, path, start, unit):
        """(reply bytes, how the connection ended, peak RSS growth in KiB)."""
        s = socket.create_connection((host, port), timeout=10)
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n" %
                (path, port)).encode()
        block = unit * (65536 // len(unit) + 1)
        base = faultkit.rss_kib(pid)
        peak = [base]
        done = threading.Event()

        def send():
            try:
                s.sendall(head + start)
                sent = 0
                while sent < self.FLOOD:
                    s.sendall(block)
                    sent += len(block)
            except OSError:   # given up on by the launcher
                pass

        def sample():
            while not done.wait(0.01):
                peak[0] = max(peak[0], faultkit.rss_kib(pid))

        threads = [threading.Thread(target=send), threading.Thread(target=sample)]
        for t in threads:
            t.start()
        try:
            raw, how = faultkit.read_until_closed(s, 20)
        finally:
            s.close()
            threads[0].join(20)
            done.set()
            threads[1].join()
        return raw, how, peak[0] - base

    def check(self, run, host, port, path, status):
        for name, start, unit in self.SHAPES:
            with self.subTest(path=path, shape=name):
                raw, how, growth = self.flood(run.pid, host, port, path, start, unit)
                self.assertIn(how, ("eof", "reset"))
                self.assertEqual(faultkit.status_of(raw), status, raw[:200])
                self.assertLess(growth, self.GROWTH_KIB)
        self.assertIsNone(run.proc.poll(), "the launcher died")

    def test_proxied_and_control_routes(self):
        box = self.sandbox(backend=faultkit.LOGGING_BACKEND)
        run = self.start(box)
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        # The proxy refuses it before the backend replies; "/__ping" answers
        # without reading it, and the drain after the reply gives up.
        self.check(run, "127.0.0.1", port, "/echo/flood", 400)
        self.check(run, "127.0.0.1", port, "/__ping", 200)
        self.assertEqual(faultkit.get(port, "/echo/still")[2], b"GET /echo/still 0")

    def test_unpaired_device_on_the_network_port(self):
        # This computer's own address on its network, so the launcher sees
        # a peer that is not on loopback and meets it with the pairing gate.
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.connect(("192.0.2.1", 9))
                address = probe.getsockname()[0]
        except OSError:
            address = ""
        if not address or address.startswith("127."):
            self.skipTest("no network address other than loopback")
        lan_port = harness.free_port()
        box = self.sandbox(backend=faultkit.LOGGING_BACKEND)
        run = self.start(box, QEL_LAN_PORT=str(lan_port))
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        with faultkit.connect(port) as s:
            body = b'{"enabled":true}'
            s.sendall(b"POST /__lan HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-QEL: 1\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (port, len(body), body))
            raw, _ = faultkit.read_until_closed(s, 10)
        self.assertEqual(faultkit.status_of(raw), 200, raw[:300])
        self.assertTrue(harness.wait_until(lambda: not harness.port_is_free(lan_port), 10))
        self.check(run, address, lan_port, "/", 403)


if __name__ == "__main__":
    unittest.main()
