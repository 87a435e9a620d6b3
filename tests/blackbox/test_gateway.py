"""The front handler as clients and the backend see it: the route table,
the headers stamped on forwarded requests, the Host guard, a dead backend
and a second start handing over."""

import json
import re
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

import harness
from gateway_kit import Launcher, header_names, header_values

HERE = os.path.dirname(os.path.abspath(__file__))
PING = b"qel-invoice"
NOT_FOUND = b"404 page not found\n"


class RouteTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Launcher().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.cleanup()

    def assertNeverForwarded(self, target):
        self.assertNotIn(target, [t for _, t in self.app.backend_requests()])

    def test_ping_answers_every_method_with_the_bare_body(self):
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"):
            with self.subTest(method=method):
                body = b"x" if method in ("POST", "PUT") else None
                status, headers, data = self.app.request(method, "/__ping", body=body)
                self.assertEqual((status, data), (200, PING))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        status, headers, data = self.app.request("HEAD", "/__ping")
        self.assertEqual((status, data), (200, b""))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertNeverForwarded("/__ping")

    def test_reserved_prefix_is_judged_on_the_decoded_path(self):
        cases = [
            ("/%5F%5Fping", 200, PING),
            ("/%5f_ping", 200, PING),
            ("/__ping?x=1", 200, PING),
            ("/__ping/", 404, NOT_FOUND),
            ("/__pingx", 404, NOT_FOUND),
            ("/__", 404, NOT_FOUND),
            ("/__/", 404, NOT_FOUND),
            ("/__api/state", 404, NOT_FOUND),
            ("/%5F%5Fstate", 404, NOT_FOUND),
        ]
        for target, want_status, want_body in cases:
            with self.subTest(target=target):
                status, headers, data = self.app.request("GET", target)
                self.assertEqual((status, data), (want_status, want_body))
                self.assertNeverForwarded(target)

    def test_other_paths_reach_the_backend_as_sent(self):
        for method, target in [("GET", "/_ping"), ("GET", "/_"), ("GET", "/_x"), ("GET", "/"),
                               ("DELETE", "/api/invoices/7?force=1&x=%2F"), ("GET", "/a/__ping")]:
            with self.subTest(target=target):
                status, echo = self.app.echo(method, target)
                self.assertEqual((status, echo["method"], echo["target"]), (200, method, target))

    def test_reset_path_goes_straight_through_unless_exactly_post(self):
        # Only "POST" on the exact path is checked; everything else is the
        # backend's to answer, and never arrives marked as verified.
        claims = [("X-QEL-Key-OK", "1"), ("x-qel-key-ok", "1"), ("X_QEL_KEY_OK", "1")]
        for method, target in [("GET", "/api/password/reset-local"), ("PUT", "/api/password/reset-local"),
                               ("post", "/api/password/reset-local"), ("POST", "/api/password/reset-local/"),
                               ("POST", "/api/password/reset-local2")]:
            with self.subTest(method=method, target=target):
                t0 = time.monotonic()
                status, echo = self.app.echo(method, target, body=b'{"key":"x"}', headers=claims)
                self.assertLess(time.monotonic() - t0, 0.8)
                self.assertEqual((status, echo["method"], echo["target"]), (200, method, target))
                self.assertEqual(header_values(echo, "X-QEL-Key-OK"), [])
                self.assertNotIn("X_QEL_KEY_OK", header_names(echo))
                self.assertEqual(echo["body"], '{"key":"x"}')

    def test_trust_headers_are_the_launchers_in_any_spelling(self):
        status, echo = self.app.echo("POST", "/api/x", body=b"abc", headers=[
            ("x-qel-launch", "0" * 32), ("X-QEL-LAUNCH", "second"), ("X_Qel_Launch", "third"),
            ("X-Qel-Local", "0"), ("x-qel-local", "yes"), ("X_QEL_LOCAL", "1"),
            ("x-QEL-key-ok", "1"), ("X-QEL-KEY-OK", "1"), ("x_qel_key_ok", "1"),
            ("X-Custom", "kept"),
        ])
        self.assertEqual(status, 200)
        self.assertEqual(len(echo["launch_token"]), 32)
        self.assertEqual(header_values(echo, "X-QEL-Launch"), [echo["launch_token"]])
        self.assertEqual(header_values(echo, "X-QEL-Local"), ["1"])
        self.assertEqual(header_values(echo, "X-QEL-Key-OK"), [])
        self.assertFalse([n for n in header_names(echo) if "_" in n])
        self.assertEqual(header_values(echo, "X-Custom"), ["kept"])
        self.assertEqual(echo["body"], "abc")

    def test_trailers_carry_no_claims(self):
        # What the director and the proxy decide about a request holds for
        # its trailers too; a trailer that is no claim goes on.
        body = (b"3\r\nabc\r\n0\r\nX-QEL-Key-OK: 1\r\nX-QEL-Local: 1\r\nX-QEL-Launch: forged\r\n"
                b"x_qel_key_ok: 1\r\nX-Forwarded-For: 6.6.6.6\r\nHost: evil.example\r\n"
                b"Authorization: Basic eA==\r\nX-Checksum: 42\r\n\r\n")
        status, echo = self.app.echo("POST", "/api/upload", body=body, headers=[("Transfer-Encoding", "chunked")])
        self.assertEqual((status, echo["body"]), (200, "abc"))
        self.assertEqual(echo["trailers"], [["X-Checksum", "42"]])
        self.assertEqual(header_values(echo, "X-QEL-Local"), ["1"])
        self.assertEqual(header_values(echo, "X-QEL-Key-OK"), [])
        self.assertEqual(header_values(echo, "X-Forwarded-For"), ["127.0.0.1"])

    def test_forwarded_for_and_host(self):
        status, echo = self.app.echo("GET", "/who")
        self.assertEqual(header_values(echo, "X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(header_values(echo, "Host"), [f"127.0.0.1:{self.app.public_port}"])

        status, echo = self.app.echo("GET", "/who", headers=[("X-Forwarded-For", "1.2.3.4"),
                                                              ("X-Forwarded-For", "5.6.7.8")])
        self.assertEqual(header_values(echo, "X-Forwarded-For"), ["1.2.3.4, 5.6.7.8, 127.0.0.1"])

        # All of 127.0.0.0/8 is this computer.
        status, echo = self.app.echo("GET", "/who", source="127.0.0.2")
        self.assertEqual(header_values(echo, "X-Forwarded-For"), ["127.0.0.2"])
        self.assertEqual(header_values(echo, "X-QEL-Local"), ["1"])

    def test_host_guard(self):
        port = self.app.public_port
        for host in [f"127.0.0.1:{port}", "127.0.0.1", f"localhost:{port}", "LOCALHOST",
                     f"app.localhost:{port}", f"[::1]:{port}", "192.168.1.5:47901"]:
            with self.subTest(host=host):
                status, _, data = self.app.request("GET", "/__ping", host=host)
                self.assertEqual((status, data), (200, PING))
        # HTTP/1.0 may leave Host out, or empty: nothing names a foreign site.
        for host_line in (b"", b"Host: \r\n"):
            with self.subTest(host_line=host_line):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"GET /__ping HTTP/1.0\r\n" + host_line + b"\r\n")
                    reply = b"".join(iter(lambda: s.recv(65536), b""))
                self.assertTrue(reply.startswith(b"HTTP/1.0 200") or reply.startswith(b"HTTP/1.1 200"), reply)
                self.assertTrue(reply.endswith(b"\r\n\r\n" + PING), reply)
        for host in [f"evil.example:{port}", "evil.example", "127.0.0.1.evil.example",
                     f"localhost.evil.example:{port}"]:
            for target in ("/__ping", "/api/guarded", "/api/password/reset-local"):
                with self.subTest(host=host, target=target):
                    status, headers, data = self.app.request("POST", target, body=b"{}", host=host)
                    self.assertEqual((status, data), (403, b"Forbidden\n"))
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                    self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                    self.assertNeverForwarded(target)
        # A Host that is no host[:port] at all is a bad request, refused
        # before the guard looks at it.
        for host in ["[::1", "local host/x", "evil@127.0.0.1"]:
            with self.subTest(host=host):
                status, _, _ = self.app.request("POST", "/api/guarded", body=b"{}", host=host)
                self.assertEqual(status, 400)
                self.assertNeverForwarded("/api/guarded")


class DeadBackend(unittest.TestCase):
    def test_bad_gateway_while_ping_still_answers(self):
        with Launcher() as app:
            app.kill_backend()
            status, _, data = app.request("GET", "/api/state")
            self.assertEqual((status, data), (502, b""))
            status, _, data = app.request("POST", "/api/x", body=b"abc")
            self.assertEqual((status, data), (502, b""))
            self.assertEqual(app.request("GET", "/__ping")[::2], (200, PING))
            # As a word: the ports in the start lines may hold those digits.
            self.assertFalse(any(re.search(r"\b502\b", m) or "proxy" in m.lower() for m in app.log_messages()))


class SecondStart(unittest.TestCase):
    def test_second_start_hands_over_without_a_backend(self):
        with Launcher() as first:
            second = Launcher(port=first.public_port)
            try:
                # The hand-over opens a window on the first launcher; a
                # stand-in browser, first on PATH, records it.
                record = second.box.fake_browser("microsoft-edge")
                t0 = time.monotonic()
                second.spawn()
                out, _ = second.proc.communicate(timeout=15)
                self.assertLess(time.monotonic() - t0, 10)
                self.assertEqual(second.proc.returncode, 0)
                self.assertEqual(out, b"")
                # The browser is started, not waited for.
                self.assertTrue(harness.wait_until(lambda: os.path.exists(record), timeout=10))
                with open(record) as f:
                    self.assertIn(f"--app={first.base}/", json.load(f))
                self.assertIsNone(second.backend_pid())
                self.assertFalse(os.path.exists(os.path.join(second.userdir, "server.log")))
                self.assertNotIn("app started", second.log_text())
                # The first one is untouched.
                self.assertEqual(first.request("GET", "/__ping")[::2], (200, PING))
            finally:
                second.cleanup()


REMOTE_PEER = "192.168.1.20"


def netns_available():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    r = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(netns_available(), "needs root and unshare for a private network")
class AnotherDevice(unittest.TestCase):
    """A peer that is not on loopback, inside a private network namespace:
    the address is put on that namespace's own lo, so nothing leaves it."""

    @classmethod
    def setUpClass(cls):
        script = os.path.join(HERE, "remote_peer.py")
        r = subprocess.run(["unshare", "-n", sys.executable, script, REMOTE_PEER],
                           capture_output=True, timeout=300, env=os.environ)
        if r.returncode != 0:
            raise AssertionError(f"remote_peer.py failed:\n{r.stdout.decode()}\n{r.stderr.decode()}")
        cls.results = json.loads(r.stdout)

    def test_forwarded_without_local_mark(self):
        echo = self.results["plain"]
        self.assertEqual(header_values(echo, "X-QEL-Local"), [])
        self.assertEqual(header_values(echo, "X-Forwarded-For"), [REMOTE_PEER])
        self.assertEqual(header_values(echo, "X-QEL-Launch"), [echo["launch_token"]])

    def test_claims_from_another_device_are_dropped(self):
        echo = self.results["claims"]
        self.assertEqual(header_values(echo, "X-QEL-Local"), [])
        self.assertEqual(header_values(echo, "X-QEL-Key-OK"), [])
        self.assertEqual(header_values(echo, "X-QEL-Launch"), [echo["launch_token"]])
        self.assertFalse([n for n in header_names(echo) if n.lower().startswith("x_qel")])

    def test_host_guard_leaves_other_devices_alone(self):
        self.assertEqual(self.results["foreign_host"]["status"], 200)

    def test_reset_refused_at_once_and_silently(self):
        r = self.results["reset"]
        self.assertEqual(r["status"], 403)
        self.assertEqual(r["content_type"], "application/json")
        self.assertEqual(json.loads(r["body"]),
                         {"error": "The password can be reset this way only on the computer running QEL Invoice."})
        self.assertLess(r["seconds"], 0.8)
        self.assertFalse(r["logged"])
        self.assertFalse(r["forwarded"])


if __name__ == "__main__":
    unittest.main()
