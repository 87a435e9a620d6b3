#!/usr/bin/env python3
"""The launcher's front proxy side by side with nginx as a reverse proxy.

    bench/proxy_bench.py [path/to/qel-invoice]   (else QEL_LAUNCHER, else build/release)

Both proxies sit in front of the same upstream: the benchmark backend's
nginx (one worker) serving a 13-byte and a 64 KiB static body
(bench_backend.py), so no Python is on the measured path. The reference is
a second nginx, one worker, keep-alive to that upstream; a third, with one
worker per core, is the reference for throughput at 16 and 64 connections
(nginx's own way to use the machine, against the launcher's two loops).

Every case runs once per round for each proxy, nginx and launcher taking
turns to go first, and the summary takes the median of the rounds: the
machine is shared, so a slow moment hits both sides rather than one. Per
case: wrk requests/s and p99 latency, and CPU time per request of each
proxy (utime+stime from /proc), which on a small machine where wrk, proxy
and upstream share the cores is what decides the ratio; for 16 and 64
connections also split into user and system time, with the proxy's
context switches per request beside them. With 256 held
keep-alive connections, the peak memory and threads of both. Then system
calls per request under strace, the delay of server-sent events, the
launcher's memory at rest before and after all of it, and heap allocations
per proxied request on the small body, counted by the bench build
qel-invoice-counting (beside the launcher, or QEL_LAUNCHER_COUNTING; the
line says so when there is none).

Results are printed with the goal beside each ratio, never asserted: this
is not a test. BENCH_SECONDS (default 4) sets the length of each wrk run,
BENCH_ROUNDS (default 3) the number of rounds, BENCH_ALLOC_CONNS (default
1,16,64) the connection counts the allocations are counted at.
"""

