"""Network access switched on and off and its token renewed from many
threads at once, while phones and a browser on this computer use the
network port. The launcher stays up, retea.json is a whole record at every
moment, and in the end the status and the file agree.

The launcher runs in a network namespace that plays the computer; the
phones run in a second one joined to it by a veth pair, so traffic never
leaves the two.
"""

import http.client
import json
import re
import socket
import threading
import time
import unittest

from lan_support import Launcher, _enter_netns, computer_and_phone, request

PC_IP = "192.168.79.1"
PHONE_IP = "192.168.79.2"
POSTS = 200
ROUNDS = 10
POSTERS = 8
PHONES = 4
TOKEN_RE = re.compile(r"^[0-9a-f]{32}$")
NOT_PAIRED = b"<h1>Device not paired</h1>"

pc = phone = None


def setUpModule():
    global pc, phone
    pc, phone, pc_dev, phone_dev = computer_and_phone("c")
    pc.ip("addr", "add", PC_IP + "/24", "dev", pc_dev)
    pc.ip("link", "set", pc_dev, "up")
    phone.ip("addr", "add", PHONE_IP + "/24", "dev", phone_dev)
    phone.ip("link", "set", phone_dev, "up")


def tearDownModule():
    for ns in (phone, pc):
        if ns:
            ns.close()


def read_record(path):
    with open(path) as f:
        return json.load(f)


class SharedState(unittest.TestCase):

    def test_switching_and_renewing_from_many_threads_while_phones_use_the_port(self):
        l = Launcher(netns=pc)
        self.addCleanup(l.close)
        l.start()
        status = l.lan_post(b'{"enabled":true}')
        lan_port = status["port"]
        self.assertNotEqual(lan_port, 0, status)

        problems = []
        stop = threading.Event()
        counts = {"posts": 0, "file reads": 0, "phone replies": 0, "local replies": 0, "refused": 0}
        lock = threading.Lock()
        tokens = [read_record(l.retea)["token"]]
        bodies = [b'{"enabled":true}', b'{"enabled":false}', b'{"regenerate":true}',
                  b'{"enabled":true,"regenerate":true}', b'', b'{"enabled":null}']
        taken = [0]

        def take(upto):
            with lock:
                if taken[0] >= upto:
                    return None
                taken[0] += 1
                return taken[0] - 1

        def note(kind, n=1):
            with lock:
                counts[kind] += n

        def poster(upto):
            _enter_netns(pc.name)
            while (n := take(upto)) is not None:
                try:
                    r = request("127.0.0.1", l.public_port, "POST", "/__lan", bodies[n % len(bodies)],
                                {"X-QEL": "1"}, timeout=30)
                    st = json.loads(r.body)
                    if r.status != 200 or list(st) != ["enabled", "error", "machine", "port", "urls"]:
                        problems.append(("post", r))
                    # The status is read after the change, under the lock: a
                    # listener shows with its port and links, none without.
                    if (st["port"] == 0) != (st["urls"] is None):
                        problems.append(("status", st))
                except (OSError, http.client.HTTPException, ValueError) as e:
                    problems.append(("post", repr(e)))
                note("posts")

        def reader():
            # The file is replaced whole, never rewritten in place.
            while not stop.is_set():
                try:
                    with open(l.retea, "rb") as f:
                        raw = f.read()
                except FileNotFoundError:
                    problems.append(("file", "missing"))
                    continue
                try:
                    record = json.loads(raw)
                except ValueError:
                    problems.append(("file", raw))
                    continue
                if list(record) != ["enabled", "token"] or not isinstance(record["enabled"], bool) \
                        or not TOKEN_RE.match(record["token"]):
                    problems.append(("file", raw))
                else:
                    tokens.append(record["token"])
                note("file reads")

        def client(host, port, kind, namespace):
            _enter_netns(namespace)
            while not stop.is_set():
                token = tokens[-1]
                try:
                    r = request(host, port, "GET", "/api/echo", headers={"Cookie": "qel_pair=" + token}, timeout=30)
                except (ConnectionRefusedError, ConnectionResetError, http.client.RemoteDisconnected):
                    # The listener was closed at that moment.
                    note("refused")
                    time.sleep(0.01)
                    continue
                except (OSError, http.client.HTTPException) as e:
                    problems.append((kind, repr(e)))
                    continue
                ok = (r.status == 200 and json.loads(r.body)["target"] == "/api/echo") or \
                     (kind == "phone" and r.status == 403 and
                      (r.body == b"Not available\n" or NOT_PAIRED in r.body))
                if not ok:
                    problems.append((kind, r))
                note(kind + " replies")

        helpers = [threading.Thread(target=reader)]
        helpers += [threading.Thread(target=client, args=(PC_IP, lan_port, "phone", phone.name))
                    for _ in range(PHONES)]
        # A browser on the computer opening the network port: exempt from the gate.
        helpers += [threading.Thread(target=client, args=("127.0.0.1", lan_port, "local", pc.name))]
        for t in helpers:
            t.start()
        # In rounds, each ending in a settled state that must agree with the file.
        for rounds in range(ROUNDS):
            threads = [threading.Thread(target=poster, args=((rounds + 1) * POSTS // ROUNDS,))
                       for _ in range(POSTERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            record = read_record(l.retea)
            status = l.lan_status()
            with self.subTest(round=rounds):
                self.assertEqual(status["enabled"], record["enabled"])
                if record["enabled"]:
                    self.assertEqual(status["port"], lan_port, status)
                    self.assertTrue(status["urls"])
                    for url in status["urls"]:
                        self.assertTrue(url.endswith("/pair?t=" + record["token"]), url)
                else:
                    self.assertEqual((status["port"], status["urls"]), (0, None))
        stop.set()
        for t in helpers:
            t.join(60)

        self.assertEqual(problems[:5], [], "%d problems" % len(problems))
        self.assertEqual(counts["posts"], POSTS)
        self.assertGreater(counts["file reads"], 20, counts)
        self.assertGreater(counts["phone replies"], 0, counts)
        self.assertTrue(l.alive(), l.box.read_user_file("jurnal.txt"))

        # And it still works: switched on, a phone with the saved token is let in.
        l.lan_post(b'{"enabled":true}')
        token = read_record(l.retea)["token"]
        r = phone.call(request, PC_IP, lan_port, "GET", "/api/last", None, {"Cookie": "qel_pair=" + token})
        self.assertEqual(r.status, 200, r)
        print("\n%s" % counts)


if __name__ == "__main__":
    unittest.main()
