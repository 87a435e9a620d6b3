"""Phones on the local network: the launcher runs in a network namespace
that plays the computer, a second namespace plays the phone at
192.168.77.2, and a veth pair joins them. The phone is a plain HTTP client
and, where Chromium is installed, a real browser.
"""

import calendar
import email.utils
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
from lan_support import DevTools, Launcher, computer_and_phone, free_port, raw_exchange, request

PC_IP = "192.168.77.1"
PHONE_IP = "192.168.77.2"
PC_IP6 = "fd00:77::1"
PHONE_IP6 = "fd00:77::2"

NOT_PAIRED_TEXT = ("On the computer, open QEL Invoice \u2192 Settings \u2192 Phone access and scan the QR code "
                   "with your phone camera.")

pc = phone = None


def setUpModule():
    global pc, phone
    pc, phone, pc_dev, phone_dev = computer_and_phone("")
    # Added in this order so the home network is not the first one listed:
    # the status must still put it first. Only the private ones qualify.
    for cidr in ["10.77.0.1/24", "203.0.113.5/24", "172.20.1.1/16", "172.32.1.1/16", "169.254.3.4/16",
                 "100.64.0.1/10", PC_IP + "/24"]:
        pc.ip("addr", "add", cidr, "dev", pc_dev)
    pc.ip("-6", "addr", "add", PC_IP6 + "/64", "dev", pc_dev, "nodad")
    pc.ip("link", "set", pc_dev, "up")
    # An interface that is down keeps its address out of the links.
    pc.ip("link", "add", "vdown0", "type", "veth", "peer", "name", "vdown1")
    pc.ip("addr", "add", "192.168.88.1/24", "dev", "vdown0")
    phone.ip("addr", "add", PHONE_IP + "/24", "dev", phone_dev)
    phone.ip("-6", "addr", "add", PHONE_IP6 + "/64", "dev", phone_dev, "nodad")
    phone.ip("link", "set", phone_dev, "up")


def tearDownModule():
    for ns in (phone, pc):
        if ns:
            ns.close()


def expected_expiry(now):
    """One calendar year on the local calendar, as the launcher's zone
    (inherited from this process) sees it."""
    t = time.localtime(now)
    year, month, day = t.tm_year + 1, t.tm_mon, t.tm_mday
    if (month, day) == (2, 29):
        month, day = 3, 1
    return time.mktime((year, month, day, t.tm_hour, t.tm_min, t.tm_sec, 0, 0, -1))


class PhoneCase(unittest.TestCase):
    """A launcher with network access switched on, and helpers to act as
    the phone."""

    def start_launcher(self, **kw):
        l = Launcher(netns=pc, env={"COMPUTERNAME": "office-pc"}, **kw)
        self.addCleanup(l.close)
        return l.start()

    def switch_on(self, l):
        st = l.lan_post(b'{"enabled":true}')
        self.assertEqual(st["port"], l.lan_port, st)
        return self.token(l)

    def token(self, l):
        with open(l.retea) as f:
            return json.load(f)["token"]

    def phone(self, l, method, path, headers=None, host=PC_IP, port=None, body=None):
        return phone.call(request, host, port or l.lan_port, method, path, body, headers)

    def assertNotPaired(self, r):
        self.assertEqual(r.status, 403, r)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        page = r.body.decode("utf-8")
        self.assertTrue(page.startswith("<!DOCTYPE html>"), page)
        for part in ['<meta name="viewport" content="width=device-width, initial-scale=1">',
                     "<title>QEL Invoice</title>", '<img src="/img/icon-qel-invoice.png" width="72" height="72" alt="">',
                     "<h1>Device not paired</h1>", "<p>" + NOT_PAIRED_TEXT + "</p>"]:
            self.assertIn(part, page)
        self.assertEqual(r.all("Set-Cookie"), [])

    def assertPlain(self, r, status, text):
        self.assertEqual((r.status, r.body), (status, text.encode() + b"\n"), r)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def assertPassedOn(self, r):
        """The stand-in backend echoed the request: return what it saw."""
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)

    def assertPairingCookie(self, r, token, when):
        cookies = r.all("Set-Cookie")
        self.assertEqual(len(cookies), 1, r)
        m = re.fullmatch(r"qel_pair=(.*); Path=/; Expires=(.*); HttpOnly; SameSite=Lax", cookies[0])
        self.assertTrue(m, cookies[0])
        self.assertEqual(m.group(1), token)
        self.assertTrue(m.group(2).endswith(" GMT"), m.group(2))
        expires = calendar.timegm(email.utils.parsedate(m.group(2)))
        self.assertLessEqual(abs(expires - expected_expiry(when)), 3, m.group(2))


