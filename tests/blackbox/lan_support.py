"""What the network-access tests share: network namespaces that stand in for
a computer and a phone on one home network, the launcher run headless inside
one of them against the stand-in backend in lan_app/, and small HTTP helpers
that keep every byte of a reply.

Traffic never leaves the namespaces: the phone's only link is a veth pair to
the computer's namespace, and neither has a route anywhere else.
"""

import atexit
import concurrent.futures
import ctypes
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time
import unittest
import uuid

import harness

HERE = os.path.dirname(os.path.abspath(__file__))

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


# ---------------------------------------------------------------------------
# Network namespaces


def _enter_netns(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


IP = shutil.which("ip") or shutil.which("ip", path="/usr/sbin:/sbin")


def _ip(*args, check=True):
    return subprocess.run([IP, *args], check=check, capture_output=True, text=True)


class NetNs:
    """A named network namespace. call() runs a function on a thread that
    lives inside it, so sockets the function opens belong to it; popen()
    starts a program inside it."""

    def __init__(self, label):
        self.name = "qel-%s-%d-%s" % (label, os.getpid(), uuid.uuid4().hex[:6])
        _ip("netns", "add", self.name)
        self._pool = None
        try:
            self.ip("link", "set", "lo", "up")
            self._pool = concurrent.futures.ThreadPoolExecutor(1, initializer=_enter_netns, initargs=(self.name,))
        except BaseException:
            self.close()
            raise

    def ip(self, *args, check=True):
        return _ip("-n", self.name, *args, check=check)

    def call(self, fn, *args, **kwargs):
        return self._pool.submit(fn, *args, **kwargs).result()

    def wrap(self, argv):
        return [IP, "netns", "exec", self.name, *argv]

    def close(self):
        if self._pool:
            self._pool.shutdown(wait=True)
            self._pool = None
        _ip("netns", "del", self.name, check=False)


def netns_unavailable():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not IP:
        return "the ip tool (iproute2) is not installed"
    probe = "qel-probe-%d" % os.getpid()
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "network namespaces are not permitted here: " + r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


def computer_and_phone(tag):
    """Two namespaces joined by a veth pair: the computer the launcher runs
    on and a phone on its network, each with its end of the link (down, no
    address yet). Skips the calling suite where namespaces are not allowed;
    both are removed at exit."""
    reason = netns_unavailable()
    if reason:
        raise unittest.SkipTest(reason)
    pc = NetNs("pc" + tag)
    atexit.register(pc.close)
    phone = NetNs("ph" + tag)
    atexit.register(phone.close)
    pc_dev, phone_dev = "veth-pc" + tag, "veth-ph" + tag
    pc.ip("link", "add", pc_dev, "type", "veth", "peer", "name", phone_dev, "netns", phone.name)
    return pc, phone, pc_dev, phone_dev


# ---------------------------------------------------------------------------
# The launcher


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


with open(os.path.join(HERE, "lan_app", "run.py"), encoding="utf-8") as _f:
    LAN_APP = _f.read()


class Launcher:
    """The launcher run headless in a harness sandbox with the stand-in
    backend of lan_app/, optionally inside a namespace. Keeps its user
    folder across restart()."""

    def __init__(self, netns=None, env=None, lan_port=None, public_port=None):
        if not harness.LAUNCHER:
            raise unittest.SkipTest("QEL_LAUNCHER is not set")
        self.netns = netns
        self.box = harness.Sandbox(backend=LAN_APP)
        self.userdir = self.box.user
        self.public_port = public_port or self._free_port("127.0.0.1")
        self.lan_port = lan_port or self._free_port("0.0.0.0")
        overrides = {"QEL_PORT": str(self.public_port), "QEL_LAN_PORT": str(self.lan_port)}
        if "TZ" in os.environ:
            # The cookie's expiry follows the local calendar; tests compare
            # it with this process's idea of local time.
            overrides["TZ"] = os.environ["TZ"]
        overrides.update(env or {})
        self.env = self.box.env(**overrides)
        self.proc = None
        self.base = None

    def _free_port(self, host):
        return self.netns.call(free_port, host) if self.netns else free_port(host)

    @property
    def retea(self):
        return os.path.join(self.userdir, "retea.json")

    def log(self):
        return self.box.read_user_file("jurnal.txt", "")

    def log_messages(self):
        return self.box.journal_messages()

    def start(self, timeout=60):
        argv = [harness.LAUNCHER]
        if self.netns:
            argv = self.netns.wrap(argv)
        self.proc = subprocess.Popen(argv, env=self.env, cwd=self.box.root, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
        prefix = harness.HEADLESS_PREFIX.encode()
        if not line.startswith(prefix):
            self.stop()
            raise AssertionError("launcher did not start: %r\nlog:\n%s\nbackend output:\n%s" %
                                 (line, self.log(), self.box.read_user_file("server.log", "")[-2000:]))
        self.base = line[len(prefix):].strip().decode()
        self.public_port = int(self.base.rsplit(":", 1)[1])
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            with open(os.path.join(self.userdir, "backend.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            pass
        self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        self.proc = None

    def restart(self):
        self.stop()
        return self.start()

    def close(self):
        self.stop()
        self.box.remove()

    # Requests from this computer, to the public port.
    def local(self, method, path, body=None, headers=None):
        fn = lambda: request("127.0.0.1", self.public_port, method, path, body, headers)
        return self.netns.call(fn) if self.netns else fn()

    def lan_status(self):
        r = self.local("GET", "/__lan")
        assert r.status == 200, r
        return json.loads(r.body)

    def lan_post(self, body=b"", headers=None):
        h = {"X-QEL": "1"}
        h.update(headers or {})
        r = self.local("POST", "/__lan", body, h)
        assert r.status == 200, r
        return json.loads(r.body)


# ---------------------------------------------------------------------------
# HTTP


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers          # [(name, value)] in arrival order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return "Reply(%d, %r, %r)" % (self.status, self.headers, self.body[:300])


def request(host, port, method, path, body=None, headers=None, timeout=30, conn=None):
    """One request; headers may be a dict or a list of pairs (repeats kept).
    With conn given, the request goes over that open connection."""
    c = conn or http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        pairs = list(headers.items() if isinstance(headers, dict) else (headers or []))
        c.putrequest(method, path, skip_accept_encoding=True,
                     skip_host=any(k.lower() == "host" for k, _ in pairs))
        for k, v in pairs:
            c.putheader(k, v)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        data = r.read()
        return Reply(r.status, r.getheaders(), data)
    finally:
        if conn is None:
            c.close()


def raw_exchange(host, port, data, timeout=10, family=socket.AF_INET):
    """Sends bytes as they are and returns everything read until the peer
    closes or goes quiet."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


# ---------------------------------------------------------------------------
# A browser driven over the DevTools protocol (loopback only)


class DevTools:
    """The smallest DevTools client that can evaluate script in a page:
    one WebSocket to the first page target. Create it with NetNs.call when
    the browser runs in a namespace, so its socket is opened there."""

    def __init__(self, port, timeout=30):
        import base64
        import urllib.request
        deadline = time.monotonic() + timeout
        while True:
            try:
                targets = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5).read())
                page = next(t for t in targets if t.get("type") == "page")
                break
            except (OSError, StopIteration):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        path = page["webSocketDebuggerUrl"].split(str(port), 1)[1]
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError("no WebSocket: %r" % head)
        self.next_id = 0

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise OSError("DevTools connection closed")
            out += chunk
        return out

    def _frame(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            message += self._read(n)
            if b0 & 0x80:
                return message

    def call(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
                                if n < 65536 else bytes([0x80 | 127]) + n.to_bytes(8, "big"))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            reply = json.loads(self._frame())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    def wait_for(self, expression, timeout=20):
        """Polls until the expression gives a true value (a page still
        loading may throw meanwhile); returns the last value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except RuntimeError:
                value = None
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def close(self):
        self.sock.close()
