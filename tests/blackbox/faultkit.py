"""Kit for the load and fault suites: a stand-in backend that logs every
request it receives exactly as it arrived, raw-socket clients, and readings
of the launcher's threads, descriptors and memory from /proc.

The backend (LOGGING_BACKEND) writes one JSON line per request to
app/requests.jsonl before it answers: method, target, version, header
fields in arrival order, body length and whether the body arrived whole
under its framing. Its routes:

    /api/state         the readiness probe (identity header)
    /echo...           "<method> <target> <body length>" back
    /stream?n=BYTES    declares BYTES, sends 64 KiB, then waits to be killed
    /hang              never answers; logs {"event": "closed"} once the
                       launcher closes the connection
    /hang-upload       the same without reading the request body
    anything else      "ok"
"""

import json
import os
import socket
import textwrap
import time

import harness

LOGGING_BACKEND = textwrap.dedent(r'''
    import http.server, json, os, select, socket, sys, threading, time
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    port = int(args[args.index("--port") + 1])
    host = args[args.index("--host") + 1]
    with open(os.path.join(here, "started.json.tmp"), "w") as f:
        json.dump({"pid": os.getpid(), "argv": sys.argv, "env": dict(os.environ)}, f)
    os.replace(os.path.join(here, "started.json.tmp"), os.path.join(here, "started.json"))
    lock = threading.Lock()
    log = open(os.path.join(here, "requests.jsonl"), "a", buffering=1)

    def record(entry):
        entry["t"] = time.time()
        with lock:
            log.write(json.dumps(entry) + "\n")

    def wait_closed(sock, limit=60):
        """True once the peer has closed its side (unread data or not)."""
        p = select.poll()
        p.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if p.poll(200):
                return True
        return False

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def version_string(self):
            return "QELInvoice/1.0"

        def log_message(self, *a):
            pass

        def read_body(self):
            """(length, whole): the body under the request's own framing."""
            te = self.headers.get_all("Transfer-Encoding") or []
            cl = self.headers.get_all("Content-Length") or []
            if te:
                if [v.strip().lower() for v in te] != ["chunked"] or cl:
                    return 0, False
                total = 0
                while True:
                    line = self.rfile.readline(1024)
                    if not line.endswith(b"\r\n"):
                        return total, False
                    try:
                        size = int(line.split(b";")[0].strip(), 16)
                    except ValueError:
                        return total, False
                    if size == 0:
                        while True:
                            t = self.rfile.readline(8192)
                            if t == b"\r\n":
                                return total, True
                            if not t.endswith(b"\r\n"):
                                return total, False
                    data = self.rfile.read(size)
                    total += len(data)
                    if len(data) != size or self.rfile.read(2) != b"\r\n":
                        return total, False
            if len(cl) > 1 or (cl and not cl[0].strip().isdigit()):
                return 0, False
            want = int(cl[0]) if cl else 0
            got = 0
            while got < want:
                data = self.rfile.read(min(65536, want - got))
                if not data:
                    return got, False
                got += len(data)
            return got, True

        def entry(self, **more):
            e = {"method": self.command, "target": self.path, "version": self.request_version,
                 "headers": [[k, v] for k, v in self.headers.items()], "peer": self.client_address[0]}
            e.update(more)
            return e

        def reply(self, status, body, ctype="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self):
            if self.path.startswith("/hang-upload"):
                record(self.entry(event="arrived"))
                self.close_connection = True
                closed = wait_closed(self.connection)
                record({"event": "closed" if closed else "still open", "target": self.path})
                return
            length, whole = self.read_body()
            record(self.entry(body=length, whole=whole))
            if not whole:
                self.close_connection = True
                return
            if self.path.startswith("/echo"):
                self.reply(200, ("%s %s %d" % (self.command, self.path, length)).encode())
            elif self.path.startswith("/stream"):
                n = int(self.path.split("n=")[1])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.wfile.write(b"x" * 65536)
                self.wfile.flush()
                record({"event": "streaming", "target": self.path})
                time.sleep(120)
            elif self.path.startswith("/hang"):
                self.close_connection = True
                closed = wait_closed(self.connection)
                record({"event": "closed" if closed else "still open", "target": self.path})
            elif self.path == "/api/state":
                self.reply(200, b"{}\n", "application/json")
            else:
                self.reply(200, b"ok")

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_CONNECT = handle_any

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 1024
        def handle_error(self, request, client_address):
            pass

    Server((host, port), H).serve_forever()
''')


def requests_log(box):
    """What the logging backend received, in order (its readiness probes
    included)."""
    try:
        with open(os.path.join(box.app, "requests.jsonl")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        return []


def forwarded(box):
    """The requests the backend received apart from readiness probes."""
    return [e for e in requests_log(box) if "method" in e and e["target"] != "/api/state"]


def events(box, target):
    return [e["event"] for e in requests_log(box) if e.get("target") == target and "event" in e]


def kill_backend(box):
    import signal
    pid = box.backend_facts()["pid"]
    os.kill(pid, signal.SIGKILL)
    harness.wait_until(lambda: not harness.pid_alive(pid), 5)


# ---- raw clients ------------------------------------------------------------

def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_closed(sock, timeout=10):
    """Everything the server sends until it closes: (bytes, how) where how
    is "eof", "reset" or "timeout"."""
    sock.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "eof"
        data += chunk


def status_of(raw):
    """The status code of the first reply in raw bytes, or None."""
    if not raw.startswith(b"HTTP/1."):
        return None
    try:
        return int(raw.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None


def split_reply(raw):
    """(status, headers as a lower-case dict, body) of a reply with a
    Content-Length; body is None when it is not all there."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "-1"))
    body = rest[:n] if 0 <= n <= len(rest) else None
    return status_of(raw), headers, body


def get(port, path, timeout=10):
    """One request on a fresh connection: (status, headers, body)."""
    with connect(port, timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        raw, _ = read_until_closed(s, timeout)
    return split_reply(raw)


# ---- the launcher's resources -----------------------------------------------

def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sockets(pid):
    """Open TCP sockets of the process."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n
