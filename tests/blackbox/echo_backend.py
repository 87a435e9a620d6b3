"""Stand-in for the invoicing backend: answers the launcher's readiness
probe as the real one does and echoes every other request back as JSON, so
tests can see exactly what the launcher forwarded.

Started by the launcher as app/run.py with --host and --port. It keeps two
files beside QEL_DB (the user folder): backend.pid with its process id and
backend_requests.log with one JSON line per request it received.

Paths:
  GET /api/state       readiness probe, "Server: QELInvoice/1.0"
  /sse?n=N&gap=S       N server-sent events S seconds apart, each carrying
                       the time it was written
  anything else        {"method", "target", "headers", "body", "trailers",
                       ...}; the
                       query parameter status=NNN picks the reply status
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STATE_DIR = os.path.dirname(os.environ.get("QEL_DB", "")) or "."
LOG_LOCK = threading.Lock()


def record(entry):
    with LOG_LOCK, open(os.path.join(STATE_DIR, "backend_requests.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "QELInvoice/1.0"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        """The body; a chunked body's trailer lines go to self.trailers."""
        self.trailers = []
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while True:
                        line = self.rfile.readline()
                        if line in (b"\r\n", b"\n", b""):
                            return data
                        name, _, value = line.decode("latin-1").partition(":")
                        self.trailers.append([name, value.strip()])
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        record({"method": self.command, "target": self.path})
        if self.command == "GET" and url.path == "/api/state":
            self.send(200, b'{"ok":true}')
            return
        if url.path == "/sse":
            self.stream_events(int(query.get("n", ["5"])[0]), float(query.get("gap", ["0.2"])[0]))
            return
        reply = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "body_len": len(body),
            "trailers": self.trailers,
            "launch_token": os.environ.get("QEL_LAUNCH_TOKEN", ""),
        }
        self.send(int(query.get("status", ["200"])[0]), json.dumps(reply).encode())

    def stream_events(self, n, gap):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for i in range(n):
            self.wfile.write(f"id: {i}\ndata: {time.time():.6f}\n\n".encode())
            self.wfile.flush()
            if i + 1 < n:
                time.sleep(gap)

    def __getattr__(self, name):
        # Any method the launcher lets through ("post" too) is echoed.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    with open(os.path.join(STATE_DIR, "backend.pid"), "w") as f:
        f.write(str(os.getpid()))
    Server((args.host, args.port), Handler).serve_forever()


if __name__ == "__main__":
    sys.exit(main())
