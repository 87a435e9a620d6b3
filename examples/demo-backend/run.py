"""A stand-in for the invoicing backend, for trying the launcher out.

It keeps the launcher's side of the bargain and nothing more: it listens on
the --host/--port it is given, answers GET /api/state with a Server header
that begins "QELInvoice", and serves a page at / that shows what the
launcher told it, through the request headers and the environment.

Python standard library only; started by the launcher as
    python -B -E -s <abs path>/run.py --host 127.0.0.1 --port N
with app/ as its working folder.
"""

import argparse
import hmac
import html
import http.server
import io
import json
import os
import struct
import sys
import threading
import time
import urllib.parse
import zlib

import qr_svg

SERVER_HEADER = "QELInvoice/1.0 (demo backend)"

# What the launcher hands over in the environment, in the order it sets it.
LAUNCHER_ENV = [
    "QEL_DB",
    "QEL_PARENT_PID",
    "QEL_LAUNCH_TOKEN",
    "QEL_COOKIE_PORT",
    "QEL_BASE_URL",
    "PYTHONDONTWRITEBYTECODE",
    "PYTHONUTF8",
    "PYTHONIOENCODING",
]

# ---------------------------------------------------------------------------
# Phone access: the settings page drives the launcher's /__lan endpoint from
# the window (reading is a GET; changes are POSTs that carry "X-QEL: 1", which
# the launcher demands so that no other site can switch access on), lists the
# pairing links and shows the first one as a QR code from /api/qr.svg.
PHONE_ACCESS_SECTION = """
<div id="lan">
  <p id="lan-state" class="muted">Loading&hellip;</p>
  <p>
    <button id="lan-toggle" type="button" disabled>Turn on</button>
    <button id="lan-renew" type="button" disabled>New pairing link</button>
  </p>
  <p id="lan-error" class="lan-bad" hidden></p>
  <div id="lan-pair" hidden>
    <p>Scan the code with the phone's camera, or open a link on the phone:</p>
    <img id="lan-qr" width="232" height="232" alt="QR code of the pairing link">
    <ul id="lan-urls"></ul>
    <p class="muted">A new pairing link unpairs every phone paired so far.</p>
  </div>
</div>
<style>
  #lan-qr { display: block; background: #fff; image-rendering: pixelated; }
  #lan-urls code { word-break: break-all; }
  .lan-bad { color: var(--bad); font-weight: 600; }
</style>
<script>
(function () {
  "use strict";
  var el = function (id) { return document.getElementById(id); };
  var current = null;

  function show(s) {
    current = s;
    el("lan-state").className = "";
    el("lan-state").textContent = s.enabled
      ? (s.port ? "On: phones reach " + s.machine + " on port " + s.port + "."
                : "On, but the network listener could not be opened.")
      : "Off: only this computer can use QEL Invoice.";
    el("lan-toggle").textContent = s.enabled ? "Turn off" : "Turn on";
    el("lan-toggle").disabled = false;
    el("lan-renew").disabled = false;
    el("lan-error").hidden = !s.error;
    el("lan-error").textContent = s.error ? "Last error: " + s.error : "";
    var urls = s.urls || [];
    el("lan-pair").hidden = urls.length === 0;
    var list = el("lan-urls");
    list.textContent = "";
    urls.forEach(function (u) {
      var li = document.createElement("li");
      var a = document.createElement("code");
      a.textContent = u;
      li.appendChild(a);
      list.appendChild(li);
    });
    if (urls.length) el("lan-qr").src = "/api/qr.svg?text=" + encodeURIComponent(urls[0]);
    else el("lan-qr").removeAttribute("src");
    if (s.enabled && s.port && !urls.length)
      el("lan-state").textContent += " This computer has no address on a private network.";
  }

  function fail(text) {
    el("lan-state").className = "lan-bad";
    el("lan-state").textContent = text;
  }

  function call(change) {
    var init = { cache: "no-store" };
    if (change) {
      init.method = "POST";
      init.headers = { "X-QEL": "1", "Content-Type": "application/json" };
      init.body = JSON.stringify(change);
      el("lan-toggle").disabled = true;
      el("lan-renew").disabled = true;
    }
    return fetch("/__lan", init).then(function (r) {
      if (r.status === 403) throw new Error("Phone access can only be changed on the computer itself.");
      if (!r.ok) throw new Error("The launcher answered " + r.status + ".");
      return r.json();
    }).then(show, function (e) { fail(e.message); });
  }

  el("lan-toggle").addEventListener("click", function () {
    call({ enabled: !(current && current.enabled) });
  });
  el("lan-renew").addEventListener("click", function () { call({ regenerate: true }); });
  call(null);
})();
</script>
"""
# ---------------------------------------------------------------------------


