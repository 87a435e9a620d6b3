"""Fixtures for the gateway and password-reset suites, on top of the shared
harness: one headless launcher with the echoing stand-in backend
(echo_backend.py), requests made exactly as written, and what the backend
received.

    with Launcher(owner_key="ABCD-1234") as app:
        status, headers, body = app.request("GET", "/__ping")
        status, echo = app.echo("POST", "/api/x", body=b"...")
"""

import http.client
import json
import os
import signal

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "echo_backend.py")) as _f:
    ECHO_BACKEND = _f.read()


class Launcher:
    """One launcher process in a sandbox of its own, and its backend."""

    def __init__(self, port=None, env=None, owner_key=None):
        self.box = harness.Sandbox(backend=ECHO_BACKEND)
        self.userdir = self.box.user
        self.port = port
        self.extra_env = env or {}
        self.run = None
        self.proc = None
        self.base = None
        self.public_port = None
        if owner_key is not None:
            self.set_owner_key(owner_key)

    def set_owner_key(self, key):
        """Writes cheie.txt (None removes it); the launcher reads it at
        each attempt."""
        path = self.box.user_file("cheie.txt")
        if key is None:
            if os.path.exists(path):
                os.remove(path)
            return
        with open(path, "w", encoding="utf-8") as f:
            f.write(key + "\n")

    # ---- running ---------------------------------------------------------------

    def spawn(self):
        """Starts the launcher without waiting for it."""
        overrides = dict(self.extra_env)
        if self.port is not None:
            overrides["QEL_PORT"] = str(self.port)
        self.run = harness.LauncherRun(self.box, self.box.env(**overrides))
        self.proc = self.run.proc
        return self.proc

    def start(self, timeout=60):
        """Starts the launcher and waits for its headless line."""
        self.spawn()
        try:
            self.base = self.run.wait_headless_url(timeout)
        except BaseException:
            self.cleanup()
            raise
        self.public_port = int(self.base.rsplit(":", 1)[1])
        return self

    def backend_pid(self):
        """The pid the stand-in backend wrote, None when it never started."""
        try:
            with open(self.box.user_file("backend.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def kill_backend(self):
        pid = self.backend_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            harness.wait_until(lambda: not harness.pid_alive(pid), timeout=10)

    def stop(self):
        if self.run is not None:
            self.run.kill()
        # The backend may have left the group; its own pid file still names it.
        self.kill_backend()

    def cleanup(self):
        self.stop()
        self.box.remove()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # ---- what it left behind ---------------------------------------------------

    def log_text(self):
        return self.box.read_user_file("jurnal.txt", "")

    def log_messages(self):
        return self.box.journal_messages()

    def backend_requests(self):
        """(method, target) of every request the backend received."""
        out = []
        for line in (self.box.read_user_file("backend_requests.log", "") or "").splitlines():
            entry = json.loads(line)
            out.append((entry["method"], entry["target"]))
        return out

    # ---- talking to it -----------------------------------------------------------

    def request(self, method, target, body=None, headers=None, source=None, host=True, timeout=30):
        """One request on a fresh connection: (status, headers, body bytes).

        headers is a list of (name, value) pairs sent as given; host=True
        sends "127.0.0.1:<port>", a string sends that Host; source binds the
        client to that local address."""
        conn = http.client.HTTPConnection("127.0.0.1", self.public_port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            if host is True:
                conn.putheader("Host", f"127.0.0.1:{self.public_port}")
            elif host:
                conn.putheader("Host", host)
            for name, value in headers or []:
                conn.putheader(name, value)
            if body is not None and not any(n.lower() in ("content-length", "transfer-encoding")
                                            for n, _ in headers or []):
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def echo(self, method, target, **kw):
        """A request the stand-in backend must answer: (status, its echo)."""
        status, headers, body = self.request(method, target, **kw)
        try:
            return status, json.loads(body)
        except ValueError:
            raise AssertionError(f"not an echo: {status} {body[:200]!r}")


def header_values(echo, name):
    """Values of a header in a backend echo, name matched without case."""
    return [v for k, v in echo["headers"] if k.lower() == name.lower()]


def header_names(echo):
    return [k for k, _ in echo["headers"]]

