"""Run inside a private network namespace (unshare -n): puts the given
address on the namespace's lo, starts a launcher there and talks to it from
that address, which is not a loopback address. Prints what it saw as JSON.
"""

import json
import subprocess
import sys
import time

from gateway_kit import Launcher


def main():
    peer = sys.argv[1]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", f"{peer}/32", "dev", "lo"], check=True)
    out = {}
    with Launcher(owner_key="ABCD-1234") as app:
        out["plain"] = app.echo("GET", "/api/who", source=peer)[1]
        out["claims"] = app.echo("GET", "/api/who", source=peer, headers=[
            ("X-QEL-Local", "1"), ("x-qel-local", "1"), ("X_QEL_Local", "1"),
            ("X-QEL-Key-OK", "1"), ("x-QEL-KEY-ok", "1"), ("X-QEL-Launch", "f" * 32)])[1]
        status, _, _ = app.request("GET", "/api/x", source=peer, host=f"mypc.lan:{app.public_port}")
        out["foreign_host"] = {"status": status}
        t0 = time.monotonic()
        status, headers, body = app.request("POST", "/api/password/reset-local", source=peer,
                                            body=b'{"key":"ABCD-1234"}')
        out["reset"] = {
            "status": status,
            "seconds": time.monotonic() - t0,
            "content_type": headers["Content-Type"],
            "body": body.decode(),
            "logged": any("password reset" in m for m in app.log_messages()),
            "forwarded": any(t.startswith("/api/password") for _, t in app.backend_requests()),
        }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
