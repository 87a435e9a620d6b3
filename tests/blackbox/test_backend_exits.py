"""A backend that ends by itself: during start it is reported at once, on
the same path as the readiness time-out; a port another program took first
makes the launcher start it again on another one; while serving, its end
is logged once."""

import os
import signal
import textwrap
import time
import unittest
import urllib.request

import harness

# The first start (or, with QEL_TEST_SQUAT_ALWAYS, every start) finds its
# port taken by another program a moment before it binds it, as on a busy
# machine, and fails there as a real server would; a later start serves.
# The squatter writes its pid and port to app/squatters.
SQUATTING_BACKEND = textwrap.dedent('''
    import os, subprocess, sys
    here = os.path.dirname(os.path.abspath(__file__))
    marker = os.path.join(here, "first-start")
    if os.environ.get("QEL_TEST_SQUAT_ALWAYS") or not os.path.exists(marker):
        open(marker, "w").close()
        port = sys.argv[sys.argv.index("--port") + 1]
        squat = ("import os, socket, sys, time\\n"
                 "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\\n"
                 "open(sys.argv[2], 'a').write('%d %s\\\\n' % (os.getpid(), sys.argv[1]))\\n"
                 "print('bound', flush=True); time.sleep(300)\\n")
        squatter = subprocess.Popen([sys.executable, "-c", squat, port, os.path.join(here, "squatters")],
                                    stdout=subprocess.PIPE)
        squatter.stdout.readline()
''') + harness.RECORDING_BACKEND


def ping(url):
    with urllib.request.urlopen(url + "/__ping", timeout=10) as r:
        return r.read().decode()


def ephemeral_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = f.read().split()
    return int(low), int(high)


class BackendExits(harness.LauncherTestCase):

    def assertFailedStart(self, box, run, ended):
        """The time-out's own failure path, with the exit line before it."""
        self.assertEqual(run.wait_exit(15), 0)
        self.assertEqual(run.read_stdout(), "", "a failed start has no headless line")
        self.assertEqual(run.stderr(), "QEL Invoice: %s\n" % (harness.NO_START % box.user_file("server.log")))
        lines = box.journal_messages()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^server pornit pe portul \d+ \(linux/amd64\)$")
        self.assertEqual(lines[1:], ["server exited during start: " + ended, "server oprit"])

    def test_backend_that_exits_during_start_is_reported_at_once(self):
        cases = [
            # (name, run.py, what it ends with, when it ends)
            ("at once", "import sys\nprint('cannot import app', flush=True)\nsys.exit(3)\n", "exit status 3", 0),
            ("after 3 s", "import os, signal, time\ntime.sleep(3)\nos.kill(os.getpid(), signal.SIGTERM)\n",
             "signal 15", 3),
        ]
        for name, backend, ended, after in cases:
            with self.subTest(name):
                box = self.sandbox(backend=backend)
                started = time.monotonic()
                run = self.start(box)
                self.assertFailedStart(box, run, ended)
                waited = time.monotonic() - started
                self.assertGreaterEqual(waited, after)
                self.assertLess(waited, after + 2, "the box came only after the backend had long ended")
                if after == 0:
                    self.assertEqual(box.read_user_file("server.log"), "cannot import app\n")

    def test_port_taken_before_the_backend_binds_it(self):
        low, high = ephemeral_range()
        box = self.sandbox(backend=SQUATTING_BACKEND)
        run = self.start(box)
        url = run.wait_headless_url(30)
        lines = box.journal_messages()
        first, second = (int(m.split()[4]) for m in lines if m.startswith("server pornit pe portul "))
        self.assertNotEqual(first, second)
        self.assertEqual(lines, [
            "server pornit pe portul %d (linux/amd64)" % first,
            "server exited during start: exit status 1",
            "server port %d taken, choosing another" % first,
            "server pornit pe portul %d (linux/amd64)" % second,
            "app started on " + url,
        ])
        # The first port is still held by the program that took it.
        with open(os.path.join(box.app, "squatters")) as f:
            self.assertEqual(int(f.read().split()[1]), first)
        self.assertFalse(harness.port_is_free(first))
        self.assertEqual(int(box.backend_facts()["argv"][-1]), second)
        self.assertEqual(ping(url), "qel-invoice")
        # Both ports were chosen outside the range outgoing connections use.
        for port in (first, second):
            self.assertFalse(low <= port <= high, port)
            self.assertGreaterEqual(port, 1024)

    def test_port_taken_at_every_start_gives_up_after_two_more(self):
        box = self.sandbox(backend=SQUATTING_BACKEND)
        run = self.start(box, QEL_TEST_SQUAT_ALWAYS="1")
        self.assertEqual(run.wait_exit(30), 0)
        self.assertEqual(run.stderr(), "QEL Invoice: %s\n" % (harness.NO_START % box.user_file("server.log")))
        lines = box.journal_messages()
        ports = [int(m.split()[4]) for m in lines if m.startswith("server pornit pe portul ")]
        self.assertEqual(len(set(ports)), 3, lines)
        expected = []
        for i, port in enumerate(ports):
            expected += ["server pornit pe portul %d (linux/amd64)" % port, "server exited during start: exit status 1"]
            if i < 2:
                expected.append("server port %d taken, choosing another" % port)
        self.assertEqual(lines, expected + ["server oprit"])

    def test_backend_that_ends_while_serving_is_logged_once(self):
        box = self.sandbox()
        run = self.start(box)
        url = run.wait_headless_url()
        backend = box.backend_facts()["pid"]
        os.kill(backend, signal.SIGKILL)
        self.assertTrue(harness.wait_until(lambda: "server exited: signal 9" in box.journal_messages(), 10),
                        box.journal_messages())
        # Reaped by the launcher, which goes on serving its own routes.
        self.assertTrue(harness.wait_until(lambda: not harness.pid_alive(backend) and
                                           backend not in run.backend_pids(), 5))
        self.assertEqual(ping(url), "qel-invoice")
        time.sleep(0.5)
        self.assertEqual(box.journal_messages()[-2:], ["app started on " + url, "server exited: signal 9"])


if __name__ == "__main__":
    unittest.main()
