"""Shared kit for the black-box suites: runs the built launcher the way a
user would, in a sandbox of its own, against a real Python backend.

Typical use:

    class MyTest(harness.LauncherTestCase):
        def test_something(self):
            box = self.sandbox(backend=harness.RECORDING_BACKEND)
            run = self.start(box)                 # headless, clean environment
            url = run.wait_headless_url()         # "http://127.0.0.1:N"
            facts = box.backend_facts()           # what the backend saw
            lines = box.journal_messages()        # jurnal.txt, messages only

Everything a test starts is killed by its clean-ups: the launcher runs in a
process group of its own, so killing the group takes the backend with it
(the launcher never stops its backend in headless mode).

Environment: QEL_LAUNCHER is the launcher binary (set by CTest);
QEL_SOURCE_DIR the source tree.
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

LAUNCHER = os.environ.get("QEL_LAUNCHER", "")
SOURCE_DIR = os.environ.get("QEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

# The real interpreter (not a wrapper script found on PATH): the launcher
# starts python/bin/python3 by its path with -E, outside any shell set-up.
PYTHON = os.path.realpath(sys.executable)

NO_PYTHON = "The application files are incomplete (Python not found). Please reinstall QEL Invoice."
NO_START = "QEL Invoice could not start its local server.\n\nDetails are in the log file:\n%s"
HEADLESS_PREFIX = "QEL Invoice is running at "
LOG_LINE = re.compile(r"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \[1\.0\] (.*)$")

# ---- stand-in backends -------------------------------------------------------

# Records what it was started with (app/started.json) and what each readiness
# probe carried (app/probes.jsonl), prints one line to stdout and one to
# stderr, and answers every GET with the identity header. SERVER_HEADER in
# the environment overrides the header ("-" sends none).
RECORDING_BACKEND = textwrap.dedent('''
    import http.server, json, os, sys, threading, time
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    port = int(args[args.index("--port") + 1])
    host = args[args.index("--host") + 1]
    facts = {
        "pid": os.getpid(), "ppid": os.getppid(), "started": time.time(),
        "orig_argv": sys.orig_argv, "argv": sys.argv, "cwd": os.getcwd(),
        "env": dict(os.environ),
        "flags": {"B": sys.flags.dont_write_bytecode, "E": sys.flags.ignore_environment,
                  "s": sys.flags.no_user_site},
        "stdin": os.readlink("/proc/self/fd/0"),
    }
    tmp = os.path.join(here, "started.json.tmp")
    with open(tmp, "w") as f:
        json.dump(facts, f)
    os.replace(tmp, os.path.join(here, "started.json"))
    print("backend stdout line", flush=True)
    print("backend stderr line", file=sys.stderr, flush=True)
    header = os.environ.get("SERVER_HEADER", "QELInvoice/1.0")
    lock = threading.Lock()

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def version_string(self):
            return ""
        def send_response(self, code, message=None):
            self.send_response_only(code, message)
            if header != "-":
                self.send_header("Server", header)
        def do_GET(self):
            with lock, open(os.path.join(here, "probes.jsonl"), "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\\n")
            body = b"{}\\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        def handle_error(self, request, client_address):
            pass   # a probe that hangs up early is no news; keep server.log exact

    Server((host, port), H).serve_forever()
''')

# Records its start moment and start facts, then sleeps without listening.
SILENT_BACKEND = textwrap.dedent('''
    import json, os, sys, time
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "started.json"), "w") as f:
        json.dump({"pid": os.getpid(), "started": time.time(), "argv": sys.argv}, f)
    print("silent backend up", flush=True)
    time.sleep(3600)
''')


# ---- ports -------------------------------------------------------------------

def free_port():
    """A loopback port that was free a moment ago (the system's choice)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class CannedServer:
    """A raw TCP server on loopback that answers every connection with the
    same bytes (or, with reply=None, accepts and stays silent). Stands in
    for "some other program" on a port."""

    def __init__(self, reply=b"", port=0):
        self.reply = reply
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self._conns = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            if self.reply is None:
                continue
            conn.settimeout(2)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                conn.sendall(self.reply)
            except OSError:
                pass
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass


def http_reply(status, body, headers=()):
    lines = ["HTTP/1.1 %s" % status, "Content-Length: %d" % len(body), "Connection: close"]
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


# ---- sandbox -----------------------------------------------------------------

class Sandbox:
    """A temp tree: user/ (QEL_USERDIR), res/ (QEL_RESOURCES) with
    python/bin/python3 -> the real python3 and app/run.py, and home/ for
    HOME and the XDG folders."""

    def __init__(self, backend=RECORDING_BACKEND, python=True):
        self.root = tempfile.mkdtemp(prefix="qel-bb-")
        self.user = os.path.join(self.root, "user")
        self.resources = os.path.join(self.root, "res")
        self.home = os.path.join(self.root, "home")
        self.app = os.path.join(self.resources, "app")
        self.run_py = os.path.join(self.app, "run.py")
        self.python = os.path.join(self.resources, "python", "bin", "python3")
        for d in (self.user, self.app, self.home):
            os.makedirs(d)
        if python:
            os.makedirs(os.path.dirname(self.python))
            os.symlink(PYTHON, self.python)
        if backend is not None:
            with open(self.run_py, "w") as f:
                f.write(backend)

    def fake_browser(self, name="chromium"):
        """Puts a browser stand-in named name in bin/ (put first on PATH by
        env()) that records its arguments in bin/<name>.json and exits, so a
        run that opens a window opens nothing real."""
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        path = os.path.join(bin_dir, name)
        record = path + ".json"
        with open(path, "w") as f:
            f.write("#!%s\nimport json, os, sys\nwith open(%r, 'w') as f:\n    json.dump(sys.argv[1:], f)\n"
                    "os.replace(%r, %r)\n" % (PYTHON, record + ".tmp", record + ".tmp", record))
        os.chmod(path, 0o755)
        return record

    def fake_dialog(self, name="zenity", answers=(), folder="bin"):
        """Puts a desktop dialog stand-in named name in folder/ (bin/ is put
        first on PATH by env()). Each run appends its arguments as a JSON
        line to folder/<name>.jsonl and ends with the next of answers: an
        exit status, or "kill" to die by a signal; 0 once they run out.
        Returns a function that gives the recorded argument lists."""
        bin_dir = os.path.join(self.root, folder)
        os.makedirs(bin_dir, exist_ok=True)
        path = os.path.join(bin_dir, name)
        record, queue = path + ".jsonl", path + ".answers"
        with open(queue, "w") as f:
            f.write(" ".join(str(a) for a in answers))
        with open(path, "w") as f:
            f.write("#!%s\nimport json, os, signal, sys\n"
                    "with open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                    "with open(%r) as f:\n    answers = f.read().split()\n"
                    "with open(%r, 'w') as f:\n    f.write(' '.join(answers[1:]))\n"
                    "answer = answers[0] if answers else '0'\n"
                    "if answer == 'kill':\n    os.kill(os.getpid(), signal.SIGKILL)\n"
                    "sys.exit(int(answer))\n" % (PYTHON, record, queue, queue))
        os.chmod(path, 0o755)

        def calls():
            try:
                with open(record) as f:
                    return [json.loads(line) for line in f]
            except FileNotFoundError:
                return []
        return calls

    def user_file(self, name):
        return os.path.join(self.user, name)

    def read_user_file(self, name, default=None):
        try:
            with open(self.user_file(name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def journal_lines(self):
        """jurnal.txt as whole lines (an absent file is no lines)."""
        text = self.read_user_file("jurnal.txt", "")
        return text.splitlines()

    def journal_messages(self):
        """The messages of jurnal.txt, each line checked for the log format."""
        out = []
        for line in self.journal_lines():
            m = LOG_LINE.match(line)
            if not m:
                raise AssertionError("malformed log line: %r" % line)
            out.append(m.group(2))
        return out

    def backend_facts(self, timeout=15):
        """What the recording backend saw at its start (waits for it)."""
        path = os.path.join(self.app, "started.json")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    return json.load(f)
            except (FileNotFoundError, ValueError):
                time.sleep(0.05)
        raise AssertionError("the backend did not start within %ss" % timeout)

    def backend_started(self):
        return os.path.exists(os.path.join(self.app, "started.json"))

    def probes(self):
        """The requests the recording backend received, in order."""
        try:
            with open(os.path.join(self.app, "probes.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def env(self, **overrides):
        """A clean environment for the launcher: nothing inherited but PATH
        and the locale, every folder inside the sandbox, headless, and free
        ports. Overrides with the value None remove the variable."""
        path = os.environ.get("PATH", "/usr/bin:/bin")
        if os.path.isdir(os.path.join(self.root, "bin")):
            path = os.path.join(self.root, "bin") + os.pathsep + path
        env = {
            "PATH": path,
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "TMPDIR": os.path.join(self.root),
            "QEL_USERDIR": self.user,
            "QEL_RESOURCES": self.resources,
            "QEL_PORT": str(free_port()),
            "QEL_LAN_PORT": str(free_port()),
            "QEL_NOUI": "1",
        }
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---- the launcher process ----------------------------------------------------

def children_of(pid):
    """Direct child process ids of pid (Linux /proc)."""
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out += [int(x) for x in f.read().split()]
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return out


def pid_alive(pid):
    """True while pid runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class LauncherRun:
    """One launcher process, started in a process group of its own."""

    def __init__(self, box, env, args=(), cwd=None, stdout=subprocess.PIPE):
        if not LAUNCHER:
            raise unittest.SkipTest("QEL_LAUNCHER is not set")
        self.box = box
        self.env = env
        self.started = time.time()
        self.proc = subprocess.Popen([LAUNCHER, *args], env=env, cwd=cwd or box.root,
                                     stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.pid = self.proc.pid
        self._stdout = b""
        self._stderr = b""

    # -- output

    def _drain(self, stream, timeout):
        """Reads what is available on stream within timeout; b"" at its end."""
        if stream is None:
            return b""
        r, _, _ = select.select([stream], [], [], max(timeout, 0))
        if not r:
            return None
        return os.read(stream.fileno(), 65536)

    def read_stdout(self, timeout=0.0):
        """Everything written to stdout so far (waiting up to timeout for more)."""
        deadline = time.monotonic() + timeout
        while True:
            chunk = self._drain(self.proc.stdout, deadline - time.monotonic())
            if not chunk:
                return self._stdout.decode("utf-8", "replace")
            self._stdout += chunk

    def wait_headless_line(self, timeout=60):
        """The first stdout line (with its line feed), waiting for it."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._stdout:
            left = deadline - time.monotonic()
            chunk = self._drain(self.proc.stdout, min(left, 0.2)) if left > 0 else b""
            if chunk == b"":   # end of output, or out of time
                raise AssertionError("no headless line; stdout %r, stderr %r, journal %r, backend output %r" %
                                     (self._stdout, self.stderr(), self.box.journal_lines(),
                                      self.box.read_user_file("server.log", "")[-2000:]))
            if chunk:
                self._stdout += chunk
        return self._stdout.decode("utf-8").split("\n", 1)[0] + "\n"

    def wait_headless_url(self, timeout=60):
        line = self.wait_headless_line(timeout)
        if not line.startswith(HEADLESS_PREFIX):
            raise AssertionError("unexpected headless line %r" % line)
        return line[len(HEADLESS_PREFIX):].rstrip("\n")

    def stderr(self):
        """What the launcher wrote to stderr (message boxes on POSIX)."""
        while True:
            chunk = self._drain(self.proc.stderr, 0)
            if not chunk:
                break
            self._stderr += chunk
        return self._stderr.decode("utf-8", "replace")

    def wait_exit(self, timeout=60):
        """The exit status; fails the test when the launcher keeps running."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launcher did not end within %ss" % timeout)
        self.read_stdout()
        self.stderr()
        return code

    # -- processes

    def backend_pids(self):
        """The processes the launcher started (its direct children)."""
        return children_of(self.pid)

    def kill(self):
        """Kills the launcher and everything in its process group, backend
        included, and reaps the launcher."""
        pids = self.backend_pids()
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


class LauncherTestCase(unittest.TestCase):
    """Base class: sandboxes and launcher runs that clean up after
    themselves."""

    def sandbox(self, **kw):
        box = Sandbox(**kw)
        self.addCleanup(box.remove)
        return box

    def start(self, box, args=(), env=None, cwd=None, stdout=subprocess.PIPE, **env_overrides):
        """Starts the launcher on the sandbox; env_overrides adjust
        box.env() (None removes a variable), env replaces it entirely."""
        run = LauncherRun(box, env if env is not None else box.env(**env_overrides), args, cwd, stdout)
        self.addCleanup(run.kill)
        return run

    def canned_server(self, reply=b"", port=0):
        server = CannedServer(reply, port)
        self.addCleanup(server.close)
        return server

    def assertLogFormat(self, box):
        """Every line of jurnal.txt has the timestamp-version-message shape."""
        box.journal_messages()
