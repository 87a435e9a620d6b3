"""The window in a real browser: the system's Chromium on a virtual X
display, started by the launcher in app mode with its own profile."""
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
from windowkit import WindowBox, kill_processes_under

CHROMIUM = "/usr/bin/chromium"

# Running as root needs --no-sandbox; the rest keeps the browser from
# reaching out to the network or doing work the test does not need.
WRAPPER = """#!/bin/sh
exec %s --no-sandbox --disable-gpu --disable-background-networking \\
  --disable-component-update --disable-sync "$@"
""" % CHROMIUM


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


@unittest.skipUnless(os.path.exists(CHROMIUM) and shutil.which("xvfb-run"), "needs chromium and xvfb-run")
class ChromiumWindowTest(harness.LauncherTestCase):
    def test_window_shows_the_app_and_closing_it_ends_the_launcher(self):
        w = WindowBox(self)
        wrapper = os.path.join(w.bin, "chromium")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        env = dict(w.env, PATH=w.bin + ":/usr/bin:/bin")
        proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", harness.LAUNCHER],
                                env=env, cwd=w.box.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.end_session, proc, w)

        self.assertTrue(w.wait_for_log("window opened with "), w.log())
        self.assertIn("window opened with " + wrapper, w.log())
        # The backend saw the page the window asked the launcher for.
        self.assertTrue(harness.wait_until(lambda: any(p["path"] == "/" for p in w.box.probes()), 60),
                        w.box.probes())

        lock = os.path.join(w.profile, "SingletonLock")
        self.assertTrue(os.path.islink(lock))
        browser = int(os.readlink(lock).rsplit("-", 1)[1])
        with open("/proc/%d/cmdline" % browser, "rb") as f:
            argv = f.read().split(b"\0")
        self.assertIn(("--app=" + w.url).encode(), argv)
        self.assertIn(("--user-data-dir=" + w.profile).encode(), argv)
        # The launcher started the browser itself (the wrappers exec it).
        launcher = w.box.backend_facts()["ppid"]
        self.assertEqual(parent_of(browser), launcher)

        os.kill(browser, signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(w.log()[-2:], ["window closed", "server oprit"])
        backend = w.box.backend_facts()["pid"]
        self.assertTrue(harness.wait_until(lambda: not harness.pid_alive(backend), 5))

    def test_window_handed_to_a_running_browser_stays_open_until_that_browser_ends(self):
        w = WindowBox(self)
        wrapper = os.path.join(w.bin, "chromium")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        env = dict(w.env, PATH=w.bin + ":/usr/bin:/bin", DISPLAY=self.virtual_display())
        # A browser already running on the launcher's profile, as one left
        # from an earlier window would be.
        holder = subprocess.Popen([wrapper, "--user-data-dir=" + w.profile, "--no-first-run", "about:blank"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (holder.poll() is None and os.killpg(holder.pid, signal.SIGKILL), holder.wait()))
        lock = os.path.join(w.profile, "SingletonLock")
        self.assertTrue(harness.wait_until(lambda: os.path.islink(lock), 30))

        run = self.start(w.box, env=env)
        self.assertTrue(w.wait_for_log("window opened with "))
        # The launcher's own browser hands the window over and ends; the
        # window shows in the running one.
        self.assertTrue(harness.wait_until(lambda: any(p["path"] == "/" for p in w.box.probes()), 60))
        backend = w.box.backend_facts()["pid"]
        self.assertTrue(harness.wait_until(lambda: harness.children_of(run.pid) == [backend], 15))
        time.sleep(6)
        self.assertIsNone(run.proc.poll(), "the launcher ended while the window was open")
        self.assertNotIn("window closed", w.log())

        holder.terminate()
        holder.wait(30)
        closed = time.monotonic()
        self.assertEqual(run.wait_exit(20), 0)
        self.assertLess(time.monotonic() - closed, 8)
        self.assertEqual(w.log()[-2:], ["window closed", "server oprit"])

    def virtual_display(self):
        """An X display of its own for the test; Xvfb picks a free number."""
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.assertTrue(number, "Xvfb did not start")
        return ":" + number

    def end_session(self, proc, w):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        # Browser helpers may outlive their parent; they carry the profile
        # path on their command line.
        kill_processes_under(w.box.root)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
