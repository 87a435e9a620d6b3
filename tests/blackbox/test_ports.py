"""Which public port the launcher ends up on, and the single-instance
probe that runs before it binds one."""

import http.client
import json
import os
import socket
import time
import unittest

import harness


def ping(port):
    """Status and body of GET /__ping, or the error that stopped it."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/__ping")
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as e:
        return repr(e)
    finally:
        conn.close()


def connectable(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class PublicPort(harness.LauncherTestCase):

    def started_on(self, box, run):
        """The public port, checked to be the one used everywhere."""
        url = run.wait_headless_url()
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
        port = int(url.rsplit(":", 1)[1])
        env = box.backend_facts()["env"]
        self.assertEqual(env["QEL_COOKIE_PORT"], str(port))
        self.assertEqual(env["QEL_BASE_URL"], "http://localhost:%d" % port)
        self.assertIn("app started on http://127.0.0.1:%d" % port, box.journal_messages())
        self.assertTrue(connectable(port), "nothing holds the public port")
        return port

    def test_configured_port_read_by_the_integer_rule(self):
        port = harness.free_port()
        # White space is Unicode's: a no-break or em space before the digits.
        for text in (str(port), "  %d tail" % port, "0x%x" % port, "\u00a0%d" % port, "\u2003 %d" % port):
            with self.subTest(QEL_PORT=text):
                box = self.sandbox()
                run = self.start(box, QEL_PORT=text)
                self.assertEqual(self.started_on(box, run), port)
                run.kill()

    def test_unusable_configured_port_falls_back_to_a_system_chosen_one(self):
        other_program = self.canned_server(harness.http_reply("404 Not Found", b"not a launcher"))
        silent_program = self.canned_server(None)
        cases = {
            "zero": "0",
            "negative": "-1",
            "too large": "70000",
            "held by another program": str(other_program.port),
            "held by a program that never answers": str(silent_program.port),
        }
        for name, text in cases.items():
            with self.subTest(name):
                box = self.sandbox()
                run = self.start(box, QEL_PORT=text)
                port = self.started_on(box, run)
                self.assertNotIn(port, (0, other_program.port, silent_program.port))
                run.kill()
        # The other program was only probed, never handed over to.
        self.assertTrue(all(r.startswith(b"GET /__ping ") for r in other_program.requests))

    def test_too_large_port_is_not_wrapped_round(self):
        # 70000 taken modulo 65536 is 4464: a launcher there must not be
        # mistaken for one on the configured port.
        if not harness.port_is_free(4464):
            self.skipTest("port 4464 is in use")
        decoy = self.canned_server(harness.http_reply("200 OK", b"qel-invoice"), port=4464)
        box = self.sandbox()
        box.fake_browser()
        run = self.start(box, QEL_PORT="70000")
        self.started_on(box, run)
        self.assertEqual(decoy.requests, [])


class SingleInstance(harness.LauncherTestCase):

    def test_running_launcher_gets_the_window_and_nothing_starts(self):
        running = self.canned_server(harness.http_reply("404 Not Found", b"qel-invoice"))
        box = self.sandbox()
        browser = box.fake_browser()
        run = self.start(box, QEL_PORT=str(running.port))
        self.assertEqual(run.wait_exit(15), 0)
        self.assertEqual(run.read_stdout(), "")
        self.assertFalse(box.backend_started())
        # Only the window was opened: no listener, no backend.
        self.assertEqual(box.journal_messages(), ["window opened with " + browser[:-len(".json")]])
        self.assertIsNone(box.read_user_file("server.log"))
        self.assertTrue(harness.wait_until(lambda: os.path.exists(browser)), "no window was opened")
        with open(browser) as f:
            self.assertIn("--app=http://127.0.0.1:%d/" % running.port, json.load(f))

    def test_ping_that_is_not_exactly_the_launchers_starts_a_new_instance(self):
        replies = {
            "trailing line feed": harness.http_reply("200 OK", b"qel-invoice\n"),
            "other text": harness.http_reply("200 OK", b"qel-invoicf"),
        }
        for name, reply in replies.items():
            with self.subTest(name):
                other = self.canned_server(reply)
                box = self.sandbox()
                box.fake_browser()
                run = self.start(box, QEL_PORT=str(other.port))
                url = run.wait_headless_url()
                self.assertNotEqual(url, "http://127.0.0.1:%d" % other.port)
                self.assertEqual(len(other.requests), 1)
                run.kill()

    def test_second_launcher_on_a_serving_one_hands_over(self):
        box = self.sandbox()
        first = self.start(box)
        url = first.wait_headless_url()
        port = int(url.rsplit(":", 1)[1])
        # What the second start's probe relies on: a running launcher's own
        # port answers /__ping as the launcher.
        self.assertEqual(ping(port), (200, b"qel-invoice"))
        second_box = self.sandbox()
        browser = second_box.fake_browser()
        second = self.start(second_box, QEL_PORT=str(port))
        self.assertEqual(second.wait_exit(15), 0)
        self.assertFalse(second_box.backend_started())
        self.assertTrue(harness.wait_until(lambda: os.path.exists(browser)), "no window was opened")
        with open(browser) as f:
            self.assertIn("--app=http://127.0.0.1:%d/" % port, json.load(f))


if __name__ == "__main__":
    unittest.main()
