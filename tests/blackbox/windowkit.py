"""Small fixtures for the window and uninstaller suites: a scratch world
(user, resources, home folders, free port), a stand-in backend, fake
browsers that record how they were started, and process helpers."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

LAUNCHER = os.environ.get("QEL_LAUNCHER", "")

# The stand-in backend: answers as the application, records each request
# line and its own pid beside the database it was given.
STANDIN_BACKEND = r'''
import argparse, http.server, os
p = argparse.ArgumentParser()
p.add_argument("--host"); p.add_argument("--port", type=int)
a = p.parse_args()
here = os.path.dirname(os.environ["QEL_DB"])
with open(os.path.join(here, "backend.pid"), "w") as f:
    f.write(str(os.getpid()))
with open(os.path.join(here, "backend.ppid"), "w") as f:
    f.write(str(os.getppid()))
class H(http.server.BaseHTTPRequestHandler):
    server_version = "QELInvoice/1.0"
    def do_GET(self):
        with open(os.path.join(here, "requests.txt"), "a") as f:
            f.write(self.path + "\n")
        body = b"<!doctype html><title>QEL Invoice</title><p>stand-in</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((a.host, a.port), H).serve_forever()
'''

# A fake browser: records its arguments, folder, stream targets, one
# inherited variable, its session and ids (one JSON line per start), then
# lives for the given seconds.
FAKE_PROGRAM = r'''#!{python}
import json, os, sys, time
rec = dict(argv=sys.argv, cwd=os.getcwd(), marker=os.environ.get("QEL_TEST_MARKER"),
           fds=[os.readlink("/proc/self/fd/%d" % i) for i in range(3)],
           own_session=os.getsid(0) == os.getpid(), pid=os.getpid(), ppid=os.getppid())
with open(os.path.join({record_dir!r}, {name!r} + ".jsonl"), "a") as f:
    f.write(json.dumps(rec) + "\n")
time.sleep({seconds})
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_gone(pid):
    """True when the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def kill_processes_under(root):
    """Kills every process whose command line names a path below root:
    backends, fake and real browsers and their helpers of one test."""
    mark = root.encode()
    for pid in [int(p) for p in os.listdir("/proc") if p.isdigit()]:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if mark in f.read():
                    os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass


def wait_until(cond, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


class World:
    """A scratch installation and user: everything under one temp folder."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="qel-window-")
        test.addCleanup(self.cleanup)
        self.procs = []
        self.user = self.dir("user")
        self.resources = self.dir("resources")
        self.home = self.dir("home")
        self.bin = self.dir("bin")
        self.records_dir = self.dir("records")
        self.cwd = self.dir("cwd")
        py = os.path.join(self.resources, "python", "bin")
        os.makedirs(py)
        os.symlink(sys.executable, os.path.join(py, "python3"))
        os.makedirs(os.path.join(self.resources, "app"))
        with open(os.path.join(self.resources, "app", "run.py"), "w") as f:
            f.write(STANDIN_BACKEND)
        self.port = free_port()
        self.env = {
            "PATH": self.bin,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": self.dir("runtime"),
            "QEL_USERDIR": self.user,
            "QEL_RESOURCES": self.resources,
            "QEL_PORT": str(self.port),
            "QEL_TEST_MARKER": "inherited",
            "ASAN_OPTIONS": "detect_leaks=0",
        }

    def dir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        kill_processes_under(self.root)
        shutil.rmtree(self.root, ignore_errors=True)

    # -- programs on the launcher's PATH ------------------------------------

    def fake_program(self, name, seconds=1.0):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(FAKE_PROGRAM.format(python=sys.executable, record_dir=self.records_dir,
                                        name=name, seconds=seconds))
        os.chmod(path, 0o755)
        return path

    def broken_program(self, name):
        """Executable bits, but nothing the system can start."""
        path = os.path.join(self.bin, name)
        with open(path, "wb") as f:
            f.write(b"\x7fELF not really\n")
        os.chmod(path, 0o755)
        return path

    def records(self, name):
        try:
            with open(os.path.join(self.records_dir, name + ".jsonl")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def record(self, name):
        """The first start of a fake program, or None."""
        recs = self.records(name)
        return recs[0] if recs else None

    # -- the launcher ---------------------------------------------------------

    def start(self, *args, **popen):
        proc = subprocess.Popen([LAUNCHER, *args], env=self.env, cwd=self.cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **popen)
        self.procs.append(proc)
        return proc

    def log_lines(self):
        try:
            with open(os.path.join(self.user, "jurnal.txt"), encoding="utf-8") as f:
                return [line.rstrip("\n").split("] ", 1)[1] for line in f]
        except FileNotFoundError:
            return []

    def wait_for_log(self, text, timeout=45):
        return wait_until(lambda: any(l.startswith(text) for l in self.log_lines()), timeout)

    def backend_pid(self, name="backend.pid"):
        try:
            with open(os.path.join(self.user, name)) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def launcher_pid(self):
        """The launcher that started the backend, by the backend's word."""
        return self.backend_pid("backend.ppid")

    def backend_requests(self):
        try:
            with open(os.path.join(self.user, "requests.txt")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    @property
    def profile(self):
        return os.path.join(self.user, "fereastra")


def sleeper(test):
    """A live process for lock files to name; killed at the end."""
    proc = subprocess.Popen(["/bin/sleep", "120"])
    test.addCleanup(lambda: (proc.kill(), proc.wait()))
    return proc


def dead_pid():
    proc = subprocess.Popen(["/bin/true"])
    proc.wait()
    return proc.pid


def lock_profile(world, pid):
    os.makedirs(world.profile, exist_ok=True)
    lock = os.path.join(world.profile, "SingletonLock")
    os.symlink("%s-%d" % (socket.gethostname(), pid), lock)
    return lock


def run_in_terminal(argv, env, cwd, answer=None, prompt=b"[y/N]", timeout=30):
    """Runs a program on a fresh pseudo-terminal as its controlling
    terminal, types the answer once the prompt shows, and gives back
    (exit status, everything it wrote, the moment it ended)."""
    import pty
    import select

    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    output = b""
    answered = answer is None
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:   # the terminal's other end has gone
                    break
                if not data:
                    break
                output += data
            if not answered and prompt in output:
                os.write(fd, answer + b"\n")
                answered = True
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        _, status = os.waitpid(pid, 0)
        ended = time.monotonic()
        os.close(fd)
    return os.waitstatus_to_exitcode(status), output.decode("utf-8", "replace"), ended
