"""The uninstaller, driven as a user would: from a terminal, answering its
question; and the command-line test that chooses it."""
import os
import shutil
import socket
import subprocess
import time
import unittest

import harness
from windowkit import run_in_terminal

QUESTION = "Uninstall QEL Invoice?"
QUESTION_TEXT = ("Uninstall QEL Invoice?\n\nYour data (companies, invoices, clients) stays in your user folder and "
                 "can be restored by reinstalling.")
DONE = "QEL Invoice was uninstalled."
USER_FILES = ["jurnal.txt", "facturare.db", "retea.json", os.path.join("fereastra", "Local State")]


class UninstallTest(harness.LauncherTestCase):
    def setUp(self):
        self.w = w = self.sandbox()
        self.env = w.env()
        self.cwd = w.root
        self.shortcuts = [
            os.path.join(w.home, "Desktop", "QEL Invoice.desktop"),
            os.path.join(self.env["XDG_DATA_HOME"], "applications", "QEL Invoice.desktop"),
        ]
        for path in USER_FILES:
            full = os.path.join(w.user, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("keep")
        with open(os.path.join(w.home, "home-sentinel"), "w") as f:
            f.write("keep")
        # Something listening on the configured port, to see whether the
        # uninstall run probes it.
        self.probe = socket.socket()
        self.probe.bind(("127.0.0.1", int(self.env["QEL_PORT"])))
        self.probe.listen(8)
        self.probe.setblocking(False)
        self.addCleanup(self.probe.close)
        self.install, self.exe = self.make_installation("inst $HOME `touch pwned` 'q' \"d\" ; x")

    def make_installation(self, name):
        """A copy of the launcher in a folder whose name would break any
        shell line it were spliced into."""
        install = os.path.join(self.w.root, name)
        os.makedirs(os.path.join(install, "app"))
        exe = os.path.join(install, "qel-invoice")
        shutil.copy2(harness.LAUNCHER, exe)
        with open(os.path.join(install, "app", "run.py"), "w") as f:
            f.write("# the application\n")
        return install, exe

    def make_shortcuts(self):
        for path in self.shortcuts:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("[Desktop Entry]\n")

    def assert_user_data_kept(self):
        for path in USER_FILES:
            self.assertTrue(os.path.exists(os.path.join(self.w.user, path)), path)
        self.assertTrue(os.path.exists(os.path.join(self.w.home, "home-sentinel")))
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "pwned")))
        self.assertFalse(os.path.exists("/pwned"))

    def assert_nothing_probed(self):
        with self.assertRaises(BlockingIOError):
            self.probe.accept()

    def test_no_touches_nothing(self):
        self.make_shortcuts()
        for answer in (b"n", b"", b"no thanks"):
            with self.subTest(answer=answer):
                status, out, _ = run_in_terminal([self.exe, "--uninstall"], self.env, self.cwd, answer)
                self.assertEqual(status, 0, out)
                self.assertIn(QUESTION, out)
                self.assertNotIn(DONE, out)
        time.sleep(2.5)
        for path in self.shortcuts + [self.exe]:
            self.assertTrue(os.path.exists(path), path)
        self.assert_user_data_kept()
        self.assert_nothing_probed()

    def test_yes_removes_shortcuts_then_the_folder_after_exit(self):
        for shortcuts_present in (True, False):
            with self.subTest(shortcuts_present=shortcuts_present):
                if shortcuts_present:
                    self.make_shortcuts()
                else:
                    self.install, self.exe = self.make_installation("second ' $(touch pwned)")
                status, out, ended = run_in_terminal([self.exe, "--uninstall"], self.env, self.cwd, b"yes")
                self.assertEqual(status, 0, out)
                self.assertIn(QUESTION, out)
                self.assertIn(DONE, out)
                for path in self.shortcuts:
                    self.assertFalse(os.path.exists(path), path)
                # The folder outlives the launcher by about two seconds.
                self.assertTrue(os.path.exists(self.exe))
                self.assertTrue(harness.wait_until(lambda: not os.path.exists(self.install), 10))
                self.assertGreater(time.monotonic() - ended, 1.0)
                self.assert_user_data_kept()
                self.assert_nothing_probed()

    def test_a_folder_that_is_no_installation_is_left_whole(self):
        """Yes still removes the shortcuts and says so; the folder goes only
        when it holds the installation's layout and none of the user's data."""
        def no_layout():
            # The launcher on its own in a folder of other things, as in a
            # downloads folder or ~/bin.
            folder = os.path.join(self.w.root, "Downloads")
            os.makedirs(folder)
            exe = os.path.join(folder, "qel-invoice")
            shutil.copy2(harness.LAUNCHER, exe)
            with open(os.path.join(folder, "holiday.jpg"), "w") as f:
                f.write("keep")
            return folder, exe, self.env

        def user_folder_inside(name, linked=False):
            def make():
                install, exe = self.make_installation(name)
                user = os.path.join(install, "data")
                os.makedirs(user)
                with open(os.path.join(user, "facturare.db"), "w") as f:
                    f.write("keep")
                env = dict(self.env, QEL_USERDIR=user)
                if linked:
                    # Reached through a link from outside, and relative to
                    # where the launcher starts.
                    os.symlink(user, os.path.join(self.cwd, "my data"))
                    env["QEL_USERDIR"] = "my data"
                return install, exe, env
            return make

        cases = {
            "no installation layout": no_layout,
            "user folder inside": user_folder_inside("inst with data"),
            "user folder is the installation": lambda: (lambda i, e: (i, e, dict(self.env, QEL_USERDIR=i)))(
                *self.make_installation("inst as data")),
            "user folder linked into it": user_folder_inside("inst linked", linked=True),
        }
        for name, make in cases.items():
            with self.subTest(name):
                folder, exe, env = make()
                before = sorted(os.listdir(folder))
                self.make_shortcuts()
                status, out, _ = run_in_terminal([exe, "--uninstall"], env, self.cwd, b"y")
                self.assertEqual(status, 0, out)
                self.assertIn(DONE, out)
                for path in self.shortcuts:
                    self.assertFalse(os.path.exists(path), path)
                time.sleep(3)   # longer than the removal's delay
                self.assertEqual(sorted(os.listdir(folder)), before)
                self.assert_user_data_kept()

    def test_desktop_dialogs_ask_and_tell_where_there_is_no_terminal(self):
        """Started from a desktop entry: with a display and zenity or kdialog
        on PATH the question and the closing message are dialogs."""
        zenity = [["--question", "--title=QEL Invoice", "--no-markup", "--text=" + QUESTION_TEXT],
                  ["--info", "--title=QEL Invoice", "--no-markup", "--text=" + DONE]]
        kdialog = [["--title", "QEL Invoice", "--yesno", QUESTION_TEXT],
                   ["--title", "QEL Invoice", "--msgbox", DONE]]
        cases = [
            # name, program, answers, removed, expected calls
            ("zenity yes", "zenity", [0, 0], True, zenity),
            ("zenity no", "zenity", [1], False, zenity[:1]),
            ("kdialog yes", "kdialog", [0, 0], True, kdialog),
            ("kdialog no", "kdialog", [1], False, kdialog[:1]),
            # A dialog that fails leaves the question to the terminal, and
            # without one nobody said yes.
            ("zenity failed", "zenity", ["kill"], False, zenity[:1]),
        ]
        for name, program, answers, removed, expected in cases:
            with self.subTest(name):
                install, exe = self.make_installation("inst " + name)
                box = self.sandbox()
                calls = box.fake_dialog(program, answers=answers)
                env = dict(self.env, DISPLAY=":7", PATH=os.path.join(box.root, "bin") + os.pathsep + self.env["PATH"])
                self.make_shortcuts()
                proc = subprocess.run([exe, "--uninstall"], env=env, cwd=self.cwd, start_new_session=True,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(calls(), expected)
                for path in self.shortcuts:
                    self.assertEqual(os.path.exists(path), not removed, path)
                if removed:
                    self.assertTrue(harness.wait_until(lambda: not os.path.exists(install), 10))
                else:
                    time.sleep(2.5)
                    self.assertTrue(os.path.exists(exe))
                self.assert_user_data_kept()
        self.assert_nothing_probed()

    def test_without_a_terminal_nothing_is_touched(self):
        self.make_shortcuts()
        proc = subprocess.run([self.exe, "--uninstall"], env=self.env, cwd=self.cwd, start_new_session=True,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        time.sleep(2.5)
        for path in self.shortcuts + [self.exe]:
            self.assertTrue(os.path.exists(path), path)
        self.assert_user_data_kept()


class CommandLineTest(harness.LauncherTestCase):
    def test_only_the_exact_first_argument_uninstalls(self):
        for args in (["--UNINSTALL"], ["--uninstall=1"], ["x", "--uninstall"], ["--uninstal"], [" --uninstall"]):
            with self.subTest(args=args):
                box = self.sandbox()
                env = box.env()
                run = self.start(box, args=args, env=env)
                self.assertEqual(run.wait_headless_url(), "http://127.0.0.1:%s" % env["QEL_PORT"])


if __name__ == "__main__":
    unittest.main()
