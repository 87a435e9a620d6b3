"""The app window: which browser is started and how, when the window counts
as closed, and what happens when no browser is installed."""
import os
import signal
import time
import unittest

from windowkit import World, dead_pid, lock_profile, process_gone, sleeper, wait_until

EXPECTED_SWITCHES = [
    "--no-first-run",
    "--no-default-browser-check",
    "--window-size=1440,920",
    "--disable-features=Translate,CalculateNativeWinOcclusion",
    "--lang=en",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
]


class WindowTest(unittest.TestCase):
    def run_to_end(self, world, timeout=60):
        proc = world.start()
        try:
            out, err = proc.communicate(timeout=timeout)
        except Exception:
            proc.kill()
            proc.communicate()
            raise
        return proc, err

    def assert_closed_cleanly(self, world, proc, err):
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(world.log_lines()[-2:], ["window closed", "server oprit"])
        self.assertTrue(wait_until(lambda: process_gone(world.backend_pid()), 5), "backend still runs")

    def test_first_startable_browser_gets_exactly_the_app_switches(self):
        w = World(self)
        # Candidate order on PATH: microsoft-edge, google-chrome,
        # brave-browser, chromium. Edge cannot be started, so Chrome wins
        # over Chromium.
        w.broken_program("microsoft-edge")
        chrome = w.fake_program("google-chrome", seconds=0.5)
        w.fake_program("chromium", seconds=0.5)
        proc, err = self.run_to_end(w)
        self.assert_closed_cleanly(w, proc, err)

        rec = w.record("google-chrome")
        self.assertIsNotNone(rec, "google-chrome was not started")
        self.assertIsNone(w.record("chromium"))
        url = "http://127.0.0.1:%d/" % w.port
        self.assertEqual(rec["argv"][1:], ["--app=" + url, "--user-data-dir=" + w.profile] + EXPECTED_SWITCHES)
        self.assertEqual(rec["cwd"], w.cwd)
        self.assertEqual(rec["marker"], "inherited")
        self.assertEqual(rec["fds"], ["/dev/null"] * 3)
        self.assertTrue(os.path.isdir(w.profile))

        lines = w.log_lines()
        self.assertIn("window opened with " + chrome, lines)
        self.assertEqual([l for l in lines if l.startswith("window opened")], ["window opened with " + chrome])
        self.assertNotIn("Edge/Chrome not found: opening the default browser", lines)

    def test_quick_exit_waits_for_the_browser_that_holds_the_profile(self):
        w = World(self)
        w.fake_program("chromium", seconds=1)
        holder = sleeper(self)
        lock = lock_profile(w, holder.pid)
        proc = w.start()
        self.assertTrue(w.wait_for_log("window opened with "))
        # The started browser has ended after a second, but another browser
        # process still holds the profile: the window stays open.
        time.sleep(4)
        self.assertIsNone(proc.poll())
        self.assertNotIn("window closed", w.log_lines())
        self.assertTrue(os.path.islink(lock), "a live lock was touched")
        holder.kill()
        holder.wait()
        released = time.monotonic()
        proc.communicate(timeout=15)
        self.assertLess(time.monotonic() - released, 7)
        self.assertEqual(w.log_lines()[-2:], ["window closed", "server oprit"])
        self.assertFalse(os.path.lexists(lock), "the stale lock was left behind")

    def test_quick_exit_with_a_stale_lock_closes_at_once(self):
        w = World(self)
        w.fake_program("chromium", seconds=1)
        lock = lock_profile(w, dead_pid())
        proc = w.start()
        self.assertTrue(w.wait_for_log("window opened with "))
        opened = time.monotonic()
        proc.communicate(timeout=15)
        self.assertLess(time.monotonic() - opened, 3.5)
        self.assertEqual(w.log_lines()[-2:], ["window closed", "server oprit"])
        self.assertFalse(os.path.lexists(lock))

    def test_long_lived_window_closes_without_looking_at_the_profile(self):
        w = World(self)
        w.fake_program("chromium", seconds=6)
        lock = lock_profile(w, dead_pid())
        proc, err = self.run_to_end(w)
        self.assert_closed_cleanly(w, proc, err)
        # Stale as it is, the lock was never looked at.
        self.assertTrue(os.path.islink(lock))

    def test_no_browser_hands_the_address_to_the_default_browser_and_keeps_serving(self):
        w = World(self)
        w.fake_program("xdg-open", seconds=0)
        proc = w.start()
        self.assertTrue(w.wait_for_log("Edge/Chrome not found: opening the default browser"))
        self.assertTrue(wait_until(lambda: w.record("xdg-open") is not None, 10))
        rec = w.record("xdg-open")
        self.assertEqual(rec["argv"][1:], ["http://127.0.0.1:%d/" % w.port])
        self.assertEqual(rec["fds"], ["/dev/null"] * 3)
        self.assertTrue(rec["own_session"])
        time.sleep(2)
        self.assertIsNone(proc.poll(), "the launcher ended without a window to follow")
        self.assertFalse(process_gone(w.backend_pid()))
        self.assertNotIn("window closed", w.log_lines())

    def test_no_browser_and_no_default_browser_still_serves(self):
        w = World(self)
        proc = w.start()
        self.assertTrue(w.wait_for_log("Edge/Chrome not found: opening the default browser"))
        time.sleep(1)
        self.assertIsNone(proc.poll())
        self.assertFalse(process_gone(w.backend_pid()))

    def test_second_start_opens_a_window_on_the_running_launcher_and_ends(self):
        w = World(self)
        w.fake_program("chromium", seconds=120)
        first = w.start()
        self.assertTrue(w.wait_for_log("window opened with "))
        backend = w.backend_pid()
        before = w.log_lines()

        started = time.monotonic()
        second = w.start()
        out, err = second.communicate(timeout=30)
        self.assertEqual(second.returncode, 0, err)
        self.assertLess(time.monotonic() - started, 5)
        windows = w.records("chromium")
        self.assertEqual(len(windows), 2)
        self.assertEqual(windows[1]["argv"][1], "--app=http://127.0.0.1:%d/" % w.port)
        self.assertEqual(windows[1]["ppid"], second.pid)
        # The second start only opened a window: no listener, no backend.
        added = w.log_lines()[len(before):]
        self.assertEqual(added, ["window opened with " + os.path.join(w.bin, "chromium")])
        self.assertEqual(w.backend_pid(), backend)
        self.assertIsNone(first.poll())

        # Its window was not followed; closing the first one ends the first
        # launcher.
        os.kill(windows[0]["pid"], signal.SIGTERM)
        first.communicate(timeout=15)
        self.assertEqual(w.log_lines()[-2:], ["window closed", "server oprit"])
        os.kill(windows[1]["pid"], signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
