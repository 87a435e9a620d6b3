"""Start-ups that fail: what is logged, what the user is told, what is left
behind. On POSIX the error box is the caption and text on stderr."""

import os
import time
import unittest

import harness

EARLIER = "output of an earlier run\n"


class StartFailures(harness.LauncherTestCase):

    def failed_start(self, box, **env):
        with open(box.user_file("server.log"), "w") as f:
            f.write(EARLIER)
        run = self.start(box, cwd=box.root, **env)
        self.assertEqual(run.wait_exit(15), 0)
        self.assertEqual(run.read_stdout(), "", "a failed start has no headless line")
        return run

    def test_missing_application_files(self):
        layouts = {
            "no interpreter": dict(python=False),
            "no run.py": dict(backend=None),
        }
        for name, layout in layouts.items():
            with self.subTest(name):
                box = self.sandbox(**layout)
                run = self.failed_start(box)
                self.assertEqual(box.journal_messages(), ["eroare pornire: " + harness.NO_PYTHON])
                self.assertEqual(run.stderr(), "QEL Invoice: %s\n" % harness.NO_PYTHON)
                self.assertEqual(box.read_user_file("server.log"), EARLIER)
                self.assertFalse(box.backend_started())

    def test_error_box_is_a_desktop_dialog_where_one_can_be_shown(self):
        """Started from a desktop entry there is no terminal to read stderr:
        with a display and zenity or kdialog on PATH the box is a dialog,
        its text one argument, never through a shell."""
        box = self.sandbox(python=False)
        zenity = box.fake_dialog("zenity")
        zenity_args = ["--error", "--title=QEL Invoice", "--no-markup", "--text=" + harness.NO_PYTHON]
        for display in ({"DISPLAY": ":7"}, {"WAYLAND_DISPLAY": "wayland-1"}):
            with self.subTest(display):
                before = len(zenity())
                run = self.failed_start(box, **display)
                self.assertEqual(zenity()[before:], [zenity_args])
                self.assertEqual(run.stderr(), "")

        # kdialog when there is no zenity; its own way of taking arguments.
        box = self.sandbox(python=False)
        kdialog = box.fake_dialog("kdialog")
        run = self.failed_start(box, DISPLAY=":7")
        self.assertEqual(kdialog(), [["--title", "QEL Invoice", "--error", harness.NO_PYTHON]])
        self.assertEqual(run.stderr(), "")

        # The terminal stays the fallback: no display, a dialog program that
        # could not show anything, or one found only on a relative PATH entry.
        cases = [
            ("no display", {}, [0], "bin"),
            ("dialog failed", {"DISPLAY": ":7"}, ["kill"], "bin"),
            # zenity also ends with 1 when it cannot open the display.
            ("dialog closed or not shown", {"DISPLAY": ":7"}, [1], "bin"),
            ("relative PATH entry", {"DISPLAY": ":7", "PATH": "tools:/usr/bin:/bin"}, [0], "tools"),
        ]
        for name, env, answers, folder in cases:
            with self.subTest(name):
                box = self.sandbox(python=False)
                calls = box.fake_dialog("zenity", answers=answers, folder=folder)
                run = self.failed_start(box, **env)
                self.assertEqual(run.stderr(), "QEL Invoice: %s\n" % harness.NO_PYTHON)
                self.assertEqual(len(calls()), 0 if name in ("no display", "relative PATH entry") else 1)

    def test_interpreter_that_cannot_be_run(self):
        box = self.sandbox(python=False)
        os.makedirs(os.path.dirname(box.python))
        with open(box.python, "w") as f:
            f.write("not a program\n")
        os.chmod(box.python, 0o644)
        run = self.failed_start(box)
        error = "fork/exec %s: Permission denied" % box.python
        self.assertEqual(box.journal_messages(), ["eroare pornire: " + error])
        self.assertEqual(run.stderr(), "QEL Invoice: %s\n" % error)
        # The output file is emptied before the attempt.
        self.assertEqual(box.read_user_file("server.log"), "")

    def test_backend_that_never_answers_as_itself(self):
        # The readiness wait is 40 seconds; this test takes that long.
        box = self.sandbox()
        run = self.start(box, SERVER_HEADER="qelinvoice/1.0")
        started = time.monotonic()
        backend = box.backend_facts()["pid"]
        self.assertEqual(run.wait_exit(70), 0)
        waited = time.monotonic() - started
        self.assertGreater(waited, 39)
        self.assertEqual(run.read_stdout(), "")
        backend_port = int(box.backend_facts()["argv"][-1])
        self.assertEqual(box.journal_messages(), [
            "server pornit pe portul %d (linux/amd64)" % backend_port,
            "server oprit",
        ])
        self.assertEqual(run.stderr(), "QEL Invoice: %s\n" % (harness.NO_START % box.user_file("server.log")))
        self.assertTrue(harness.wait_until(lambda: not harness.pid_alive(backend), 5), "the backend was not stopped")
        # It kept asking, about every 150 ms, always with the launch token.
        probes = box.probes()
        self.assertGreater(len(probes), 40)
        token = box.backend_facts()["env"]["QEL_LAUNCH_TOKEN"]
        self.assertTrue(all(p["path"] == "/api/state" and p["headers"].get("X-QEL-Launch") == token
                            for p in probes))


if __name__ == "__main__":
    unittest.main()