class PairingGate(PhoneCase):
    @classmethod
    def setUpClass(cls):
        cls.l = Launcher(netns=pc, env={"COMPUTERNAME": "office-pc"})
        cls.l.start()
        cls.l.lan_post(b'{"enabled":true}')
        with open(cls.l.retea) as f:
            cls.t = json.load(f)["token"]

    @classmethod
    def tearDownClass(cls):
        cls.l.close()

    def get(self, path, headers=None, **kw):
        return self.phone(self.l, "GET", path, headers, **kw)

    def paired(self, path, extra=None, **kw):
        return self.get(path, [("Cookie", "qel_pair=" + self.t)] + (extra or []), **kw)

    def test_status_lists_private_addresses_home_network_first(self):
        r = self.l.local("GET", "/__lan")
        st = json.loads(r.body)
        p, t = self.l.lan_port, self.t
        self.assertEqual(st["urls"][0], "http://%s:%d/pair?t=%s" % (PC_IP, p, t))
        self.assertEqual(sorted(st["urls"][1:]),
                         ["http://10.77.0.1:%d/pair?t=%s" % (p, t), "http://172.20.1.1:%d/pair?t=%s" % (p, t)])
        self.assertEqual(r.body, ('{"enabled":true,"error":"","machine":"office-pc","port":%d,"urls":%s}\n' %
                                  (p, json.dumps(st["urls"], separators=(",", ":")))).encode())

    def test_unpaired_device(self):
        for path in ["/", "/api/state", "/manifest.json", "/__ping", "/pair", "/pair?t=wrong", "/pair?t=",
                     "/pair/?t=" + self.t, "/Pair?t=" + self.t, "/?pair=wrong", "/?t=" + self.t,
                     "/pair?T=" + self.t, "/img", "/IMG/icon-qel-invoice.png"]:
            with self.subTest(path=path):
                self.assertNotPaired(self.get(path))
        for path in ["/__lan", "/__", "/__ping/", "/__lan?pair=" + self.t]:
            with self.subTest(path=path):
                self.assertPlain(self.get(path), 403, "Forbidden")
        r = self.get("/img/icon-qel-invoice.png")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "image/png"))
        # A wrong or empty cookie is no cookie.
        for cookie in ["qel_pair=wrong", "qel_pair=", "qel_pair=" + self.t[:-1], "qel_pair=" + self.t + "x",
                       "other=" + self.t, "QEL_PAIR=" + self.t]:
            with self.subTest(cookie=cookie):
                self.assertNotPaired(self.get("/", [("Cookie", cookie)]))

    def test_unpaired_device_cannot_leave_img(self):
        # The stand-in backend resolves dot segments, and takes a backslash
        # for a separator, before it routes; each of these would reach its
        # echo rather than an image.
        for path in ["/img/../api/echo", "/img/%2e%2e/api/echo", "/img/.%2E/api/echo", "/img/..%2fapi/echo",
                     "/img/x/../../api/echo", "/img/./../api/echo", "/img/..", "/img/x/..",
                     "/img/..\\api\\echo", "/img/..%5capi%5cecho", "/img/%2e%2e%2fapi%2fecho",
                     # Not an escape here, but one for other backends: a
                     # segment of dots and blanks, an encoded slash, an
                     # empty segment, a drive letter, a control character.
                     "/img/.../api/echo", "/img/..%20/api/echo", "/img/a%2fb.png", "/img/a%2Fb.png",
                     "/img//etc/passwd", "/img/C:/Windows/win.ini", "/img/a%00.png", "/img/./icon.png",
                     "http://%s/img/a%%2fb.png" % PC_IP]:
            with self.subTest(path=path):
                self.assertNotPaired(self.get(path))
        for path in ["/img/icon-qel-invoice.png", "/img/a..b.png", "/img/..a.png", "/img/a../b.png",
                     "/img/sub/.hidden.png", "/img/x%20y.png", "/img/icon.png?v=a%2fb&p=../x"]:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual((r.status, r.header("Content-Type")), (200, "image/png"), r)
        # A paired device is not held to /img/ in the first place.
        self.assertEqual(self.assertPassedOn(self.paired("/img/../api/echo"))["target"], "/img/../api/echo")

    def test_pairing_link(self):
        when = time.time()
        r = self.get("/pair?t=" + self.t)
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/?pair=" + self.t)
        self.assertPairingCookie(r, self.t, when)
        # A paired device following the link is paired again, and the
        # request still reaches the app when it is not the link itself.
        r = self.paired("/pair?t=wrong")
        self.assertEqual(self.assertPassedOn(r)["target"], "/pair?t=wrong")

    def test_paired_device(self):
        r = self.paired("/__ping")
        self.assertEqual((r.status, r.body), (200, b"qel-invoice"))
        for path in ["/__lan", "/__other", "/__"]:
            with self.subTest(path=path):
                self.assertPlain(self.paired(path), 403, "Forbidden")
        r = self.paired("/manifest.json")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/manifest+json")
        self.assertEqual(r.body.decode(), (
            '{"name":"QEL Invoice","short_name":"QEL Invoice","start_url":"/?pair=%s","scope":"/",'
            '"display":"standalone","background_color":"#082640","theme_color":"#082640","icons":['
            '{"src":"/img/icon-192.png","sizes":"192x192","type":"image/png"},'
            '{"src":"/img/icon-512.png","sizes":"512x512","type":"image/png"}]}') % self.t)
        # Passed on unchanged, without a new cookie; the launcher's own
        # stamps are its own, whatever the phone sends.
        r = self.paired("/api/echo?x=1", [("X-QEL-Local", "1"), ("x-qel-key-ok", "1")])
        seen = self.assertPassedOn(r)
        self.assertEqual(r.all("Set-Cookie"), [])
        headers = {k.lower(): v for k, v in seen["headers"]}
        self.assertEqual(seen["target"], "/api/echo?x=1")
        self.assertEqual(headers["cookie"], "qel_pair=" + self.t)
        self.assertEqual(headers["x-forwarded-for"], PHONE_IP)
        self.assertNotIn("x-qel-local", headers)
        self.assertNotIn("x-qel-key-ok", headers)
        self.assertEqual(headers["host"], "%s:%d" % (PC_IP, self.l.lan_port))

    def test_pair_parameter_pairs_and_sets_the_cookie(self):
        when = time.time()
        r = self.get("/api/echo?pair=" + self.t)
        self.assertEqual(self.assertPassedOn(r)["target"], "/api/echo?pair=" + self.t)
        self.assertPairingCookie(r, self.t, when)
        r = self.get("/manifest.json?pair=" + self.t)
        self.assertEqual(r.header("Content-Type"), "application/manifest+json")
        self.assertPairingCookie(r, self.t, when)
        r = self.get("/?pair=" + self.t)
        self.assertIn(b"QEL app page", r.body)
        self.assertPairingCookie(r, self.t, when)

    def test_repeated_cookies_and_parameters_count_by_their_first_value(self):
        t = self.t
        cases = [
            ([("Cookie", "qel_pair=wrong; qel_pair=" + t)], "/", False),
            ([("Cookie", "a=1; qel_pair=" + t + "; qel_pair=wrong")], "/", True),
            ([("Cookie", "qel_pair=" + t), ("Cookie", "qel_pair=wrong")], "/", True),
            ([("Cookie", "qel_pair=wrong"), ("Cookie", "qel_pair=" + t)], "/", False),
            ([], "/?pair=" + t + "&pair=x", True),
            ([], "/?pair=x&pair=" + t, False),
            ([], "/?pair=" + "".join("%%%02x" % ord(c) for c in t), True),
            ([], "/?pair=%zz" + t, False),
            ([], "/?pair=" + t + "%00", False),
            ([], "/?pair", False),
            ([], "/?&&=&pair=" + t, True),
        ]
        for headers, path, paired in cases:
            with self.subTest(headers=headers, path=path):
                r = self.get(path, headers)
                if paired:
                    self.assertEqual(r.status, 200, r)
                    self.assertIn(b"QEL app page", r.body)
                else:
                    self.assertNotPaired(r)
        for path, pairs in [("/pair?t=" + t + "&t=x", True), ("/pair?t=x&t=" + t, False),
                            ("/pair?t=%zz", False), ("/pair?t", False), ("/pair?t=" + t.upper(), False)]:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 302 if pairs else 403, r)

    def test_oversized_and_odd_requests_do_not_hurt(self):
        # A large cookie is either served or refused as too large.
        big = "qel_pair=" + self.t + "; junk=" + "x" * 200000
        r = self.get("/api/echo", [("Cookie", big)])
        self.assertIn(r.status, (200, 431), r)
        huge = (b"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + b"y" * (3 << 20) + b"\r\n\r\n")
        out = phone.call(lambda: self._send_quietly(huge))
        self.assertTrue(out == b"" or out.startswith(b"HTTP/1.1 4"), out[:100])
        for target in [b"/pair?t=" + b"%" * 5000, b"/%00/?pair=%", b"/?" + b"&" * 10000,
                       b"http://" + PC_IP.encode() + b"/pair?t=" + self.t.encode()]:
            out = phone.call(raw_exchange, PC_IP, self.l.lan_port,
                             b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertRegex(out[:12], rb"^(HTTP/1.1 \d{3}|)$")
        self.assertTrue(self.l.alive())
        self.assertEqual(self.paired("/__ping").body, b"qel-invoice")

    def _send_quietly(self, data):
        # The server may close while a large request is still being sent.
        with socket.create_connection((PC_IP, self.l.lan_port), timeout=10) as s:
            try:
                s.sendall(data)
            except OSError:
                pass
            try:
                return s.recv(65536)
            except OSError:
                return b""

    def test_ipv6_devices_meet_the_same_gate(self):
        self.assertNotPaired(self.get("/", host=PC_IP6))
        seen = self.assertPassedOn(self.paired("/api/echo", host=PC_IP6))
        self.assertEqual({k.lower(): v for k, v in seen["headers"]}["x-forwarded-for"], PHONE_IP6)

    def test_this_computer_passes_the_gate_unchecked(self):
        for host in ["127.0.0.1", "::1"]:
            with self.subTest(host=host):
                r = pc.call(request, host, self.l.lan_port, "GET", "/__lan")
                self.assertEqual(r.status, 200)
                self.assertTrue(json.loads(r.body)["enabled"])
                r = pc.call(request, host, self.l.lan_port, "GET", "/")
                self.assertIn(b"QEL app page", r.body)
                seen = json.loads(pc.call(request, host, self.l.lan_port, "GET", "/api/echo").body)
                self.assertEqual({k.lower(): v for k, v in seen["headers"]}["x-qel-local"], "1")
                # A page of some other site, rebound to this computer, is not.
                r = pc.call(request, host, self.l.lan_port, "GET", "/__lan", None, {"Host": "evil.example"})
                self.assertEqual(r.status, 403)
        # Phones may well know the computer by a name.
        r = self.paired("/api/echo", [("Host", "office-pc.local:%d" % self.l.lan_port)])
        self.assertEqual(self.assertPassedOn(r)["target"], "/api/echo")

    def test_devices_cannot_take_the_backend_connections_the_window_needs(self):
        # An unpaired device reaches the backend under /img/, and an upload
        # that keeps moving, however slowly, keeps its backend connection.
        def hold(n):
            held = []
            for _ in range(n):
                s = socket.create_connection((PC_IP, self.l.lan_port), timeout=10)
                s.sendall(b"POST /img/x.png HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nA")
                held.append(s)
            return held
        held = phone.call(hold, 64)
        try:
            time.sleep(0.5)
            started = time.monotonic()
            r = pc.call(request, "127.0.0.1", self.l.public_port, "GET", "/api/echo")
            self.assertEqual(r.status, 200, r)
            self.assertLess(time.monotonic() - started, 5)
        finally:
            phone.call(lambda: [s.close() for s in held])

    def test_silent_peers_are_dropped_and_do_not_block_others(self):
        def idle(data):
            s = socket.create_connection((PC_IP, self.l.lan_port), timeout=40)
            if data:
                s.sendall(data)
            return s
        quiet = phone.call(idle, b"")
        partial = phone.call(idle, b"GET / HTTP/1.1\r\nHost: x\r\n")
        phone.call(lambda: socket.create_connection((PC_IP, self.l.lan_port)).close())
        try:
            self.assertEqual(self.paired("/__ping").body, b"qel-invoice")
            started = time.monotonic()
            for s in (quiet, partial):
                data = b""
                try:
                    data = s.recv(1024)
                except ConnectionResetError:
                    pass
                # Nothing but, at most, a timeout reply; then the close.
                self.assertTrue(data == b"" or data.startswith(b"HTTP/1.1 408"), data)
            self.assertLess(time.monotonic() - started, 35)
        finally:
            quiet.close()
            partial.close()
        self.assertTrue(self.l.alive())


class SwitchingAndRenewing(PhoneCase):
    def test_switching_off_gates_open_connections_and_refuses_new_ones(self):
        l = self.start_launcher()
        t = self.switch_on(l)
        cookie = [("Cookie", "qel_pair=" + t)]
        conn = phone.call(lambda: self._connected(PC_IP, l.lan_port))
        local_conn = pc.call(lambda: self._connected("127.0.0.1", l.lan_port))
        self.addCleanup(conn.close)
        self.addCleanup(local_conn.close)
        self.assertEqual(phone.call(request, None, None, "GET", "/__ping", None, cookie, conn=conn).body,
                         b"qel-invoice")

        l.lan_post(b'{"enabled":false}')
        r = phone.call(request, None, None, "GET", "/__ping", None, cookie, conn=conn)
        self.assertPlain(r, 403, "Not available")
        with self.assertRaises(ConnectionRefusedError):
            self.phone(l, "GET", "/__ping", cookie)
        # This computer's connection still passes without a check.
        r = pc.call(request, None, None, "GET", "/__lan", None, None, conn=local_conn)
        self.assertFalse(json.loads(r.body)["enabled"])

        st = l.lan_post(b'{"enabled":true}')
        self.assertEqual(st["port"], l.lan_port)
        # The connection from before is served again, and so is a new one.
        r = phone.call(request, None, None, "GET", "/__ping", None, cookie, conn=conn)
        self.assertEqual(r.body, b"qel-invoice")
        self.assertEqual(self.phone(l, "GET", "/__ping", cookie).body, b"qel-invoice")
        msgs = l.log_messages()
        started = "acces din rețea pornit pe portul %d" % l.lan_port
        self.assertEqual([m for m in msgs if m in (started, "network access stopped")],
                         [started, "network access stopped", started])

    def _connected(self, host, port):
        c = http.client.HTTPConnection(host, port, timeout=30)
        c.connect()
        return c

    def test_a_listener_that_cannot_open_shows_in_the_status_and_is_retried(self):
        l = self.start_launcher()
        conn = pc.call(lambda: self._connected("127.0.0.1", l.public_port))
        self.addCleanup(conn.close)

        def post(body):
            r = pc.call(request, None, None, "POST", "/__lan", body, {"X-QEL": "1"}, conn=conn)
            return json.loads(r.body)

        # Both the configured port and the one port the system may pick are
        # taken, so neither attempt can bind.
        spare = pc.call(lambda: free_port("0.0.0.0"))
        squatters = [pc.call(self._squat, socket.AF_INET, l.lan_port), pc.call(self._squat, socket.AF_INET6, spare)]
        for s in squatters:
            self.addCleanup(s.close)
        old_range = pc.wrap(["sysctl", "-n", "net.ipv4.ip_local_port_range"])
        old_range = subprocess.run(old_range, capture_output=True, text=True, check=True).stdout.split()
        self.addCleanup(self._port_range, old_range)
        self._port_range([spare, spare])

        st = post(b'{"enabled":true}')
        self.assertEqual((st["enabled"], st["port"], st["urls"]), (True, 0, None))
        self.assertTrue(st["error"].startswith("listen tcp 0.0.0.0:0: "), st["error"])
        self.assertIn("network access: " + st["error"], l.log_messages())
        with open(l.retea) as f:
            self.assertEqual(json.load(f)["enabled"], True)
        failure = st["error"]

        st = post(b'{"enabled":false}')
        self.assertEqual((st["enabled"], st["port"], st["urls"], st["error"]), (False, 0, None, failure))
        self.assertNotIn("network access stopped", l.log_messages())

        st = post(b'{"enabled":true}')
        self.assertEqual((st["port"], st["error"]), (0, failure))
        self._port_range(old_range)
        st = post(b"")   # an empty body retries too
        self.assertEqual((st["enabled"], st["error"]), (True, ""))
        self.assertNotIn(st["port"], (0, l.lan_port))
        self.assertEqual(st["urls"][0], "http://%s:%d/pair?t=%s" % (PC_IP, st["port"], self.token(l)))
        self.assertEqual(self.phone(l, "GET", "/pair?t=" + self.token(l), port=st["port"]).status, 302)

    def _squat(self, family, port):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        s.listen()
        return s

    def _port_range(self, bounds):
        subprocess.run(pc.wrap(["sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=%s %s" % tuple(bounds)]),
                       check=True)

    def test_network_port_setting(self):
        cases = [
            ("0x1F90", 8080),
            ("  8081 ", 8081),
            ("010", 8),
            ("8082abc", 8082),
            ("abc", 47901),
            ("", 47901),
            (None, 47901),
            ("0", None),        # the system's choice
            ("08080", None),    # reads as 0
            ("70000", None),    # refused, then the system's choice
            ("-1", None),
        ]
        for value, want in cases:
            with self.subTest(QEL_LAN_PORT=value):
                l = Launcher(netns=pc, env={"QEL_LAN_PORT": value})
                self.addCleanup(l.close)
                with open(l.retea, "w") as f:
                    f.write('{"enabled":true}')
                l.start()
                st = l.lan_status()
                self.assertEqual(st["error"], "")
                if want is None:
                    self.assertGreater(st["port"], 1024)
                else:
                    self.assertEqual(st["port"], want)
                self.assertEqual(self.phone(l, "GET", "/", port=st["port"]).status, 403)
                msgs = l.log_messages()
                started = "acces din rețea pornit pe portul %d" % st["port"]
                self.assertEqual([m for m in msgs if not m.startswith("server pornit")][:2],
                                 [started, "app started on " + l.base])
                l.close()

    def test_renewing_the_token_unpairs_every_device(self):
        l = self.start_launcher()
        old = self.switch_on(l)
        self.assertEqual(self.phone(l, "GET", "/__ping", [("Cookie", "qel_pair=" + old)]).body, b"qel-invoice")
        st = l.lan_post(b'{"regenerate":true}')
        new = self.token(l)
        self.assertNotEqual(new, old)
        self.assertEqual(st["port"], l.lan_port)
        self.assertEqual(st["urls"][0], "http://%s:%d/pair?t=%s" % (PC_IP, l.lan_port, new))
        self.assertNotPaired(self.phone(l, "GET", "/", [("Cookie", "qel_pair=" + old)]))
        self.assertNotPaired(self.phone(l, "GET", "/pair?t=" + old))
        self.assertEqual(self.phone(l, "GET", "/pair?t=" + new).status, 302)

    def test_a_token_made_at_start_lasts_once_saved(self):
        l = Launcher(netns=pc)
        self.addCleanup(l.close)
        with open(l.retea, "w") as f:
            f.write('{"Enabled":true,"token":""}')
        l.start()
        first = l.lan_status()["urls"][0].rsplit("=", 1)[1]
        self.assertRegex(first, r"^[0-9a-f]{32}$")
        self.assertEqual(self.phone(l, "GET", "/pair?t=" + first).status, 302)
        l.restart()
        second = l.lan_status()["urls"][0].rsplit("=", 1)[1]
        self.assertNotEqual(first, second)
        with open(l.retea) as f:
            self.assertEqual(f.read(), '{"Enabled":true,"token":""}')
        l.lan_post(b"")
        l.restart()
        self.assertEqual(l.lan_status()["urls"][0].rsplit("=", 1)[1], second)
        with open(l.retea) as f:
            self.assertEqual(f.read(), '{"enabled":true,"token":"%s"}' % second)

    def test_a_hand_written_token_is_used_as_it_is(self):
        l = Launcher(netns=pc)
        self.addCleanup(l.close)
        with open(l.retea, "w") as f:
            f.write('{"TOKEN":"<my&token>","enabled":true}')
        l.start()
        r = l.local("GET", "/__lan")
        self.assertIn(b'/pair?t=\\u003cmy\\u0026token\\u003e"', r.body)
        r = self.phone(l, "GET", "/?pair=%3Cmy%26token%3E")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.phone(l, "GET", "/", [("Cookie", "qel_pair=<my&token>")]).status, 200)


CHROMIUM = shutil.which("chromium")
DEMO = os.path.join(harness.SOURCE_DIR, "examples", "demo-backend")


class UpgradedConnections(PhoneCase):
    """A connection a device upgrades (a WebSocket) becomes a raw tunnel to
    the backend that no later request check sees."""

    def ask_upgrade(self, ns, host, port, cookie=None, query=""):
        """Sends the upgrade request; the reply is left to read_reply_head."""
        def connect():
            s = socket.create_connection((host, port), timeout=10)
            head = ("GET /ws%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" %
                    (query, host, port))
            if cookie:
                head += "Cookie: qel_pair=%s\r\n" % cookie
            s.sendall((head + "\r\n").encode())
            return s
        s = ns.call(connect)
        self.addCleanup(s.close)
        return s

    def read_reply_head(self, s):
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n\r\n")[0].decode("latin-1")

    def open_tunnel(self, ns, host, port, cookie=None, query=""):
        s = self.ask_upgrade(ns, host, port, cookie, query)
        return s, self.read_reply_head(s)

    def echoes(self, s):
        try:
            s.sendall(b"ping")
            return s.recv(16) == b"ping"
        except OSError:
            return False

    def closed_within(self, s, seconds):
        s.settimeout(seconds)
        try:
            return s.recv(16) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def test_switching_off_or_renewing_ends_the_tunnels_devices_hold(self):
        l = self.start_launcher()
        t = self.switch_on(l)
        device, head = self.open_tunnel(phone, PC_IP, l.lan_port, cookie=t)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        local, head = self.open_tunnel(pc, "127.0.0.1", l.lan_port)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        self.assertTrue(self.echoes(device) and self.echoes(local))

        # A new token unpairs every device, the one holding a tunnel too;
        # this computer's own tunnel stays.
        l.lan_post(b'{"regenerate":true}')
        self.assertTrue(self.closed_within(device, 2), "the device kept its tunnel after the token was renewed")
        self.assertTrue(self.echoes(local))

        t = self.token(l)
        device, head = self.open_tunnel(phone, PC_IP, l.lan_port, cookie=t)
        self.assertTrue(self.echoes(device), head)
        l.lan_post(b'{"enabled":false}')
        self.assertTrue(self.closed_within(device, 2), "the device kept its tunnel after access was switched off")
        self.assertTrue(self.echoes(local))

    def test_an_upgrade_let_through_before_a_renewal_or_switch_off_does_not_outlive_it(self):
        # The gate admits the upgrade, then the proxy waits for the backend's
        # 101 (the backend is held stopped) while access is changed; the
        # tunnel that would open only after the change was made under access
        # that change revoked.
        l = self.start_launcher()
        self.switch_on(l)
        with open(os.path.join(os.path.dirname(l.retea), "backend.pid")) as f:
            backend = int(f.read())
        with open("/proc/%d/cmdline" % backend, "rb") as f:
            args = f.read().split(b"\0")
        backend_port = int(args[args.index(b"--port") + 1])
        self.addCleanup(lambda: os.kill(backend, signal.SIGCONT))

        def accepts_waiting():
            out = subprocess.run(pc.wrap(["ss", "-Hltn", "sport = :%d" % backend_port]),
                                 capture_output=True, text=True, check=True).stdout.split()
            return int(out[1]) if len(out) > 1 else 0

        for change, what in [(b'{"regenerate":true}', "the token was renewed"),
                             (b'{"enabled":false}', "access was switched off")]:
            with self.subTest(change=change):
                os.kill(backend, signal.SIGSTOP)
                device = self.ask_upgrade(phone, PC_IP, l.lan_port, cookie=self.token(l))
                local = self.ask_upgrade(pc, "127.0.0.1", l.lan_port)
                # Both requests have passed the gate once they wait at the backend.
                deadline = time.monotonic() + 10
                while accepts_waiting() < 2:
                    self.assertLess(time.monotonic(), deadline, "the upgrades never reached the backend")
                    time.sleep(0.02)
                l.lan_post(change)
                os.kill(backend, signal.SIGCONT)
                device.settimeout(10)
                head = self.read_reply_head(device)
                if head.startswith("HTTP/1.1 101 "):
                    self.assertTrue(self.closed_within(device, 2), "the device's tunnel opened after " + what)
                # The computer's own tunnel is no device's: it opens and stays.
                head = self.read_reply_head(local)
                self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
                self.assertTrue(self.echoes(local))

    def test_pairing_by_parameter_sets_the_cookie_on_the_proxys_own_replies(self):
        l = self.start_launcher()
        t = self.switch_on(l)
        when = time.time()
        device, head = self.open_tunnel(phone, PC_IP, l.lan_port, query="?pair=" + t)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        cookies = [line.split(":", 1)[1].strip() for line in head.split("\r\n")[1:]
                   if line.lower().startswith("set-cookie:")]
        self.assertEqual(len(cookies), 1, head)
        self.assertTrue(cookies[0].startswith("qel_pair=%s; Path=/; Expires=" % t), head)
        self.assertTrue(self.echoes(device))

        # With the backend gone, the proxy answers itself, and still pairs.
        with open(os.path.join(os.path.dirname(l.retea), "backend.pid")) as f:
            os.kill(int(f.read()), 9)
        r = self.phone(l, "GET", "/?pair=" + t)
        self.assertEqual((r.status, r.body), (502, b""), r)
        self.assertPairingCookie(r, t, when)


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh installs it)")
class BrowserAsPhone(PhoneCase):
    def browse(self, profile, url):
        home = os.path.join(profile, "home")
        os.makedirs(home, exist_ok=True)
        argv = phone.wrap([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run",
                           "--no-default-browser-check", "--user-data-dir=" + os.path.join(profile, "data"),
                           "--dump-dom", url])
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        p = subprocess.run(argv, env=env, capture_output=True, timeout=120)
        return p.stdout.decode("utf-8", "replace")

    def test_browser_pairs_by_link_and_stays_paired_until_the_token_is_renewed(self):
        l = self.start_launcher()
        self.switch_on(l)
        profile = tempfile.mkdtemp(prefix="qel-phone-")
        self.addCleanup(shutil.rmtree, profile, True)
        link = l.lan_status()["urls"][0]
        self.assertIn("QEL app page", self.browse(profile, link))
        home = "http://%s:%d/" % (PC_IP, l.lan_port)
        self.assertIn("QEL app page", self.browse(profile, home))
        l.lan_post(b'{"regenerate":true}')
        dom = self.browse(profile, home)
        self.assertIn("Device not paired", dom)
        self.assertNotIn("QEL app page", dom)


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh installs it)")
class DemoSettingsPage(PhoneCase):
    """The demo backend's "Phone access" section, clicked in a real browser
    window on the computer."""

    def start_browser(self, url):
        profile = tempfile.mkdtemp(prefix="qel-window-")
        self.addCleanup(shutil.rmtree, profile, True)
        data = os.path.join(profile, "data")
        argv = pc.wrap([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--no-first-run", "--no-default-browser-check",
                        "--remote-debugging-port=0", "--user-data-dir=" + data, url])
        browser = subprocess.Popen(argv, env=dict(os.environ, HOME=profile), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)

        def stop():
            try:
                os.killpg(browser.pid, 9)
            except ProcessLookupError:
                pass
            browser.wait()
        self.addCleanup(stop)
        active = os.path.join(data, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while True:
            try:
                with open(active) as f:
                    port = int(f.read().split()[0])
                break
            except (FileNotFoundError, IndexError, ValueError):
                self.assertLess(time.monotonic(), deadline, "the browser did not open its DevTools port")
                time.sleep(0.1)
        tools = pc.call(DevTools, port)
        self.addCleanup(tools.close)
        return tools

    def test_switching_on_renewing_and_off_from_the_settings_page(self):
        l = Launcher(netns=pc, env={"COMPUTERNAME": "office-pc"})
        self.addCleanup(l.close)
        os.remove(l.box.run_py)
        for name in os.listdir(DEMO):
            if name.endswith(".py"):
                shutil.copy(os.path.join(DEMO, name), l.box.app)
        l.start()
        page = self.start_browser("http://127.0.0.1:%d/" % l.public_port)
        state = "document.getElementById('lan-state').textContent"
        links = "Array.from(document.querySelectorAll('#lan-urls code')).map(e => e.textContent)"

        def click(button):
            page.evaluate("document.getElementById(%s).click()" % json.dumps(button))

        def wait_state(text):
            self.assertTrue(page.wait_for("%s === %s" % (state, json.dumps(text))), page.evaluate(state))

        wait_state("Off: only this computer can use QEL Invoice.")
        click("lan-toggle")
        wait_state("On: phones reach office-pc on port %d." % l.lan_port)
        shown = page.evaluate(links)
        self.assertEqual(shown, l.lan_status()["urls"])
        self.assertTrue(shown[0].startswith("http://%s:%d/pair?t=" % (PC_IP, l.lan_port)))
        qr = page.wait_for("(() => { const i = document.getElementById('lan-qr');"
                           " return i.complete && i.naturalWidth > 0 && i.getAttribute('src'); })()")
        self.assertEqual(qr, "/api/qr.svg?text=" + urllib.parse.quote(shown[0], safe="!~*'()"))
        self.assertEqual(self.token(l), shown[0].rsplit("=", 1)[1])

        click("lan-renew")
        self.assertTrue(page.wait_for("%s[0] !== %s" % (links, json.dumps(shown[0]))))
        renewed = page.evaluate(links)[0]
        self.assertEqual(renewed.rsplit("=", 1)[1], self.token(l))
        self.assertEqual(self.phone(l, "GET", "/pair?t=" + self.token(l)).status, 302)

        click("lan-toggle")
        wait_state("Off: only this computer can use QEL Invoice.")
        self.assertEqual(page.evaluate(links), [])
        self.assertFalse(l.lan_status()["enabled"])


if __name__ == "__main__":
    unittest.main()
