"""Stand-in backend for the network-access tests.

Started by the launcher as `python -B -E -s run.py --host H --port N`. It
answers /api/state as a backend must, serves a small app page at / and an
image under /img/ (routing on the path with dot segments resolved, as many
frameworks do), echoes bytes after an upgrade on /ws, and echoes every other
request (method, target, headers) as JSON so a test can see exactly what the
launcher passed on. It writes its
pid beside the database path the launcher gives it and leaves when the
launcher is gone.
"""

import argparse
import http.server
import json
import os
import posixpath
import threading
import time
import urllib.parse

APP_PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>QEL app</title></head>
<body><h1 id="app">QEL app page</h1></body></html>
"""

PNG = bytes.fromhex("89504e470d0a1a0a")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def version_string(self):
        # The launcher knows its backend by the first Server header.
        return "QELInvoice/test"

    def send(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # Routed as many web frameworks do: on the decoded path with its dot
        # segments resolved, a backslash counting as a separator as it does
        # on Windows. The echo still shows the target as it arrived.
        path = posixpath.normpath(urllib.parse.unquote(self.path.split("?", 1)[0]).replace("\\", "/"))
        if path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            self.echo_tunnel()
        elif path == "/api/state":
            self.send(200, "application/json", b'{"ok":true}')
        elif path == "/":
            self.send(200, "text/html; charset=utf-8", APP_PAGE)
        elif path.startswith("/img/"):
            self.send(200, "image/png", PNG)
        else:
            echo = {
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            self.send(200, "application/json", json.dumps(echo).encode())

    def echo_tunnel(self):
        # Not a real WebSocket, just what a proxy must carry: a 101 and then
        # bytes both ways, echoed until either side closes.
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            data = self.connection.recv(65536)
            if not data:
                return
            self.connection.sendall(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def leave_with_parent():
    # Only the parent id is watched, as a real backend would on Windows.
    parent = int(os.environ.get("QEL_PARENT_PID") or 0)
    if parent != os.getppid():
        return
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    args = ap.parse_args()
    db = os.environ.get("QEL_DB")
    if db:
        with open(os.path.join(os.path.dirname(db), "backend.pid"), "w") as f:
            f.write(str(os.getpid()))
    threading.Thread(target=leave_with_parent, daemon=True).start()
    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
