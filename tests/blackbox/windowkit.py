"""Fixtures for the window and uninstaller suites, on top of harness.py:
fake browsers that record how they were started, browser profile locks,
and a pseudo-terminal to answer the uninstaller's question."""
import json
import os
import signal
import socket
import subprocess
import time

import harness

# A fake program: records its arguments, folder, stream targets, one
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


class WindowBox:
    """A harness sandbox set up for a window: a bin folder that is the
    launcher's whole PATH (so no installed browser is found), records of
    the fake programs in it, and the profile folder."""

    def __init__(self, test):
        self.box = test.sandbox()
        self.bin = os.path.join(self.box.root, "bin")
        self.records_dir = os.path.join(self.box.root, "records")
        os.makedirs(self.bin)
        os.makedirs(self.records_dir)
        self.profile = self.box.user_file("fereastra")
        self.env = self.box.env(QEL_NOUI=None, PATH=self.bin, QEL_TEST_MARKER="inherited")
        self.port = int(self.env["QEL_PORT"])
        self.url = "http://127.0.0.1:%d/" % self.port
        test.addCleanup(kill_processes_under, self.box.root)

    def fake_program(self, name, seconds=1.0):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(FAKE_PROGRAM.format(python=harness.PYTHON, record_dir=self.records_dir,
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

    def log(self):
        return self.box.journal_messages()

    def wait_for_log(self, text, timeout=60):
        return harness.wait_until(lambda: any(l.startswith(text) for l in self.log()), timeout)

    def lock_profile(self, pid):
        """Chromium's profile lock, naming pid on this computer."""
        os.makedirs(self.profile, exist_ok=True)
        lock = os.path.join(self.profile, "SingletonLock")
        os.symlink("%s-%d" % (socket.gethostname(), pid), lock)
        return lock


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


def sleeper(test):
    """A live process for lock files to name; killed at the end."""
    proc = subprocess.Popen(["/bin/sleep", "120"])
    test.addCleanup(lambda: (proc.kill(), proc.wait()))
    return proc


def dead_pid():
    proc = subprocess.Popen(["/bin/true"])
    proc.wait()
    return proc.pid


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