def launch_token_state(headers):
    """'missing', 'wrong' or 'valid': the X-QEL-Launch header against our token."""
    sent = headers.get("X-QEL-Launch")
    if sent is None:
        return "missing"
    expected = os.environ.get("QEL_LAUNCH_TOKEN", "")
    if expected and hmac.compare_digest(sent.encode(), expected.encode()):
        return "valid"
    return "wrong"


def shown_env_value(name):
    value = os.environ.get(name)
    if value is None:
        return None
    if name == "QEL_LAUNCH_TOKEN":
        # A secret: the page says it is there, never what it is.
        return "set (%d characters, not shown)" % len(value)
    return value


def request_facts(headers):
    return {
        "local": headers.get("X-QEL-Local") == "1",
        "launch_token": launch_token_state(headers),
        "key_ok": headers.get("X-QEL-Key-OK") == "1",
        "host": headers.get("Host", ""),
        "forwarded_for": headers.get("X-Forwarded-For", ""),
    }


def png_icon(size):
    """A plain square icon, drawn here so the demo needs no image files."""
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            edge = min(x, y, size - 1 - x, size - 1 - y)
            if edge < size // 16:
                row += bytes((0x1F, 0x4E, 0x79, 0xFF))
            else:
                shade = 0x2E + (0x50 * y) // size
                row += bytes((shade, 0x86, 0xC1, 0xFF))
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def qr_code_svg(text):
    """The QR code of text as SVG: the system's qrcode package when this
    interpreter has it, else the demo's own encoder."""
    try:
        import qrcode
        import qrcode.image.svg
    except ImportError:
        return qr_svg.qr_svg(text).encode()
    img = qrcode.make(text, image_factory=qrcode.image.svg.SvgPathImage, border=4,
                      error_correction=qrcode.constants.ERROR_CORRECT_M)
    out = io.BytesIO()
    img.save(out)
    return out.getvalue()


ICONS = {"/img/icon-qel-invoice.png": 64, "/img/icon-192.png": 192, "/img/icon-512.png": 512}
_icon_cache = {}
_icon_lock = threading.Lock()


def icon(path):
    with _icon_lock:
        if path not in _icon_cache:
            _icon_cache[path] = png_icon(ICONS[path])
        return _icon_cache[path]


PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QEL Invoice (demo)</title>
<link rel="icon" href="/img/icon-qel-invoice.png">
<style>
  :root {{ color-scheme: light dark; --accent: #2e86c1; --ok: #1e8449; --bad: #b03a2e; }}
  body {{ font: 15px/1.5 system-ui, sans-serif; margin: 0; background: Canvas; color: CanvasText; }}
  header {{ background: var(--accent); color: #fff; padding: 18px 28px; }}
  header h1 {{ margin: 0; font-size: 22px; font-weight: 600; }}
  header p {{ margin: 4px 0 0; opacity: .85; }}
  main {{ max-width: 760px; margin: 0 auto; padding: 12px 28px 40px; }}
  h2 {{ font-size: 17px; margin: 28px 0 10px; border-bottom: 1px solid color-mix(in srgb, CanvasText 20%, transparent); padding-bottom: 4px; }}
  .badges {{ display: flex; gap: 10px; flex-wrap: wrap; margin-bottom: 12px; }}
  .badge {{ padding: 6px 12px; border-radius: 14px; font-weight: 600; color: #fff; }}
  .yes {{ background: var(--ok); }} .no {{ background: var(--bad); }}
  table {{ border-collapse: collapse; width: 100%; }}
  td {{ padding: 5px 8px; vertical-align: top; border-bottom: 1px solid color-mix(in srgb, CanvasText 10%, transparent); }}
  td:first-child {{ font-family: ui-monospace, monospace; white-space: nowrap; width: 1%; }}
  td code {{ word-break: break-all; }}
  .muted {{ opacity: .65; }}
</style>
</head>
<body>
<header>
  <h1>QEL Invoice</h1>
  <p>Demo backend &mdash; a stand-in for the invoicing application, started by the launcher.</p>
</header>
<main>
  <h2>This request</h2>
  <div class="badges">
    <span class="badge {local_class}">{local_text}</span>
    <span class="badge {token_class}">{token_text}</span>
  </div>
  <table>
    <tr><td>Host</td><td><code>{host}</code></td></tr>
    <tr><td>X-Forwarded-For</td><td><code>{forwarded_for}</code></td></tr>
  </table>

  <h2>What the launcher passed in the environment</h2>
  <table>
{env_rows}
  </table>

  <h2>Settings</h2>
  <section id="phone-access">
  <h3>Phone access</h3>
{phone_access}
  </section>

  <p class="muted">Backend process {pid}, up since {started}.</p>
</main>
</body>
</html>
"""

STARTED = time.strftime("%Y-%m-%d %H:%M:%S")


def render_page(headers):
    facts = request_facts(headers)
    token_text = {
        "valid": "Launch token: valid",
        "wrong": "Launch token: does not match",
        "missing": "Launch token: missing",
    }[facts["launch_token"]]
    rows = []
    for name in LAUNCHER_ENV:
        value = shown_env_value(name)
        shown = '<span class="muted">not set</span>' if value is None else "<code>%s</code>" % html.escape(value)
        rows.append("    <tr><td>%s</td><td>%s</td></tr>" % (name, shown))
    return PAGE.format(
        local_class="yes" if facts["local"] else "no",
        local_text="From this computer" if facts["local"] else "Not from this computer",
        token_class="yes" if facts["launch_token"] == "valid" else "no",
        token_text=token_text,
        host=html.escape(facts["host"]) or "&mdash;",
        forwarded_for=html.escape(facts["forwarded_for"]) or "&mdash;",
        env_rows="\n".join(rows),
        phone_access=PHONE_ACCESS_SECTION,
        pid=os.getpid(),
        started=STARTED,
    )


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return SERVER_HEADER

    def reply(self, status, content_type, body, head_only=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def route(self, head_only=False):
        path = self.path.split("?", 1)[0]
        if path == "/api/state":
            state = {"app": "demo", "pid": os.getpid(), **request_facts(self.headers)}
            self.reply(200, "application/json", (json.dumps(state) + "\n").encode(), head_only)
        elif path == "/":
            self.reply(200, "text/html; charset=utf-8", render_page(self.headers).encode(), head_only)
        elif path == "/api/qr.svg":
            query = urllib.parse.parse_qs(self.path.partition("?")[2])
            text = (query.get("text") or [""])[0]
            if not text or len(text) > 1000:
                self.reply(400, "text/plain; charset=utf-8", b"text: 1 to 1000 characters\n", head_only)
            else:
                self.reply(200, "image/svg+xml", qr_code_svg(text), head_only)
        elif path in ICONS:
            self.reply(200, "image/png", icon(path), head_only)
        else:
            self.reply(404, "text/plain; charset=utf-8", b"not found\n", head_only)

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route(head_only=True)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))


def leave_with_launcher(parent_pid):
    """Ends this backend once the launcher that started it is gone.

    The launcher stops its backend when its window closes, but not when it is
    itself killed; a demo should not be left running behind it. Only the
    parent id is watched: os.kill(pid, 0) would end the launcher on Windows."""
    while os.getppid() == parent_pid:
        time.sleep(1)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="QEL Invoice demo backend")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    parent = os.environ.get("QEL_PARENT_PID", "")
    if parent.isdigit() and int(parent) == os.getppid():
        threading.Thread(target=leave_with_launcher, args=(int(parent),), daemon=True).start()

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print("demo backend listening on %s:%d" % (args.host, server.server_address[1]), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
