"""How the launcher starts its backend and announces itself: command line,
working folder, environment, output file, log lines and the headless line."""

import os
import re
import subprocess
import time
import unittest

import harness


class BackendLaunch(harness.LauncherTestCase):

    def test_command_line_folder_and_environment(self):
        box = self.sandbox()
        # Inherited values the launcher must override, one it must pass on,
        # and a lower-case twin that is a different variable on POSIX.
        run = self.start(box, QEL_DB="/inherited/wrong.db", PYTHONUTF8="0", QEL_COOKIE_PORT="1",
                         QEL_LAUNCH_TOKEN="inherited", qel_db="lower", QEL_TEST_MARK="passed-on")
        url = run.wait_headless_url()
        public_port = int(url.rsplit(":", 1)[1])
        facts = box.backend_facts()

        backend_port = int(facts["argv"][-1])
        self.assertEqual(facts["orig_argv"][1:], [
            "-B", "-E", "-s", box.run_py, "--host", "127.0.0.1", "--port", str(backend_port)])
        self.assertEqual(facts["orig_argv"][0], box.python)
        self.assertEqual(facts["flags"], {"B": 1, "E": 1, "s": 1})
        self.assertNotEqual(backend_port, public_port)
        self.assertEqual(os.path.realpath(facts["cwd"]), os.path.realpath(box.app))
        self.assertEqual(facts["stdin"], "/dev/null")
        self.assertEqual(facts["ppid"], run.pid)

        env = facts["env"]
        token = env["QEL_LAUNCH_TOKEN"]
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        self.assertEqual({k: env[k] for k in (
            "QEL_DB", "QEL_PARENT_PID", "QEL_COOKIE_PORT", "QEL_BASE_URL",
            "PYTHONDONTWRITEBYTECODE", "PYTHONUTF8", "PYTHONIOENCODING")}, {
            "QEL_DB": box.user_file("facturare.db"),
            "QEL_PARENT_PID": str(run.pid),
            "QEL_COOKIE_PORT": str(public_port),
            "QEL_BASE_URL": "http://localhost:%d" % public_port,
            "PYTHONDONTWRITEBYTECODE": "1",
            "PYTHONUTF8": "1",
            "PYTHONIOENCODING": "utf-8",
        })
        self.assertEqual(env["QEL_TEST_MARK"], "passed-on")
        self.assertEqual(env["qel_db"], "lower")
        self.assertFalse(os.path.exists(box.user_file("facturare.db")), "the launcher must not open the database")

        # The readiness probe asked /api/state with this run's token.
        probes = box.probes()
        self.assertTrue(probes)
        self.assertEqual(probes[0]["path"], "/api/state")
        launch = [v for k, v in probes[0]["headers"].items() if k.lower() == "x-qel-launch"]
        self.assertEqual(launch, [token])

    def test_each_run_has_its_own_launch_token(self):
        tokens = []
        for _ in range(2):
            box = self.sandbox()
            run = self.start(box)
            run.wait_headless_url()
            tokens.append(box.backend_facts()["env"]["QEL_LAUNCH_TOKEN"])
            run.kill()
        self.assertNotEqual(tokens[0], tokens[1])

    def test_log_lines_headless_line_and_server_log(self):
        box = self.sandbox()
        with open(box.user_file("server.log"), "w") as f:
            f.write("output of an earlier run\n")
        run = self.start(box)
        line = run.wait_headless_line()
        # The start line is logged before the headless line is written.
        messages = box.journal_messages()
        backend_port = int(box.backend_facts()["argv"][-1])
        self.assertRegex(line, r"^QEL Invoice is running at http://127\.0\.0\.1:\d+\n$")
        public_url = line[len(harness.HEADLESS_PREFIX):-1]
        self.assertEqual(messages, [
            "server pornit pe portul %d (linux/amd64)" % backend_port,
            "app started on " + public_url,
        ])
        # Exactly one line, and the launcher keeps serving.
        time.sleep(0.5)
        self.assertEqual(run.read_stdout(), line)
        self.assertIsNone(run.proc.poll())

        server_log = harness.wait_until(
            lambda: (lambda t: t if "stderr" in t else None)(box.read_user_file("server.log", "")), 5)
        self.assertEqual(server_log, "backend stdout line\nbackend stderr line\n")

    def test_closed_stdout_does_not_stop_the_launcher(self):
        box = self.sandbox()
        r, w = os.pipe()
        os.close(r)   # whoever started it has gone away
        try:
            run = self.start(box, stdout=w)
        finally:
            os.close(w)
        self.assertTrue(harness.wait_until(
            lambda: any(m.startswith("app started on ") for m in box.journal_messages()), 30))
        time.sleep(0.5)
        self.assertIsNone(run.proc.poll(), "the launcher died writing its headless line")
        self.assertTrue(any(harness.pid_alive(p) for p in run.backend_pids()))

    def test_relative_user_and_resources_folders(self):
        # Run from the sandbox root with folders given relative to it; the
        # backend runs in app/, so what it is handed must not be relative.
        box = self.sandbox()
        run = self.start(box, cwd=box.root, QEL_USERDIR="user", QEL_RESOURCES="res")
        run.wait_headless_url()
        facts = box.backend_facts()
        self.assertEqual(facts["orig_argv"][4], box.run_py)
        self.assertEqual(facts["env"]["QEL_DB"], box.user_file("facturare.db"))
        self.assertTrue(box.journal_messages())


if __name__ == "__main__":
    unittest.main()
