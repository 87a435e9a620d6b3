"""/__lan from this computer: the status bytes, who may change what, the
settings file, and how the network listener follows the switch.

Runs on the machine's own loopback interface; what phones see on the
network port is in test_lan_network.py.
"""

import json
import os
import re
import socket
import stat
import time
import unittest

from lan_support import Launcher, raw_exchange, request

TOKEN_RE = re.compile(r"^[0-9a-f]{32}$")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def connects(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=5):
            return True
    except OSError:
        return False


class LanControl(unittest.TestCase):
    def setUp(self):
        self.l = Launcher(env={"COMPUTERNAME": "PC<1>&x"})
        self.addCleanup(self.l.close)
        self.l.start()

    def saved(self):
        return json.loads(read_file(self.l.retea))

    def test_status_before_any_change(self):
        r = self.l.local("GET", "/__lan")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'{"enabled":false,"error":"","machine":"PC\\u003c1\\u003e\\u0026x","port":0,"urls":null}\n')
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.header("Cache-Control"), "no-store")
        self.assertFalse(os.path.exists(self.l.retea))
        # Any method but POST only reads, whatever it carries.
        r = self.l.local("PUT", "/__lan", b'{"enabled":true}', {"X-QEL": "1"})
        self.assertEqual(r.status, 200)
        self.assertFalse(json.loads(r.body)["enabled"])
        self.assertFalse(os.path.exists(self.l.retea))

    def test_post_needs_the_exact_marker_header(self):
        refused = [
            [],
            [("X-QEL", "true")],
            [("X-QEL", "01")],
            [("X-QEL", "")],
            [("X-QEL", "0"), ("X-QEL", "1")],   # the first value counts
            [("X-QEL-Extra", "1")],
        ]
        for headers in refused:
            with self.subTest(headers=headers):
                r = self.l.local("POST", "/__lan", b'{"enabled":true}', headers)
                self.assertEqual(r.status, 403)
                self.assertEqual(r.body, b"Forbidden\n")
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertFalse(os.path.exists(self.l.retea))
        self.assertFalse(self.l.lan_status()["enabled"])
        # The name in any letter case; a later repeat does not matter.
        r = self.l.local("POST", "/__lan", b"", [("x-qel", "1"), ("X-QEL", "0")])
        self.assertEqual(r.status, 200)
        self.assertTrue(os.path.exists(self.l.retea))

    def test_switch_on_renew_and_off(self):
        # An empty body changes nothing but saves the token made at start.
        st = self.l.lan_post(b"")
        self.assertEqual((st["enabled"], st["port"], st["urls"]), (False, 0, None))
        raw = read_file(self.l.retea)
        self.assertRegex(raw.decode(), r'^\{"enabled":false,"token":"[0-9a-f]{32}"\}$')
        self.assertEqual(stat.S_IMODE(os.stat(self.l.retea).st_mode), 0o600)
        token = self.saved()["token"]
        self.assertFalse([n for n in os.listdir(self.l.userdir) if n.startswith("retea.json.")],
                         "no temporary file is left behind")

        st = self.l.lan_post(b'{"enabled":true}')
        self.assertEqual((st["enabled"], st["error"], st["port"]), (True, "", self.l.lan_port))
        for url in st["urls"] or []:
            self.assertRegex(url, r"^http://[0-9.]+:%d/pair\?t=%s$" % (self.l.lan_port, token))
        self.assertEqual(self.saved(), {"enabled": True, "token": token})
        self.assertIn("acces din rețea pornit pe portul %d" % self.l.lan_port, self.l.log_messages())
        # This computer passes the gate unchecked.
        r = request("127.0.0.1", self.l.lan_port, "GET", "/__ping")
        self.assertEqual((r.status, r.body), (200, b"qel-invoice"))

        st = self.l.lan_post(b'{"regenerate":true}')
        renewed = self.saved()["token"]
        self.assertRegex(renewed, TOKEN_RE)
        self.assertNotEqual(renewed, token)
        self.assertEqual((st["enabled"], st["port"]), (True, self.l.lan_port))
        self.assertEqual(self.l.log_messages().count("acces din rețea pornit pe portul %d" % self.l.lan_port), 1)

        before = read_file(self.l.retea)
        st = self.l.lan_post(b'{"enabled":null}')
        self.assertEqual((st["enabled"], st["port"]), (True, self.l.lan_port))
        self.assertEqual(read_file(self.l.retea), before)

        st = self.l.lan_post(b'{"enabled":false}')
        self.assertEqual((st["enabled"], st["error"], st["port"], st["urls"]), (False, "", 0, None))
        self.assertEqual(self.saved(), {"enabled": False, "token": renewed})
        self.assertFalse(connects(self.l.lan_port))
        self.assertEqual(self.l.log_messages()[-1], "network access stopped")
        # Switching off what is off logs nothing more.
        self.l.lan_post(b'{"enabled":false}')
        self.assertEqual(self.l.log_messages().count("network access stopped"), 1)

    def test_access_left_on_opens_again_at_the_next_start(self):
        self.l.lan_post(b'{"enabled":true}')
        saved = read_file(self.l.retea)
        self.l.restart()
        st = self.l.lan_status()
        self.assertEqual((st["enabled"], st["error"], st["port"]), (True, "", self.l.lan_port))
        self.assertEqual(read_file(self.l.retea), saved)
        self.assertTrue(connects(self.l.lan_port))

    def test_settings_that_cannot_be_saved_still_apply_for_this_run(self):
        # A folder where the file should be: reading and replacing both fail.
        os.mkdir(self.l.retea)
        st = self.l.lan_post(b'{"enabled":true}')
        self.assertEqual((st["enabled"], st["port"], st["error"]), (True, self.l.lan_port, ""))
        self.assertTrue(os.path.isdir(self.l.retea))
        self.assertEqual([n for n in os.listdir(self.l.userdir) if n.startswith("retea.json")], ["retea.json"])
        self.l.restart()
        self.assertEqual((self.l.lan_status()["enabled"], self.l.lan_status()["port"]), (False, 0))

    def test_busy_network_port_falls_back_to_a_free_one(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as squatter:
            squatter.bind(("0.0.0.0", self.l.lan_port))
            squatter.listen()
            st = self.l.lan_post(b'{"enabled":true}')
            self.assertEqual((st["enabled"], st["error"]), (True, ""))
            self.assertNotIn(st["port"], (0, self.l.lan_port))
            self.assertTrue(connects(st["port"]))
            for url in st["urls"] or []:
                self.assertIn(":%d/pair?t=" % st["port"], url)
            self.assertNotIn("network access: ", self.l.log())

    def test_bodies_that_decode_nothing_change_nothing(self):
        self.l.lan_post(b"")
        before = read_file(self.l.retea)
        for body in [b"not json", b"[true]", b"true", b'{"enabled":"yes"}', b'{"enabled":true',
                     b'{"enabled":1}', b"\xff\xfe{}", b'{"enabled":true,,}',
                     b'{"enabled":true,"pad":"' + b"x" * 1100 + b'"}']:
            with self.subTest(body=body[:40]):
                st = self.l.lan_post(body)
                self.assertEqual((st["enabled"], st["port"]), (False, 0))
                self.assertEqual(read_file(self.l.retea), before)
        self.assertTrue(self.l.alive())

    def test_bodies_decode_member_by_member_in_document_order(self):
        # Each body flips the switch, so a body refused whole shows as the
        # previous state. Deep nesting and lone surrogates are valid JSON.
        deep = b"[" * 500 + b"]" * 500
        steps = [
            (b'{"enabled":true,"enabled":null}', True),
            (b'{"enabled":false,"ENABLED":"no","Enabled":1}', False),
            (b'{"skip":' + deep + b',"enabled":true}', True),
            (b'{"note":"\\ud800","enabled":false}', False),
            (b'{"enabled":true,"note":"\\udc00\\ud800x"}', True),
            (b'{"enabled":false,"more":{"a":[1e999999,-0.5E-3,{"b":null}]}}', False),
        ]
        for body, enabled in steps:
            with self.subTest(body=body[:60]):
                st = self.l.lan_post(body)
                self.assertEqual(st["enabled"], enabled)
                self.assertEqual(self.saved()["enabled"], enabled)
        token = self.saved()["token"]
        self.l.lan_post(b'{"regenerate":true,"regenerate":null}')
        self.assertNotEqual(self.saved()["token"], token)

    def test_bodies_over_the_limit_close_the_connection(self):
        def post(framing, body):
            head = "POST /__lan HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QEL: 1\r\n"
            if framing == "length":
                data = (head + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
            else:
                data = (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + b"%x\r\n" % len(body) + body + \
                    b"\r\n0\r\n\r\n"
            started = time.monotonic()
            out = raw_exchange("127.0.0.1", self.l.public_port, data, timeout=10)
            # The whole reply, then the connection closed rather than kept.
            self.assertLess(time.monotonic() - started, 9, "the connection was left open")
            self.assertTrue(out.startswith(b"HTTP/1.1 200 "), out)
            return json.loads(out.split(b"\r\n\r\n", 1)[1])

        # A body past the limit counts as far as the limit, whether its
        # length was declared or only turns out too long.
        st = post("length", b'{"enabled":true}' + b" " * 3000)
        self.assertEqual((st["enabled"], st["port"]), (True, self.l.lan_port))
        st = post("length", b'{"enabled":false,"pad":"' + b"x" * 1100 + b'"}')
        self.assertTrue(st["enabled"])
        st = post("chunked", b'{"enabled":true}' + b" " * 3000)
        self.assertEqual((st["enabled"], st["port"]), (True, self.l.lan_port))
        st = post("chunked", b'{"enabled":false,"pad":"' + b"x" * 1100 + b'"}')
        self.assertTrue(st["enabled"])
        self.assertTrue(self.l.alive())
        self.assertTrue(self.l.lan_status()["enabled"])


class MalformedSettings(unittest.TestCase):
    """Whatever retea.json holds, the launcher starts, keeps what decodes,
    and leaves the file alone until the window changes something."""

    cases = [
        (b'{"enabled":true', False),
        (b'{"ENABLED":true,"token":""}', True),
        (b'{"Enabled":true} and then some', True),
        (b'{"enabled":"yes","token":"abc"}', False),
        (b"\x00\xff\xfe garbage", False),
        (b"", False),
        (b'[{"enabled":true}]', False),
        (b" " * 200000 + b'{"enabled":true}', True),
        (b'{"enabled":true,"enabled":null}', True),
        (b'{"enabled":true,"Enabled":"no","ENABLED":0}', True),
        (b'{"deep":' + b"[{\"a\":" * 3000 + b"1" + b"}]" * 3000 + b',"enabled":true}', True),
        (b'{"name":"\\ud800","enabled":true}', True),
    ]

    def test_malformed_files(self):
        for content, enabled in self.cases:
            with self.subTest(content=content[-40:]):
                l = Launcher()
                self.addCleanup(l.close)
                with open(l.retea, "wb") as f:
                    f.write(content)
                l.start()
                st = l.lan_status()
                self.assertEqual(st["enabled"], enabled)
                self.assertEqual(st["error"], "")
                self.assertEqual(st["port"], l.lan_port if enabled else 0)
                self.assertEqual(read_file(l.retea), content)
                l.close()

    def test_tokens_decode_member_by_member(self):
        # The token a file holds comes back in the file the next change
        # writes; invalid surrogate escapes become U+FFFD.
        cases = [
            (b'{"token":"abc","Token":null,"TOKEN":5}', "abc"),
            (b'{"token":"abc","TOKEN":"def"}', "def"),
            (b'{"token":"a\\ud800b"}', "a\ufffdb"),
            (b'{"token":"\\ud83d\\ude00\\udc00\\ud83d"}', "\U0001f600\ufffd\ufffd"),
            (b'{"token":"\\ud800\\ud800\\udc00"}', "\ufffd\U00010000"),
        ]
        for content, token in cases:
            with self.subTest(content=content):
                l = Launcher()
                self.addCleanup(l.close)
                with open(l.retea, "wb") as f:
                    f.write(content)
                l.start()
                l.lan_post(b"")
                self.assertEqual(json.loads(read_file(l.retea))["token"], token)
                l.close()


if __name__ == "__main__":
    unittest.main()
