"""A launcher that runs out of file descriptors loses connections, not its
life: it keeps accepting once clients let go."""

import http.client
import os
import socket
import subprocess
import time
import unittest

import harness


def ping(url, timeout=5):
    host, port = url.rsplit("/", 1)[-1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        conn.request("GET", "/__ping")
        return conn.getresponse().read()
    finally:
        conn.close()


class OutOfDescriptors(harness.LauncherTestCase):
    def test_keeps_serving_after_descriptors_run_out(self):
        box = self.sandbox()
        run = self.start(box)
        url = run.wait_headless_url()
        self.assertEqual(ping(url), b"qel-invoice")
        port = int(url.rsplit(":", 1)[1])
        held = len(os.listdir("/proc/%d/fd" % run.pid))
        # Each connection costs a few descriptors, so which call runs out
        # first depends on how many are left: try every small remainder.
        for spare in range(1, 9):
            limit = subprocess.run(["prlimit", "--pid", str(run.pid), "--nofile=%d:" % (held + spare)],
                                   capture_output=True, text=True)
            self.assertEqual(limit.returncode, 0, "%s; launcher: %s" % (limit.stderr, run.stderr()[-2000:]))
            clients = []
            try:
                for _ in range(12):
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    s.sendall(b"GET /__ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    clients.append(s)
                time.sleep(0.3)
                self.assertIsNone(run.proc.poll(), "the launcher died when descriptors ran out (%d spare): %s" % (spare, run.stderr()[-2000:]))
            finally:
                for s in clients:
                    s.close()
            # Once the clients are gone the descriptors come back, and so
            # does service, without a restart.
            self.assertTrue(harness.wait_until(lambda: self._pings(url), timeout=15),
                            "the launcher stopped accepting after descriptors ran out (%d spare)" % spare)
        self.assertIsNone(run.proc.poll())

    @staticmethod
    def _pings(url):
        try:
            return ping(url, timeout=2) == b"qel-invoice"
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
