"""The app window: which browser is started and how, when the window counts
as closed, what happens when no browser is installed, and the hand-over to
a launcher that already serves."""
import os
import signal
import time
import unittest

import harness
from windowkit import WindowBox, dead_pid, sleeper

EXPECTED_SWITCHES = [
    "--no-first-run",
    "--no-default-browser-check",
    "--window-size=1440,920",
    "--disable-features=Translate,CalculateNativeWinOcclusion",
    "--lang=en",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
]
FALLBACK = "Edge/Chrome not found: opening the default browser"


class WindowTest(harness.LauncherTestCase):
    def launch(self, w):
        return self.start(w.box, env=w.env)

    def assert_closed_cleanly(self, w, run, timeout=60):
        self.assertEqual(run.wait_exit(timeout), 0, run.stderr())
        self.assertEqual(w.log()[-2:], ["window closed", "server oprit"])
        backend = w.box.backend_facts()["pid"]
        self.assertTrue(harness.wait_until(lambda: not harness.pid_alive(backend), 5), "backend still runs")

    def test_first_startable_browser_gets_exactly_the_app_switches(self):
        w = WindowBox(self)
        # Candidate order on PATH: microsoft-edge, google-chrome,
        # brave-browser, chromium. Edge cannot be started, so Chrome wins
        # over Chromium.
        w.broken_program("microsoft-edge")
        chrome = w.fake_program("google-chrome", seconds=0.5)
        w.fake_program("chromium", seconds=0.5)
        run = self.launch(w)
        self.assert_closed_cleanly(w, run)

        rec = w.record("google-chrome")
        self.assertIsNotNone(rec, "google-chrome was not started")
        self.assertIsNone(w.record("chromium"))
        self.assertEqual(rec["argv"][1:], ["--app=" + w.url, "--user-data-dir=" + w.profile] + EXPECTED_SWITCHES)
        self.assertEqual(rec["ppid"], run.pid)
        self.assertEqual(rec["cwd"], w.box.root)
        self.assertEqual(rec["marker"], "inherited")
        self.assertEqual(rec["fds"], ["/dev/null"] * 3)
        self.assertTrue(os.path.isdir(w.profile))

        log = w.log()
        self.assertEqual([l for l in log if l.startswith("window opened")], ["window opened with " + chrome])
        self.assertNotIn(FALLBACK, log)

    def test_quick_exit_waits_for_the_browser_that_holds_the_profile(self):
        w = WindowBox(self)
        w.fake_program("chromium", seconds=1)
        holder = sleeper(self)
        lock = w.lock_profile(holder.pid)
        run = self.launch(w)
        self.assertTrue(w.wait_for_log("window opened with "))
        # The started browser has ended after a second, but another browser
        # process still holds the profile: the window stays open.
        time.sleep(4)
        self.assertIsNone(run.proc.poll())
        self.assertNotIn("window closed", w.log())
        self.assertTrue(os.path.islink(lock), "a live lock was touched")
        holder.kill()
        holder.wait()
        released = time.monotonic()
        self.assertEqual(run.wait_exit(15), 0)
        self.assertLess(time.monotonic() - released, 7)
        self.assertEqual(w.log()[-2:], ["window closed", "server oprit"])
        self.assertFalse(os.path.lexists(lock), "the stale lock was left behind")

    def test_quick_exit_with_a_stale_lock_closes_at_once(self):
        w = WindowBox(self)
        w.fake_program("chromium", seconds=1)
        lock = w.lock_profile(dead_pid())
        run = self.launch(w)
        self.assertTrue(w.wait_for_log("window opened with "))
        opened = time.monotonic()
        self.assertEqual(run.wait_exit(15), 0)
        self.assertLess(time.monotonic() - opened, 3.5)
        self.assertEqual(w.log()[-2:], ["window closed", "server oprit"])
        self.assertFalse(os.path.lexists(lock))

    def test_long_lived_window_closes_without_looking_at_the_profile(self):
        w = WindowBox(self)
        w.fake_program("chromium", seconds=6)
        lock = w.lock_profile(dead_pid())
        run = self.launch(w)
        self.assert_closed_cleanly(w, run)
        # Stale as it is, the lock was never looked at.
        self.assertTrue(os.path.islink(lock))

    def test_no_browser_hands_the_address_to_the_default_browser_and_keeps_serving(self):
        for default_browser in (True, False):
            with self.subTest(default_browser=default_browser):
                w = WindowBox(self)
                if default_browser:
                    w.fake_program("xdg-open", seconds=0)
                run = self.launch(w)
                self.assertTrue(w.wait_for_log(FALLBACK))
                if default_browser:
                    self.assertTrue(harness.wait_until(lambda: w.record("xdg-open") is not None, 10))
                    rec = w.record("xdg-open")
                    self.assertEqual(rec["argv"][1:], [w.url])
                    self.assertEqual(rec["fds"], ["/dev/null"] * 3)
                    self.assertTrue(rec["own_session"])
                time.sleep(2)
                self.assertIsNone(run.proc.poll(), "the launcher ended without a window to follow")
                self.assertTrue(harness.pid_alive(w.box.backend_facts()["pid"]))
                self.assertNotIn("window closed", w.log())

    def test_second_start_opens_a_window_on_the_running_launcher_and_ends(self):
        w = WindowBox(self)
        w.fake_program("chromium", seconds=120)
        first = self.launch(w)
        self.assertTrue(w.wait_for_log("window opened with "))
        before = w.log()

        started = time.monotonic()
        second = self.launch(w)
        self.assertEqual(second.wait_exit(30), 0, second.stderr())
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(harness.wait_until(lambda: len(w.records("chromium")) == 2, 10))
        windows = w.records("chromium")
        self.assertEqual(windows[1]["argv"][1], "--app=" + w.url)
        # The second start only opened a window: no listener, no backend.
        self.assertEqual(w.log()[len(before):], ["window opened with " + os.path.join(w.bin, "chromium")])
        self.assertEqual(w.box.backend_facts()["ppid"], first.pid)
        self.assertIsNone(first.proc.poll())

        # Its window was not followed; closing the first one ends the first
        # launcher.
        os.kill(windows[0]["pid"], signal.SIGTERM)
        self.assertEqual(first.wait_exit(15), 0)
        self.assertEqual(w.log()[-2:], ["window closed", "server oprit"])


if __name__ == "__main__":
    unittest.main()
