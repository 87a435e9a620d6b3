"""The local password reset: only from this computer, only with the owner
key (cheie.txt in the user folder), a one-second pause before every refusal,
and an accepted body forwarded byte for byte and marked as verified."""

import fcntl
import json
import os
import socket
import threading
import time
import unittest

from gateway_kit import Launcher, header_values

PATH = "/api/password/reset-local"
OWNER_KEY = "ABCD-EFGH-2345"
BAD_KEY = {"error": "The key you entered is not correct."}
WRONG_LINE = "local password reset: wrong key"
VERIFIED_LINE = "local password reset: key verified"
LOCAL_ONLY = "The password can be reset this way only on the computer running QEL Invoice."


class ResetLocal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Launcher(owner_key=OWNER_KEY).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.cleanup()

    def setUp(self):
        self.app.set_owner_key(OWNER_KEY)

    def post(self, body, headers=None):
        t0 = time.monotonic()
        status, resp_headers, data = self.app.request("POST", PATH, body=body, headers=headers)
        return status, resp_headers, data, time.monotonic() - t0

    def resets_seen_by_backend(self):
        return sum(1 for m, t in self.app.backend_requests() if t.split("?")[0] == PATH)

    def assertWrongKey(self, body, headers=None):
        seen = self.resets_seen_by_backend()
        logged = self.app.log_messages().count(WRONG_LINE)
        status, resp_headers, data, seconds = self.post(body, headers)
        self.assertEqual(status, 403, data)
        self.assertEqual(resp_headers["Content-Type"], "application/json")
        self.assertEqual(data, b'{"error":"The key you entered is not correct."}\n')
        self.assertGreaterEqual(seconds, 0.95)
        self.assertLess(seconds, 2.5)
        self.assertEqual(self.app.log_messages().count(WRONG_LINE), logged + 1)
        self.assertEqual(self.resets_seen_by_backend(), seen)

    def assertVerified(self, body, target=PATH, headers=None, want_status=200):
        logged = self.app.log_messages().count(VERIFIED_LINE)
        t0 = time.monotonic()
        status, echo = self.app.echo("POST", target, body=body, headers=headers)
        self.assertLess(time.monotonic() - t0, 0.9)
        self.assertEqual(status, want_status)
        self.assertEqual(echo["body"].encode("latin-1"), body)
        self.assertEqual(header_values(echo, "Content-Length"), [str(len(body))])
        self.assertEqual(header_values(echo, "Transfer-Encoding"), [])
        self.assertEqual(header_values(echo, "X-QEL-Key-OK"), ["1"])
        self.assertEqual(header_values(echo, "X-QEL-Local"), ["1"])
        self.assertEqual(header_values(echo, "X-QEL-Launch"), [echo["launch_token"]])
        self.assertEqual(self.app.log_messages().count(VERIFIED_LINE), logged + 1)
        return echo

    def test_matching_keys_pass_with_the_body_unchanged(self):
        cases = [
            json.dumps({"key": OWNER_KEY, "password": "nou-parolă <&>"}, ensure_ascii=False).encode(),
            b'{"key":"abcd efgh 2345"}',
            b'{"key":"a.b-c_d/E F G H:2,3;4!5"}',
            b'  \r\n{"KEY":"abcdefgh2345"}',
            b'{"Key":"ABCDEFGH2345","password":"x"}',
            b'{"key":"ABCD-EFGH-2345"} and then some text {"key":"zzz"}',
            b'{"key":"ABCD-EFGH-2345"}\x00\xff',
            b'{"other":1,"key":"\\u0061bcd-efgh-2345"}',
            # Members apply in document order; null or a wrong type leaves
            # the key as it was.
            b'{"key":"ABCD-EFGH-2345","key":null}',
            b'{"key":"nope","KEY":"ABCD-EFGH-2345","Key":7}',
            # Valid however deep it nests; a lone surrogate is U+FFFD, which
            # the comparison drops like any punctuation.
            b'{"n":' + b"[" * 3000 + b"]" * 3000 + b',"key":"ABCD-EFGH-2345"}',
            b'{"note":"\\udc00","key":"ABCD-\\ud800EFGH-2345"}',
            # Letter case as Unicode folds it: the Kelvin sign is a capital k.
            b'{"\xe2\x84\xaaEY":"ABCD-EFGH-2345"}',
        ]
        for body in cases:
            with self.subTest(body=body[:80]):
                self.assertVerified(body)

    def test_backend_reply_goes_back_unchanged(self):
        echo = self.assertVerified(b'{"key":"ABCD-EFGH-2345"}', target=PATH + "?status=201", want_status=201)
        self.assertEqual(echo["target"], PATH + "?status=201")

    def test_chunked_body_is_forwarded_with_its_length(self):
        body = b'{"key":"ABCD-EFGH-2345","n":"' + b"z" * 3000 + b'"}'
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in (body[:10], body[10:2000], body[2000:])) + b"0\r\n\r\n"
        status, echo = self.app.echo("POST", PATH, body=chunked, headers=[("Transfer-Encoding", "chunked")])
        self.assertEqual(status, 200)
        self.assertEqual(echo["body"].encode("latin-1"), body)
        self.assertEqual(header_values(echo, "Content-Length"), [str(len(body))])
        self.assertEqual(header_values(echo, "Transfer-Encoding"), [])
        self.assertEqual(header_values(echo, "X-QEL-Key-OK"), ["1"])

    def test_wrong_keys_pause_log_and_refuse(self):
        cases = [
            b"",
            b"{}",
            b"not json",
            b'{"key":""}',
            b'{"key":12345}',
            b'{"key":null}',
            b'{"key":["ABCD-EFGH-2345"]}',
            b'{"key":"ABCD-EFGH-234"}',     # one digit short
            b'{"key":"ABCD-EFGH-23456"}',   # one more
            b'{"key":"ABCD-EFGH-2346"}',
            b'{"keys":"ABCD-EFGH-2345"}',
            b'["ABCD-EFGH-2345"]',
            b'x{"key":"ABCD-EFGH-2345"}',
            b'{"key":"ABCD-EFGH-2345"',     # never closed
            b'{"key":"ABCD-EFGH-2345","key":"nope"}',
            b'{"key":"ABCD-EFGH-2345","n":' + b"[" * 3000 + b"]" * 2999 + b"}",
        ]
        for body in cases:
            with self.subTest(body=body[:80]):
                self.assertWrongKey(body)

    def test_pages_of_other_sites_are_refused_at_once_even_with_the_right_key(self):
        here = "http://127.0.0.1:%d" % self.app.public_port
        body = b'{"key":"ABCD-EFGH-2345"}'
        refused = [
            [("Origin", "http://evil.test")],
            [("Origin", "null")],                       # a downloaded page, a sandboxed frame
            [("Origin", "http://127.0.0.1:1")],         # another server on this computer
            [("Origin", here + ".evil.test")],
            [("Sec-Fetch-Site", "cross-site")],
            [("Sec-Fetch-Site", "same-site"), ("Origin", "http://localhost:8123")],
            [("Sec-Fetch-Site", "cross-site"), ("Origin", here)],
        ]
        for headers in refused:
            with self.subTest(headers=headers):
                seen = self.resets_seen_by_backend()
                logged = self.app.log_messages()
                status, _, data, seconds = self.post(body, headers)
                self.assertEqual((status, json.loads(data)), (403, {"error": LOCAL_ONLY}))
                self.assertLess(seconds, 0.9)
                self.assertEqual(self.resets_seen_by_backend(), seen)
                self.assertEqual(self.app.log_messages(), logged)
        # The app's own page, and what a user or a tool sends.
        for headers in [[("Origin", here), ("Sec-Fetch-Site", "same-origin")], [("Origin", here.upper())],
                        [("Sec-Fetch-Site", "none")]]:
            with self.subTest(headers=headers):
                self.assertVerified(body, headers=headers)

    def test_client_claims_do_not_help_a_wrong_key(self):
        self.assertWrongKey(b'{"key":"nope"}', headers=[("X-QEL-Key-OK", "1"), ("X-QEL-Local", "1")])

    def test_no_owner_key_refuses_everything_until_one_is_provisioned(self):
        self.app.set_owner_key(None)
        self.assertWrongKey(b'{"key":"ABCD-EFGH-2345"}')
        self.assertWrongKey(b'{"key":""}')
        self.app.set_owner_key("   ")
        self.assertWrongKey(b'{"key":" "}')
        self.app.set_owner_key("NEW-KEY-9")
        self.assertVerified(b'{"key":"new key 9"}')
        self.assertWrongKey(b'{"key":"ABCD-EFGH-2345"}')

    def test_two_wrong_attempts_at_once_both_take_about_a_second(self):
        results = []

        def attempt():
            results.append(self.post(b'{"key":"wrong"}'))

        threads = [threading.Thread(target=attempt) for _ in range(2)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = time.monotonic() - t0
        self.assertEqual([r[0] for r in results], [403, 403])
        self.assertTrue(all(r[3] >= 0.95 for r in results))
        self.assertLess(total, 1.8)

    def test_a_log_another_process_holds_stalls_no_other_request(self):
        # Another launcher on the same user folder, or any process, may hold
        # the log's lock a while; the refusals' log lines wait for it, and
        # so do their replies, but nothing else does.
        results = []
        with open(os.path.join(self.app.userdir, "jurnal.txt"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            attempts = [threading.Thread(target=lambda: results.append(self.post(b'{"key":"wrong"}')))
                        for _ in range(2)]
            for t in attempts:
                t.start()
            time.sleep(1.5)   # both are past their pause now, at their log line
            t0 = time.monotonic()
            for _ in range(6):   # on every loop
                status, _, body = self.app.request("GET", "/__ping", timeout=3)
                self.assertEqual((status, body), (200, b"qel-invoice"))
            self.assertLess(time.monotonic() - t0, 1.5)
            self.assertEqual(results, [])
        for t in attempts:
            t.join()
        self.assertEqual([r[0] for r in results], [403, 403])

    def test_body_limit(self):
        prefix = b'{"key":"ABCD-EFGH-2345","pad":"'
        suffix = b'"}'
        exact = prefix + b"p" * (8192 - len(prefix) - len(suffix)) + suffix
        self.assertEqual(len(exact), 8192)
        self.assertVerified(exact)

        over = prefix + b"p" * (8193 - len(prefix) - len(suffix)) + suffix
        seen = self.resets_seen_by_backend()
        status, headers, data, seconds = self.post(over)
        self.assertEqual((status, data), (400, b'{"error":"Bad request"}\n'))
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertLess(seconds, 0.9)
        self.assertEqual(self.resets_seen_by_backend(), seen)
        self.assertFalse(any("Bad request" in m for m in self.app.log_messages()))

    def test_over_limit_closes_the_connection(self):
        over = b'{"key":"' + b"a" * 9000 + b'"}'
        with socket.create_connection(("127.0.0.1", self.app.public_port), timeout=10) as s:
            s.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                      + str(len(over)).encode() + b"\r\n\r\n" + over
                      + b"GET /__ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 400"), data[:100])
        self.assertNotIn(b"qel-invoice", data)

    def test_unreadable_body_is_a_bad_request(self):
        # A chunked body that breaks off mid-way with a malformed chunk size.
        with socket.create_connection(("127.0.0.1", self.app.public_port), timeout=10) as s:
            s.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n5\r\n{\"key\r\nzz\r\n")
            data = s.recv(65536)
        self.assertTrue(data.startswith(b"HTTP/1.1 400"), data[:200])
        self.assertIn(b'{"error":"Bad request"}', data)


if __name__ == "__main__":
    unittest.main()
