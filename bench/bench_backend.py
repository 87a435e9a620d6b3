"""Backend stand-in for the proxy benchmark, started by the launcher as
app/run.py --host 127.0.0.1 --port N.

Port N is an nginx (one worker) serving a small and a 64 KiB static body,
so the upstream is never the bottleneck. /api/state and /sse are handed by
that nginx, unbuffered, to a small Python server beside it: the former
answers the launcher's readiness probe as the real backend does, the latter
writes server-sent events stamped with the time each was written.

Its state lives beside QEL_DB: bench.json names the ports and pids.
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STATE_DIR = os.path.dirname(os.environ.get("QEL_DB", "")) or "."


class Side(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "QELInvoice/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/sse":
            q = parse_qs(url.query)
            n, gap = int(q.get("n", ["50"])[0]), float(q.get("gap", ["0.02"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for i in range(n):
                self.wfile.write(f"id: {i}\ndata: {time.time():.6f}\n\n".encode())
                self.wfile.flush()
                time.sleep(gap)
            return
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


NGINX_CONF = """
daemon off;
master_process on;
worker_processes 1;
{user}
pid {dir}/upstream.pid;
error_log {dir}/upstream-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    default_type text/plain;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    server {{
        listen {host}:{port};
        root {dir}/www;
        location = /api/state {{ proxy_pass http://127.0.0.1:{side}; proxy_pass_header Server; }}
        location = /sse {{ proxy_pass http://127.0.0.1:{side}; proxy_buffering off; proxy_pass_header Server; }}
    }}
}}
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    side = ThreadingHTTPServer(("127.0.0.1", 0), Side)
    side.daemon_threads = True
    threading.Thread(target=side.serve_forever, daemon=True).start()

    work = os.path.join(STATE_DIR, "bench-upstream")
    for d in ("www", "tmp"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    with open(os.path.join(work, "www", "small"), "wb") as f:
        f.write(b"hello, world\n")
    with open(os.path.join(work, "www", "big"), "wb") as f:
        f.write(bytes(i % 251 for i in range(65536)))
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=work, host=args.host, port=args.port, side=side.server_address[1],
                                  user="user root;" if os.geteuid() == 0 else ""))
    # A session of its own, as each proxy has: where the kernel schedules a
    # session's processes as one group (autogroup), an upstream left in the
    # launcher's would take its CPU from the launcher's share and from no
    # one else's, and the two proxies would not be measured alike.
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    with open(os.path.join(STATE_DIR, "bench.json"), "w") as f:
        json.dump({"port": args.port, "side": side.server_address[1], "nginx_pid": nginx.pid,
                   "pid": os.getpid()}, f)
    sys.exit(nginx.wait())


if __name__ == "__main__":
    main()
