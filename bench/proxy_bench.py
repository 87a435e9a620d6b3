#!/usr/bin/env python3
"""Throughput and latency of the launcher's front proxy, side by side with
the same upstream reached directly and through nginx as a reverse proxy.

    bench/proxy_bench.py [path/to/qel-invoice]   (else QEL_LAUNCHER, else build/release)

Upstream: the launcher's own backend, here an nginx with one worker
serving a 13-byte and a 64 KiB body (bench_backend.py). Compared, in one
run: the upstream directly, a second nginx as reverse proxy (one worker,
keep-alive to the upstream), and the launcher. wrk at 1, 16 and 64
connections; requests/s, p50 and p99 latency; the launcher's resident
memory, and its peak memory and threads (beside the nginx proxy's) while
64 and 256 keep-alive connections are held. Then the delay between an
event being written by the upstream and read by the client, for a
server-sent event stream.

Results are printed, never judged: this is not a test.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DURATION = int(os.environ.get("BENCH_SECONDS", "5"))
CONNECTIONS = (1, 16, 64)


def ensure_tools():
    missing = [p for p in ("nginx-light", "wrk")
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


def start_launcher(exe, work):
    user, res = os.path.join(work, "user"), os.path.join(work, "resources")
    os.makedirs(os.path.join(res, "python", "bin"))
    os.makedirs(os.path.join(res, "app"))
    os.makedirs(user)
    os.symlink(shutil.which("python3"), os.path.join(res, "python", "bin", "python3"))
    shutil.copyfile(os.path.join(ROOT, "bench", "bench_backend.py"), os.path.join(res, "app", "run.py"))
    home = os.path.join(work, "home")
    env = dict(os.environ, QEL_NOUI="1", QEL_PORT=str(free_port()), QEL_USERDIR=user, QEL_RESOURCES=res,
               HOME=home, XDG_CONFIG_HOME=os.path.join(home, "c"), XDG_DATA_HOME=os.path.join(home, "d"),
               XDG_CACHE_HOME=os.path.join(home, "x"))
    proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    line = proc.stdout.readline().decode()
    m = re.search(r":(\d+)\s*$", line)
    if not m:
        os.killpg(proc.pid, signal.SIGKILL)
        raise RuntimeError(f"launcher did not start: {line!r}")
    with open(os.path.join(user, "bench.json")) as f:
        state = json.load(f)
    return proc, int(m.group(1)), state


def start_nginx_proxy(work, upstream_port):
    d = os.path.join(work, "proxy")
    os.makedirs(os.path.join(d, "tmp"))
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
worker_processes 1;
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
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    wait_port(port)
    return proc, port


def rss_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


def tree_pids(pid):
    """pid and its descendants (nginx: the master and its worker)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def usage(pid, tree):
    """Resident KiB and threads of a process, or of its whole tree."""
    rss = threads = 0
    for p in tree_pids(pid) if tree else [pid]:
        try:
            rss += rss_kib(p).get("VmRSS", 0)
            threads += len(os.listdir(f"/proc/{p}/task"))
        except OSError:
            pass
    return rss, threads


def memory_under(pid, tree, port, conns):
    """Peak resident memory and threads while wrk holds conns keep-alive
    connections on the small body, and the memory a few seconds after."""
    samples, stop = [], threading.Event()

    def sample():
        while not stop.is_set():
            samples.append(usage(pid, tree))
            stop.wait(0.2)

    t = threading.Thread(target=sample)
    t.start()
    try:
        rps, _, p99, err = wrk(port, "/small", conns)
    finally:
        stop.set()
        t.join()
    time.sleep(3)
    return max(r for r, _ in samples), max(n for _, n in samples), usage(pid, tree)[0], rps, p99, err


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    v, unit = float(m.group(1)), m.group(2)
    return v * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(port, path, conns):
    r = subprocess.run(["wrk", "-t", str(min(conns, 2)), "-c", str(conns), "-d", f"{DURATION}s", "--latency",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=DURATION + 60)
    out = r.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rps, p50, p99, errors.group(0) if errors else ""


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


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.environ.get("QEL_LAUNCHER") or os.path.join(ROOT, "build", "release", "qel-invoice"))
    ensure_tools()
    work = tempfile.mkdtemp(prefix="qel-bench-")
    launcher = proxy = None
    try:
        launcher, launcher_port, state = start_launcher(exe, work)
        upstream_port = state["port"]
        proxy, proxy_port = start_nginx_proxy(work, upstream_port)
        targets = [("direct", upstream_port), ("nginx proxy", proxy_port), ("launcher", launcher_port)]

        print(f"# proxy benchmark: {DURATION}s per run, wrk threads = min(connections, 2), "
              f"{os.cpu_count()} CPUs; launcher {exe}")
        print(f"# launcher RSS at rest: {rss_kib(launcher.pid)}")
        print(f"{'body':>6} {'conns':>5} {'target':>12} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8}  notes")
        for path, label in (("/small", "13 B"), ("/big", "64 KiB")):
            for conns in CONNECTIONS:
                for name, port in targets:
                    rps, p50, p99, err = wrk(port, path, conns)
                    note = err
                    if name == "launcher":
                        note = (note + " " if note else "") + "RSS {VmRSS} KiB (peak {VmHWM})".format(
                            **rss_kib(launcher.pid))
                    print(f"{label:>6} {conns:>5} {name:>12} {rps:>10.0f} {p50:>8.2f} {p99:>8.2f}  {note}",
                          flush=True)
        print(f"# launcher RSS after load: {rss_kib(launcher.pid)}")

        print(f"\n# memory while wrk holds N keep-alive connections on the 13 B body ({DURATION}s each); "
              "nginx: master + worker")
        print(f"{'conns':>5} {'target':>12} {'peak RSS KiB':>12} {'threads':>7} {'RSS after':>10} "
              f"{'req/s':>8} {'p99 ms':>8}")
        for conns in (64, 256):
            # The launcher alone: its children are the benchmark's backend.
            for name, pid, tree, port in (("nginx proxy", proxy.pid, True, proxy_port),
                                          ("launcher", launcher.pid, False, launcher_port)):
                peak, threads, after, rps, p99, err = memory_under(pid, tree, port, conns)
                print(f"{conns:>5} {name:>12} {peak:>12} {threads:>7} {after:>10} {rps:>8.0f} {p99:>8.2f}  {err}",
                      flush=True)

        print("\n# SSE: ms from the upstream writing an event to the client reading it "
              "(100 events, 20 ms apart; upstream = nginx -> Python event source)")
        print(f"{'target':>12} {'events':>6} {'p50':>7} {'p99':>7} {'max':>7}")
        for name, port in targets:
            g = sorted(sse_gaps(port))
            p99 = g[min(len(g) - 1, int(len(g) * 0.99))] if g else float("nan")
            print(f"{name:>12} {len(g):>6} {statistics.median(g) if g else float('nan'):>7.2f} {p99:>7.2f} "
                  f"{max(g) if g else float('nan'):>7.2f}", flush=True)
    finally:
        for p in (proxy, launcher):
            if p is not None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        # The backend and its nginx share the launcher's group; make sure.
        try:
            with open(os.path.join(work, "user", "bench.json")) as f:
                st = json.load(f)
            for pid in (st["nginx_pid"], st["pid"]):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        except (OSError, ValueError):
            pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