import glob
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DURATION = int(os.environ.get("BENCH_SECONDS", "4"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
# Long enough for tens of thousands of requests even at strace's pace;
# only the per-request ratio is kept, so the count itself does not matter.
STRACE_SECONDS = 2
STRACE_CONNS = 16
CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1024  # KiB per MiB: /proc reports KiB
NAN = float("nan")


@dataclass(frozen=True)
class Case:
    path: str
    conns: int
    held: bool = False  # sample memory and threads while it runs

    @property
    def label(self):
        body = "13 B" if self.path == "/small" else "64 KiB"
        return f"{body} c{self.conns}" + (" held" if self.held else "")


CASES = (Case("/small", 1), Case("/small", 16), Case("/small", 64), Case("/big", 16),
         Case("/small", 256, held=True))
# What the goals on CPU per request and on nginx with a worker per core
# are about.
BUSY = (Case("/small", 16), Case("/small", 64))
CORES = os.cpu_count()
PER_CORE = f"nginx x{CORES}"  # the nginx with one worker per core

# Allocations: a run per connection count after a warm-up, long enough that
# the connections' own set-up and the requests in flight when wrk stops
# vanish in the per-request figure.
ALLOC_CONNS = tuple(int(c) for c in os.environ.get("BENCH_ALLOC_CONNS", "1,16,64").split(","))
ALLOC_SECONDS = 2
ALLOC_WARMUP_SECONDS = 1
# The counters bench/counting_new.cpp keeps in QEL_ALLOC_COUNTS, in order.
ALLOC_SLOTS = ("new", "new_bytes", "delete", "malloc", "malloc_bytes")


# --- processes -------------------------------------------------------------

class Processes:
    """Every process the bench starts, so that each way out (an exception,
    Ctrl-C, SIGTERM, SIGHUP) ends all of them: a leftover nginx would hold
    its port and skew whatever runs next on this shared machine."""

    def __init__(self):
        self._procs = []

    def spawn(self, argv, **kw):
        # A session of its own: a signal to the group reaches the launcher's
        # backend and that backend's nginx, which stay in the group.
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        self._procs.append(proc)
        return proc

    def end_all(self):
        for proc in reversed(self._procs):
            # The tree is read before anything dies: once its parent is
            # killed a child is reparented and no longer found from here.
            # Killing by pid too reaches one that left the group.
            pids = tree_pids(proc.pid)
            for kill, target in [(os.killpg, proc.pid)] + [(os.kill, p) for p in pids]:
                try:
                    kill(target, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            proc.wait()
        self._procs.clear()


def exit_on_signals():
    """SIGTERM and SIGHUP become SystemExit so the finally clauses run."""
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda num, _frame: sys.exit(128 + num))


def ensure_tools():
    missing = [p for p in ("nginx-light", "wrk", "strace")
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("ok installed") < 0]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree_pids(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children(p)
    return out


def workers(pid, count, what, timeout=10):
    """nginx's workers: the master forks them a moment after it listens."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        kids = children(pid)
        if len(kids) == count:
            return kids
        time.sleep(0.05)
    raise RuntimeError(f"not {count} workers under {what} ({pid})")


def only_child(pid, what, timeout=10):
    return workers(pid, 1, what, timeout)[0]


def start_launcher(procs, exe, work, extra_env=None):
    user, res = os.path.join(work, "user"), os.path.join(work, "resources")
    os.makedirs(os.path.join(res, "python", "bin"))
    os.makedirs(os.path.join(res, "app"))
    os.makedirs(user)
    os.symlink(shutil.which("python3"), os.path.join(res, "python", "bin", "python3"))
    shutil.copyfile(os.path.join(ROOT, "bench", "bench_backend.py"), os.path.join(res, "app", "run.py"))
    home = os.path.join(work, "home")
    env = dict(os.environ, QEL_NOUI="1", QEL_PORT=str(free_port()), QEL_USERDIR=user, QEL_RESOURCES=res,
               HOME=home, XDG_CONFIG_HOME=os.path.join(home, "c"), XDG_DATA_HOME=os.path.join(home, "d"),
               XDG_CACHE_HOME=os.path.join(home, "x"), **(extra_env or {}))
    proc = procs.spawn([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    m = re.search(r":(\d+)\s*$", line)
    if not m:
        raise RuntimeError(f"launcher did not start: {line!r}")
    with open(os.path.join(user, "bench.json")) as f:
        state = json.load(f)
    return proc, int(m.group(1)), state


def start_nginx_proxy(procs, work, upstream_port, workers_line="1", name="proxy"):
    d = os.path.join(work, name)
    os.makedirs(os.path.join(d, "tmp"))
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
worker_processes {workers_line};
{"user root;" if os.geteuid() == 0 else ""}
pid {d}/proxy.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    keepalive_requests 1000000;
    upstream app {{ server 127.0.0.1:{upstream_port}; keepalive 64; keepalive_requests 1000000; }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://app;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
        location = /sse {{
            proxy_pass http://app;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }}
    }}
}}
""")
    proc = procs.spawn(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


@dataclass
class Target:
    name: str
    port: int
    cpu_pids: list         # the processes doing the proxying: the launcher, or nginx's workers
    mem_pids: list = field(default_factory=list)  # what its memory is: the launcher alone, nginx master+worker
    cases: tuple = ()      # the cases it runs


# --- /proc readings --------------------------------------------------------

def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_threads(pids):
    rss = threads = 0
    for p in pids:
        try:
            rss += status_kib(p, "VmRSS")
            threads += len(os.listdir(f"/proc/{p}/task"))
        except OSError:
            pass
    return rss, threads


def cpu_split(pids):
    """(utime, stime) in seconds, summed over every thread of each pid. The
    command name may hold spaces, so fields are counted from after its
    closing parenthesis."""
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        user += int(rest[11])
        system += int(rest[12])
    return user / CLK_TCK, system / CLK_TCK


def cpu_seconds(pids):
    return sum(cpu_split(pids))


def context_switches(pids):
    """Voluntary and involuntary switches of every thread of each pid: how
    often a proxy's threads sleep and wake, or are set aside, per request."""
    total = 0
    for pid in pids:
        for status in glob.glob(f"/proc/{pid}/task/*/status"):
            try:
                with open(status) as f:
                    total += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
            except OSError:
                pass   # a thread that ended meanwhile
    return total


class PeakSampler:
    """Largest resident memory and thread count seen while a run lasts."""

    def __init__(self, pids):
        self.pids, self.peak_rss, self.peak_threads = pids, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self._stop.is_set():
            rss, threads = rss_threads(self.pids)
            self.peak_rss, self.peak_threads = max(self.peak_rss, rss), max(self.peak_threads, threads)
            self._stop.wait(0.1)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# --- load ------------------------------------------------------------------

def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    v, unit = float(m.group(1)), m.group(2)
    return v * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(port, path, conns, seconds):
    r = subprocess.run(["wrk", "-t", str(min(conns, 2)), "-c", str(conns), "-d", f"{seconds}s", "--latency",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=seconds + 60)
    out = r.stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed ({r.returncode}): {out[-500:]} {r.stderr[-500:]}")
    # Errors are kept and printed: a proxy that answers fast with 502s or
    # drops connections would otherwise look good.
    errors = "; ".join(e.strip() for e in re.findall(r"^\s*(Non-2xx or 3xx responses: \d+|Socket errors: .*)$",
                                                     out, re.M))
    return {"rps": float(m.group(1)),
            "requests": int(re.search(r"(\d+) requests in", out).group(1)),
            "p50": to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
            "p99": to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)),
            "errors": errors}


def run_case(target, case, upstream_pid):
    """One wrk run, with the CPU the proxy and the upstream spent on it."""
    (user0, sys0), up0 = cpu_split(target.cpu_pids), cpu_seconds([upstream_pid])
    switches0 = context_switches(target.cpu_pids)
    sampler = PeakSampler(target.mem_pids if case.held else [])
    with sampler:
        res = wrk(target.port, case.path, case.conns, DURATION)
    n = max(res["requests"], 1)
    user1, sys1 = cpu_split(target.cpu_pids)
    res["cpu_us"] = (user1 - user0 + sys1 - sys0) / n * 1e6
    res["user_us"] = (user1 - user0) / n * 1e6
    res["sys_us"] = (sys1 - sys0) / n * 1e6
    res["switches"] = (context_switches(target.cpu_pids) - switches0) / n
    res["upstream_cpu_us"] = (cpu_seconds([upstream_pid]) - up0) / n * 1e6
    if case.held:
        res["peak_rss"], res["peak_threads"] = sampler.peak_rss, sampler.peak_threads
    return res


def run_rounds(targets, upstream_pid):
    """results[case][target name] = one result per round."""
    results = {c: {t.name: [] for t in targets if c in t.cases} for c in CASES}
    for r in range(ROUNDS):
        # Alternate who goes first, so none always gets the cooler
        # (or hotter) part of a round.
        order = targets if r % 2 == 0 else targets[::-1]
        for case in CASES:
            for t in (t for t in order if case in t.cases):
                res = run_case(t, case, upstream_pid)
                results[case][t.name].append(res)
                print(f"  round {r + 1}/{ROUNDS} {case.label:>15} {t.name:>8} {res['rps']:>9.0f} req/s  "
                      f"p99 {res['p99']:>7.2f} ms  {res['cpu_us']:>6.1f} us CPU/req  {res['errors']}", flush=True)
    return results


# --- system calls ----------------------------------------------------------

def strace_per_request(target, work):
    """System calls per request by name, counted by strace attached to
    every thread of the proxy during a short wrk run."""
    out_file = os.path.join(work, f"strace-{target.name}.txt")
    pid = target.cpu_pids[0]
    threads = len(os.listdir(f"/proc/{pid}/task"))
    st = subprocess.Popen(["strace", "-c", "-f", "-U", "name,calls,errors", "-o", out_file,
                           "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    try:
        wait_attached(st, threads)
        cpu0 = cpu_seconds([pid])
        res = wrk(target.port, "/small", STRACE_CONNS, STRACE_SECONDS)
        res["cpu_us"] = (cpu_seconds([pid]) - cpu0) / max(res["requests"], 1) * 1e6
        # SIGINT makes strace detach and write its summary.
        st.send_signal(signal.SIGINT)
        st.wait(timeout=30)
        with open(out_file) as f:
            calls = parse_strace_summary(f.read())
    finally:
        if st.poll() is None:
            st.kill()
            st.wait()
    n = max(res["requests"], 1)
    return {name: (c / n, e / n) for name, (c, e) in calls.items()}, res


def wait_attached(st, threads, timeout=10):
    """Counting before strace holds every thread would miss the start of
    the run on some. It says "attached with N threads" for a process, or
    "attached" once per thread."""
    seen, deadline = 0, time.monotonic() + timeout
    done = threading.Event()

    def read():
        nonlocal seen
        for line in st.stderr:
            m = re.search(r"attached(?: with (\d+) threads)?", line)
            if m:
                seen += int(m.group(1) or 1)
                if seen >= threads:
                    done.set()

    threading.Thread(target=read, daemon=True).start()
    if not done.wait(max(0.0, deadline - time.monotonic())):
        raise RuntimeError(f"strace attached to {seen} of {threads} threads")


def parse_strace_summary(text):
    calls = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1].isdigit():
            calls[parts[0]] = (int(parts[1]), int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0)
    return calls


# --- server-sent events ----------------------------------------------------

def sse_gaps(port, n=100, gap=0.02):
    """Milliseconds between an event's write time (in its data) and its
    arrival here, for each event."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET /sse?n={n}&gap={gap} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              "Accept: text/event-stream\r\n\r\n".encode())
    buf, gaps = b"", []
    while len(gaps) < n:
        chunk = s.recv(65536)
        now = time.time()
        if not chunk:
            break
        buf += chunk
        for m in re.finditer(rb"data: ([\d.]+)\n", buf):
            gaps.append((now - float(m.group(1))) * 1000.0)
        buf = buf[buf.rfind(b"\n\n") + 2:] if b"\n\n" in buf else buf
    s.close()
    return gaps


# --- report ----------------------------------------------------------------

def median_of(runs, key):
    vals = [r[key] for r in runs if key in r]
    return statistics.median(vals) if vals else NAN


def ratio(a, b):
    return a / b if b else NAN


def paired_ratio(launcher_runs, nginx_runs, key):
    """The median of each round's own ratio. The two runs of a round are
    seconds apart, so a machine that grows busier or quieter between rounds
    moves both, where the ratio of the medians takes it as a difference."""
    vals = [a[key] / b[key] for a, b in zip(launcher_runs, nginx_runs) if key in a and key in b and b[key]]
    return statistics.median(vals) if vals else NAN


def header(reference):
    print(f"{'':<34} {'launcher':>10} {reference:>10} {'ratio':>7} {'paired':>7}  {'goal':<22}")


def row(label, launcher, nginx, goal="", met=None, fmt="{:.0f}", paired=NAN):
    # A reference that prints as zero (a proxy that never slept) would give
    # a ratio in the hundreds that says nothing: none is shown then.
    r = ratio(launcher, nginx) if float(fmt.format(nginx)) else NAN
    verdict = "" if met is None else ("met" if met(launcher, r) else "MISSED")
    shown = "" if math.isnan(paired) else f"{paired:.2f}"
    print(f"{label:<34} {fmt.format(launcher):>10} {fmt.format(nginx):>10} "
          f"{'-' if math.isnan(r) else f'{r:.2f}':>7} {shown:>7}  {goal:<22} {verdict}")


def ratio_at_least(x):
    return lambda _v, r: r >= x


def ratio_at_most(x):
    return lambda _v, r: r <= x


def value_at_most(x):
    return lambda v, _r: v <= x


def print_summary(results, idle, after):
    print(f"\n# medians of {ROUNDS} rounds; ratio = launcher / nginx (one worker); "
          "paired = median of each round's own ratio")
    header("nginx")

    def med(case, name, key):
        return median_of(results[case][name], key)

    def pair(case, name, key):
        return paired_ratio(results[case]["launcher"], results[case][name], key)

    rps_goal = {c for c in CASES if not c.held}
    p99_goal = {c for c in CASES if c.conns >= 16 and c.path == "/small"}
    for c in CASES:
        row(f"req/s {c.label}", med(c, "launcher", "rps"), med(c, "nginx", "rps"),
            *(("ratio >= 1.0", ratio_at_least(1.0)) if c in rps_goal else ()), paired=pair(c, "nginx", "rps"))
    for c in CASES:
        row(f"p99 ms {c.label}", med(c, "launcher", "p99"), med(c, "nginx", "p99"),
            *(("ratio <= 1.5", ratio_at_most(1.5)) if c in p99_goal else ()), fmt="{:.2f}", paired=pair(c, "nginx", "p99"))
    for c in CASES:
        row(f"proxy CPU us/req {c.label}", med(c, "launcher", "cpu_us"), med(c, "nginx", "cpu_us"),
            *(("ratio <= 1.0", ratio_at_most(1.0)) if c in BUSY else ()), fmt="{:.1f}",
            paired=pair(c, "nginx", "cpu_us"))
    # Where the proxy's CPU goes, for the cases with a goal on it.
    for c in BUSY:
        row(f"  of which user us/req {c.label}", med(c, "launcher", "user_us"), med(c, "nginx", "user_us"),
            fmt="{:.1f}")
        row(f"  of which system us/req {c.label}", med(c, "launcher", "sys_us"), med(c, "nginx", "sys_us"),
            fmt="{:.1f}")
        row(f"  context switches/req {c.label}", med(c, "launcher", "switches"), med(c, "nginx", "switches"),
            fmt="{:.2f}")
    for c in CASES:
        row(f"upstream CPU us/req {c.label}", med(c, "launcher", "upstream_cpu_us"),
            med(c, "nginx", "upstream_cpu_us"), fmt="{:.1f}")
    held = next(c for c in CASES if c.held)
    row(f"peak RSS MiB {held.label}", med(held, "launcher", "peak_rss") / MIB, med(held, "nginx", "peak_rss") / MIB,
        fmt="{:.2f}")
    row(f"peak threads {held.label}", med(held, "launcher", "peak_threads"), med(held, "nginx", "peak_threads"))
    row("RSS MiB idle, before any load", idle["launcher"] / MIB, idle["nginx"] / MIB, "launcher <= 6 MiB",
        value_at_most(6.0), fmt="{:.2f}")
    row("RSS MiB after all of it", after["launcher"] / MIB, after["nginx"] / MIB, "launcher <= 20 MiB",
        value_at_most(20.0), fmt="{:.2f}")

    print(f"\n# against nginx with one worker per core ({CORES} workers); ratio = launcher / {PER_CORE}")
    header(PER_CORE)
    for c in BUSY:
        row(f"req/s {c.label}", med(c, "launcher", "rps"), med(c, PER_CORE, "rps"), "ratio >= 1.0",
            ratio_at_least(1.0), paired=pair(c, PER_CORE, "rps"))
    for c in BUSY:
        row(f"p99 ms {c.label}", med(c, "launcher", "p99"), med(c, PER_CORE, "p99"), fmt="{:.2f}",
            paired=pair(c, PER_CORE, "p99"))
    for c in BUSY:
        # All its workers' CPU: beside the one-worker figure, what spreading
        # over the cores costs nginx.
        row(f"proxy CPU us/req {c.label}", med(c, "launcher", "cpu_us"), med(c, PER_CORE, "cpu_us"),
            fmt="{:.1f}", paired=pair(c, PER_CORE, "cpu_us"))
    errors = [f"{c.label} {name} round {i + 1}: {r['errors']}" for c in CASES for name, runs in results[c].items()
              for i, r in enumerate(runs) if r["errors"]]
    print("# wrk errors: " + ("none" if not errors else "\n#   " + "\n#   ".join(errors)))


def print_syscalls(per_req):
    """per_req[name] = ({syscall: (calls, errors) per request}, wrk result)."""
    (l_calls, l_res), (n_calls, n_res) = per_req["launcher"], per_req["nginx"]
    print(f"\n# system calls per request under strace -c -f, wrk -c {STRACE_CONNS} {STRACE_SECONDS}s on 13 B "
          f"(launcher: all threads, nginx: its worker; strace slows both, only the counts matter)")
    for name, res in (("launcher", l_res), ("nginx", n_res)):
        # CPU under ptrace is mostly strace's own toll; beside the counts
        # only to show how far off the unstraced figures above it is.
        print(f"#   {name}: {res['requests']} requests, {res['cpu_us']:.1f} us CPU/req under strace"
              + (f", wrk: {res['errors']}" if res["errors"] else ""))
    print(f"{'syscall':<20} {'launcher':>9} {'(errors)':>9} {'nginx':>9} {'(errors)':>9}")
    total = {"launcher": 0.0, "nginx": 0.0}
    names = sorted(set(l_calls) | set(n_calls), key=lambda s: -max(l_calls.get(s, (0, 0))[0],
                                                                   n_calls.get(s, (0, 0))[0]))
    for s in names:
        if s == "total":
            continue
        lc, le = l_calls.get(s, (0.0, 0.0))
        nc, ne = n_calls.get(s, (0.0, 0.0))
        # Set-up calls made once while strace attached are noise here.
        if max(lc, nc) >= 0.005:
            print(f"{s:<20} {lc:>9.3f} {le:>9.3f} {nc:>9.3f} {ne:>9.3f}")
    lt, nt = l_calls.get("total", (NAN, 0))[0], n_calls.get("total", (NAN, 0))[0]
    print(f"{'total':<20} {lt:>9.3f} {'':>9} {nt:>9.3f} {'':>9}   ratio {ratio(lt, nt):.2f}")


def print_sse(targets):
    print("\n# SSE: ms from the upstream writing an event to the client reading it "
          "(100 events, 20 ms apart; upstream = nginx -> Python event source)")
    print(f"{'target':>12} {'events':>6} {'p50':>7} {'p99':>7} {'max':>7}")
    for name, port in targets:
        g = sorted(sse_gaps(port))
        p99 = g[min(len(g) - 1, int(len(g) * 0.99))] if g else NAN
        print(f"{name:>12} {len(g):>6} {statistics.median(g) if g else NAN:>7.2f} {p99:>7.2f} "
              f"{max(g) if g else NAN:>7.2f}", flush=True)


# --- main ------------------------------------------------------------------

# --- allocations -----------------------------------------------------------

def counting_build(exe):
    path = os.environ.get("QEL_LAUNCHER_COUNTING") or exe + "-counting"
    return path if os.access(path, os.X_OK) else None


def read_counts(path):
    with open(path, "rb") as f:
        data = f.read(8 * len(ALLOC_SLOTS))
    return dict(zip(ALLOC_SLOTS, struct.unpack(f"={len(ALLOC_SLOTS)}Q", data)))


def allocations_per_request(procs, exe, work):
    """{connections: ({counter: per request}, wrk result)} for the small
    body through the counting build, started on its own upstream after
    everything else so that it takes no CPU from the figures above."""
    counts = os.path.join(work, "alloc-counts")
    _proc, port, _state = start_launcher(procs, exe, os.path.join(work, "counting"),
                                         {"QEL_ALLOC_COUNTS": counts})
    # Pools, buffers and caches grow to their working size first.
    wrk(port, "/small", max(ALLOC_CONNS), ALLOC_WARMUP_SECONDS)
    out = {}
    for conns in ALLOC_CONNS:
        time.sleep(0.3)  # the warm-up's or last run's connections are gone
        before = read_counts(counts)
        res = wrk(port, "/small", conns, ALLOC_SECONDS)
        time.sleep(0.3)
        after = read_counts(counts)
        n = max(res["requests"], 1)
        out[conns] = ({k: (after[k] - before[k]) / n for k in ALLOC_SLOTS}, res)
    return out


def print_allocations(exe, per_conns):
    print(f"\n# heap allocations per proxied request, 13 B body ({exe}, wrk {ALLOC_SECONDS}s per row after a "
          f"{ALLOC_WARMUP_SECONDS}s warm-up; malloc = C allocations that bypass operator new)")
    if per_conns is None:
        print("#   not measured: no counting build (cmake --build --preset release --target qel-invoice-counting)")
        return
    print(f"{'connections':<12} {'requests':>9} {'new':>7} {'bytes':>8} {'delete':>7} {'malloc':>7} "
          f"{'m.bytes':>8} {'total':>7}  {'goal':<16}")
    for conns, (c, res) in per_conns.items():
        total = c["new"] + c["malloc"]
        print(f"{conns:<12} {res['requests']:>9} {c['new']:>7.2f} {c['new_bytes']:>8.0f} {c['delete']:>7.2f} "
              f"{c['malloc']:>7.2f} {c['malloc_bytes']:>8.0f} {total:>7.2f}  {'total <= 10':<16} "
              f"{'met' if total <= 10 else 'MISSED'}" + (f"  wrk: {res['errors']}" if res["errors"] else ""))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.environ.get("QEL_LAUNCHER") or os.path.join(ROOT, "build", "release", "qel-invoice"))
    ensure_tools()
    exit_on_signals()
    procs = Processes()
    work = tempfile.mkdtemp(prefix="qel-bench-")
    try:
        launcher, launcher_port, state = start_launcher(procs, exe, work)
        upstream_port = state["port"]
        upstream_worker = only_child(state["nginx_pid"], "the upstream nginx")
        proxy, proxy_port = start_nginx_proxy(procs, work, upstream_port)
        proxy_worker = only_child(proxy.pid, "the nginx proxy")
        wide, wide_port = start_nginx_proxy(procs, work, upstream_port, str(CORES), "proxy-per-core")
        wide_workers = workers(wide.pid, CORES, "the nginx proxy with a worker per core")
        nginx = Target("nginx", proxy_port, [proxy_worker], [proxy.pid, proxy_worker], CASES)
        launch = Target("launcher", launcher_port, [launcher.pid], [launcher.pid], CASES)
        per_core = Target(PER_CORE, wide_port, wide_workers, [wide.pid] + wide_workers, BUSY)
        pair = [nginx, launch]
        # Before the first request through either: what a user's machine
        # holds while the app sits unused.
        idle = {t.name: rss_threads(t.mem_pids)[0] for t in pair}

        print(f"# proxy benchmark: {ROUNDS} rounds x {DURATION}s per wrk run, wrk threads = min(connections, 2), "
              f"{os.cpu_count()} CPUs, load average {load_average()}")
        print(f"# launcher {exe}: {rss_threads([launcher.pid])[1]} threads; nginx 1.22 proxies: 1 worker, and "
              f"{CORES} workers for the {', '.join(c.label for c in BUSY)} cases; "
              f"same upstream (nginx, 1 worker, static bodies)")
        results = run_rounds([nginx, launch, per_core], upstream_worker)

        per_req = {t.name: strace_per_request(t, work) for t in pair}
        print_sse([("direct", upstream_port), ("nginx", proxy_port), ("launcher", launcher_port)])

        time.sleep(1)  # let the last connections close before reading memory
        after = {t.name: rss_threads(t.mem_pids)[0] for t in pair}
        counting = counting_build(exe)
        allocs = allocations_per_request(procs, counting, work) if counting else None
        print_summary(results, idle, after)
        print(f"# launcher peak RSS over its life (VmHWM): {status_kib(launcher.pid, 'VmHWM') / MIB:.2f} MiB")
        print_syscalls(per_req)
        print_allocations(counting, allocs)
        print(f"# load average at the end: {load_average()}")
    finally:
        procs.end_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)  # everything started is already ended by main's finally
