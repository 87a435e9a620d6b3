"""Launcher benchmarks: start-up overhead, idle memory, binary size.

Printed, never asserted. Run through bench/run (which builds the release
preset first) or directly:

    QEL_LAUNCHER=build/release/qel-invoice python3 bench/bench_launcher.py

- Overhead from exec to the backend's start: the launcher is exec'd and a
  stand-in backend notes the moment its script begins. The same stand-in
  started directly, measured the same way in the same run, gives the
  interpreter's own start-up, which is subtracted. Medians of N runs.
- Time from exec to the headless line with that backend (includes the
  readiness probe).
- Idle RSS of the launcher after its headless line (goals: <= 6 MB).
- Size of a stripped copy of the binary (goal: <= 4 MB).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
import harness  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "15"))

# The stand-in writes the wall-clock moment its script began, then serves
# the identity header so the launcher goes on to its headless line.
STAMPING_BACKEND = '''import time
began = time.time()
import http.server, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "began"), "w") as f:
    f.write(repr(began))
args = sys.argv[1:]
if "--port" not in args:
    sys.exit(0)
port = int(args[args.index("--port") + 1])
class H(http.server.BaseHTTPRequestHandler):
    def version_string(self):
        return "QELInvoice/1.0"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
'''


def read_began(box):
    path = os.path.join(box.app, "began")
    harness.wait_until(lambda: os.path.exists(path), 10, 0.002)
    with open(path) as f:
        return float(f.read())


def direct_python_start(box):
    """Seconds from exec of the interpreter to the script's first line."""
    began_file = os.path.join(box.app, "began")
    if os.path.exists(began_file):
        os.remove(began_file)
    t0 = time.time()
    subprocess.run([box.python, "-B", "-E", "-s", box.run_py], cwd=box.app, check=True)
    return read_began(box) - t0


def launcher_start(box):
    """(exec -> backend script began, exec -> headless line, idle RSS kB)."""
    began_file = os.path.join(box.app, "began")
    if os.path.exists(began_file):
        os.remove(began_file)
    env = box.env()
    t0 = time.time()
    run = harness.LauncherRun(box, env)
    try:
        run.wait_headless_line(30)
        t_line = time.time() - t0
        t_backend = read_began(box) - t0
        time.sleep(1.0)
        rss = vm_rss_kb(run.pid)
        return t_backend, t_line, rss
    finally:
        run.kill()


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stripped_size(path):
    tmp = tempfile.mkdtemp(prefix="qel-bench-")
    try:
        copy = os.path.join(tmp, "qel-invoice")
        shutil.copy(path, copy)
        subprocess.run(["strip", copy], check=True)
        return os.path.getsize(copy)
    finally:
        shutil.rmtree(tmp)


def ms(seconds):
    return "%7.1f ms" % (seconds * 1000)


def main():
    launcher = harness.LAUNCHER
    if not launcher:
        sys.exit("QEL_LAUNCHER is not set")
    box = harness.Sandbox(backend=STAMPING_BACKEND)
    try:
        direct, via, line, rss = [], [], [], []
        for _ in range(RUNS):
            # Side by side, alternating, so both see the same machine load.
            direct.append(direct_python_start(box))
            b, l, r = launcher_start(box)
            via.append(b)
            line.append(l)
            rss.append(r)
        d, v = statistics.median(direct), statistics.median(via)
        print("launcher: %s (%d runs each, medians)" % (launcher, RUNS))
        print("  interpreter alone, exec -> script start   %s" % ms(d))
        print("  via launcher,      exec -> script start   %s" % ms(v))
        print("  launcher overhead to the backend's start  %s" % ms(v - d))
        print("  exec -> headless line (backend ready)     %s" % ms(statistics.median(line)))
        print("  idle RSS after the headless line          %7.2f MB  (goal <= 6 MB; max %0.2f MB)" %
              (statistics.median(rss) / 1024, max(rss) / 1024))
    finally:
        box.remove()
    size = os.path.getsize(launcher)
    print("  binary as built                           %7.2f MB" % (size / 1048576))
    print("  binary stripped                           %7.2f MB  (goal <= 4 MB)" % (stripped_size(launcher) / 1048576))
    exe = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(launcher))), "windows", "qel-invoice.exe")
    if os.path.exists(exe):
        print("  Windows executable (static, stripped)     %7.2f MB" % (os.path.getsize(exe) / 1048576))


if __name__ == "__main__":
    main()
