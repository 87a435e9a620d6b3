"""The window in a real browser: the system's Chromium on a virtual X
display, started by the launcher in app mode with its own profile."""
import os
import shutil
import signal
import subprocess
import unittest

from windowkit import World, kill_processes_under, process_gone, wait_until

CHROMIUM = "/usr/bin/chromium"

# Running as root needs --no-sandbox; the rest keeps the browser from
# reaching out to the network or doing work the test does not need.
WRAPPER = """#!/bin/sh
exec %s --no-sandbox --disable-gpu --disable-background-networking \\
  --disable-component-update --disable-sync "$@"
""" % CHROMIUM


def stat_field(pid, index):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[index]


@unittest.skipUnless(os.path.exists(CHROMIUM) and shutil.which("xvfb-run"), "needs chromium and xvfb-run")
class ChromiumWindowTest(unittest.TestCase):
    def test_window_shows_the_app_and_closing_it_ends_the_launcher(self):
        w = World(self)
        wrapper = os.path.join(w.bin, "chromium")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        w.env["PATH"] = w.bin + ":/usr/bin:/bin"
        proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", os.environ["QEL_LAUNCHER"]],
                                env=w.env, cwd=w.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.end_session, proc, w)

        self.assertTrue(w.wait_for_log("window opened with "), w.log_lines())
        self.assertIn("window opened with " + wrapper, w.log_lines())
        # The backend saw the page the window asked the launcher for.
        self.assertTrue(wait_until(lambda: "/" in w.backend_requests(), 60), w.backend_requests())

        lock = os.path.join(w.profile, "SingletonLock")
        self.assertTrue(os.path.islink(lock))
        browser = int(os.readlink(lock).rsplit("-", 1)[1])
        with open("/proc/%d/cmdline" % browser, "rb") as f:
            argv = f.read().split(b"\0")
        self.assertIn(("--app=http://127.0.0.1:%d/" % w.port).encode(), argv)
        self.assertIn(("--user-data-dir=" + w.profile).encode(), argv)
        # The launcher started the browser itself (the wrappers exec it).
        self.assertEqual(int(stat_field(browser, 1)), w.launcher_pid())

        os.kill(browser, signal.SIGTERM)
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(w.log_lines()[-2:], ["window closed", "server oprit"])
        self.assertTrue(wait_until(lambda: process_gone(w.backend_pid()), 5))

    def end_session(self, proc, world):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        # Browser helpers may outlive their parent; they carry the profile
        # path on their command line.
        kill_processes_under(world.root)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
