"""The launcher under load: clients that trickle their request header in,
and many keep-alive clients at once. Slow clients are dropped at the
read-header time-out without holding up anyone else; after a burst of
connections, the threads, descriptors and memory they took are given back."""

import asyncio
import contextlib
import resource
import selectors
import socket
import statistics
import threading
import time
import unittest

import faultkit
import harness

HEADER_TIMEOUT = 20.0


class Load(harness.LauncherTestCase):

    def launch(self, **env):
        box = self.sandbox(backend=faultkit.LOGGING_BACKEND)
        run = self.start(box, **env)
        port = int(run.wait_headless_url().rsplit(":", 1)[1])
        return box, run, port

    def test_slow_clients_are_dropped_at_the_header_timeout_without_delaying_others(self):
        box, run, port = self.launch()
        slow = []
        started = time.monotonic()
        for _ in range(100):
            s = faultkit.connect(port)
            s.setblocking(False)
            slow.append(s)
        header = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 64 + b"\r\n\r\n"
        # And a few that declare a body the launcher does not need (the ping
        # reads none) and never send it: after their reply, the launcher
        # waits for the rest before the next request, but no longer than it
        # would wait for a header.
        silent = []
        for _ in range(10):
            s = faultkit.connect(port)
            s.sendall(b"POST /__ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n")
            silent.append(s)
        for s in silent:
            s.settimeout(10)
            self.assertTrue(s.recv(4096).endswith(b"qel-invoice"))
            s.setblocking(False)
            slow.append(s)
        # And one that made a request and then only keeps its connection,
        # as a browser does between clicks: an idle connection is not timed
        # out, only a request that has begun.
        kept = faultkit.connect(port)
        kept.settimeout(10)
        kept.sendall(b"GET /echo/kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertTrue(read_until(kept, b"GET /echo/kept 0"))
        closed_at = {}
        latencies = []
        failures = []
        stop = threading.Event()

        def normal_requests():
            i = 0
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    status, _, body = faultkit.get(port, "/echo/normal/%d" % i, timeout=10)
                    if (status, body) != (200, b"GET /echo/normal/%d 0" % i):
                        failures.append((status, body))
                except OSError as e:
                    failures.append(repr(e))
                latencies.append(time.monotonic() - t0)
                i += 1
                stop.wait(0.25)

        worker = threading.Thread(target=normal_requests)
        worker.start()
        sel = selectors.DefaultSelector()
        for s in slow:
            sel.register(s, selectors.EVENT_READ)
        sent = 0
        try:
            while len(closed_at) < len(slow) and time.monotonic() - started < HEADER_TIMEOUT + 15:
                # One more byte of the header on every open connection each second.
                for s in slow:
                    if s not in closed_at and s not in silent and sent < len(header):
                        try:
                            s.send(header[sent:sent + 1])
                        except OSError:
                            pass
                sent += 1
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    for key, _ in sel.select(max(deadline - time.monotonic(), 0)):
                        s = key.fileobj
                        try:
                            data = s.recv(4096)
                        except OSError:
                            data = b""
                        if not data:
                            closed_at[s] = time.monotonic() - started
                            sel.unregister(s)
                        else:
                            failures.append(("slow client got a reply", data[:80]))
        finally:
            stop.set()
            worker.join(15)
            for s in slow:
                s.close()

        kept.sendall(b"GET /echo/still HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertTrue(read_until(kept, b"GET /echo/still 0"), "an idle kept-alive connection was closed")
        kept.close()
        self.assertEqual(failures, [])
        self.assertEqual(len(closed_at), 110, "slow clients still connected after %.0fs" % (HEADER_TIMEOUT + 15))
        times = sorted(closed_at.values())
        self.assertGreaterEqual(times[0], HEADER_TIMEOUT - 1.0)
        self.assertLessEqual(times[-1], HEADER_TIMEOUT + 5.0)
        # Normal requests kept going at their usual pace meanwhile.
        self.assertGreater(len(latencies), 40)
        self.assertLess(statistics.median(latencies), 0.5, latencies)
        self.assertLess(max(latencies), 2.0, latencies)
        self.assertEqual([e for e in faultkit.forwarded(box) if e["target"] == "/slow"], [])

    def test_many_keep_alive_clients_then_resources_come_back(self):
        # Started the way a desktop session starts programs: with room for
        # 1024 open files unless they ask for more. ASan's allocator holds on
        # to freed memory by design (its quarantine, its free lists); this
        # launcher's gives it back, so what stays is the launcher's own.
        with open_file_limit(1024):
            box, run, port = self.launch(ASAN_OPTIONS="quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                                                      "allocator_release_to_os_interval_ms=100")
        pid = run.pid
        # Warm up: what any launcher holds once it has served a few clients,
        # its pool of idle backend connections included.
        self.assertEqual(asyncio.run(hammer(port, pid, 16, 1.0))["errors"], [])
        time.sleep(1.0)
        idle = usage(pid)

        clients, seconds = 256, 10.0
        result = asyncio.run(hammer(port, pid, clients, seconds))
        during = result["peak"]
        self.assertEqual(result["errors"][:5], [], "%d errors" % len(result["errors"]))
        self.assertEqual(result["connections"], clients)
        self.assertGreater(result["answered"], clients)
        # All of them were held at once, at the price of a client and a
        # backend socket each, and no thread of their own...
        self.assertGreaterEqual(during["fds"], idle["fds"] + clients)
        self.assertLessEqual(during["fds"], idle["fds"] + 2 * clients + 16)
        self.assertLessEqual(during["threads"], idle["threads"] + 4)

        # ...and once they are closed, every thread and descriptor is given
        # back, and memory returns near its idle size.
        def settled():
            now = usage(pid)
            return now["threads"] <= idle["threads"] and now["fds"] <= idle["fds"]
        harness.wait_until(settled, 15, 0.2)
        after = usage(pid)
        print("\nidle %s, peak %s, after %s, %d requests" % (idle, during, after, result["answered"]))
        self.assertLessEqual(after["threads"], idle["threads"])
        self.assertLessEqual(after["fds"], idle["fds"])
        self.assertLessEqual(after["sockets"], idle["sockets"])
        self.assertLess(after["rss"], idle["rss"] + 64 * 1024)

        # A second round must not leave more behind than the first did:
        # what stays is cache, not a leak.
        result = asyncio.run(hammer(port, pid, clients, seconds / 2))
        self.assertEqual(result["errors"][:5], [])
        harness.wait_until(settled, 15, 0.2)
        again = usage(pid)
        print("after a second round %s" % again)
        self.assertLessEqual(again["threads"], idle["threads"])
        self.assertLessEqual(again["fds"], idle["fds"])
        self.assertLess(again["rss"], after["rss"] + 16 * 1024)
        self.assertIsNone(run.proc.poll())
        self.assertEqual(faultkit.get(port, "/__ping")[2], b"qel-invoice")


    def test_a_thousand_held_keep_alive_connections(self):
        # Each connection costs this test a descriptor as well.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2200:
            self.skipTest("needs room for 2200 open files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2200), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        box, run, port = self.launch(ASAN_OPTIONS="quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                                                  "allocator_release_to_os_interval_ms=100")
        pid = run.pid
        self.assertEqual(faultkit.get(port, "/echo/warm")[0], 200)
        # At rest: the backend connection the warm-up left idle is closed
        # after a second, as the ones of the held clients are.
        time.sleep(1.5)
        idle = usage(pid)
        result = asyncio.run(hold(port, pid, 1000))
        self.assertEqual(result["errors"][:5], [], "%d errors" % len(result["errors"]))
        held = result["held"]
        print("\nidle %s, holding 1000 %s" % (idle, held))
        # Served, held, and no thread for any of them.
        self.assertEqual(result["answered"], 2000)
        # A client and at most a backend socket each.
        self.assertGreaterEqual(held["fds"], idle["fds"] + 1000)
        self.assertLessEqual(held["fds"], idle["fds"] + 2 * 1000 + 16)
        self.assertLessEqual(held["threads"], idle["threads"] + 4)
        # A held connection costs a few KiB, not a thread's stack.
        self.assertLess(held["rss"] - idle["rss"], 40 * 1024)
        self.assertEqual(faultkit.get(port, "/echo/after")[::2], (200, b"GET /echo/after 0"))

    def test_running_out_of_descriptors_while_forwarding_is_survived(self):
        box, run, port = self.launch()
        self.assertEqual(faultkit.get(port, "/echo/before")[::2], (200, b"GET /echo/before 0"))
        idle_fds = faultkit.fds(run.pid)
        # A system that allows no more: the launcher cannot raise this one.
        # 256 clients need more even before any backend connection, so the
        # limit is met however few of those the launcher opens; the 50
        # clients afterwards, with one backend connection each, fit.
        limit = idle_fds + 150
        resource.prlimit(run.pid, resource.RLIMIT_NOFILE, (limit, limit))
        result = asyncio.run(hammer(port, run.pid, 256, 3.0))
        # The limit was met: whether the clients beyond it waited unaccepted
        # or had a 502 for a backend connection that could not be opened
        # depends on which came first, accepting them or connecting upstream
        # for the ones before; the launcher itself lives on...
        self.assertGreaterEqual(result["peak"]["fds"], limit - 2,
                                "the limit was never reached: %d errors" % len(result["errors"]))
        self.assertIsNone(run.proc.poll(), run.stderr()[-2000:])
        # ...and serves everyone normally once they have gone.
        self.assertTrue(harness.wait_until(lambda: faultkit.fds(run.pid) <= idle_fds + 8, 15, 0.2),
                        "descriptors held once the clients had gone: %d, idle %d" % (faultkit.fds(run.pid), idle_fds))
        self.assertEqual(faultkit.get(port, "/echo/after")[::2], (200, b"GET /echo/after 0"))
        result = asyncio.run(hammer(port, run.pid, 50, 2.0))
        self.assertEqual(result["errors"][:5], [])


def read_until(s, ending):
    data = b""
    while not data.endswith(ending):
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    return True


def usage(pid):
    return {"threads": faultkit.threads(pid), "fds": faultkit.fds(pid), "sockets": faultkit.sockets(pid),
            "rss": faultkit.rss_kib(pid)}


@contextlib.contextmanager
def open_file_limit(soft, hard=None):
    """Processes started inside get this limit on open files."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, old[1] if hard is None else hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, old)


async def hold(port, pid, clients):
    """clients connections, each asking once, then all held open and idle
    at the same time (when usage is measured), then each asking again."""
    errors = []
    answered = 0
    conns = []
    sem = asyncio.Semaphore(100)

    async def ask(i, reader, writer, target):
        nonlocal answered
        try:
            async with sem:
                writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode())
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
                length = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length:"))
                body = await asyncio.wait_for(reader.readexactly(length), 60)
            if body != ("GET %s 0" % target).encode():
                errors.append(body[:80])
            answered += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, StopIteration) as e:
            errors.append("client %d %s: %r" % (i, target, e))

    async def first(i):
        try:
            async with sem:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 60)
        except (OSError, asyncio.TimeoutError) as e:
            errors.append("connect %d: %r" % (i, e))
            return
        conns.append((i, reader, writer))
        await ask(i, reader, writer, "/echo/h%d/1" % i)

    await asyncio.gather(*(first(i) for i in range(clients)))
    await asyncio.sleep(1.0)
    held = usage(pid)
    await asyncio.gather(*(ask(i, r, w, "/echo/h%d/2" % i) for i, r, w in conns))
    for _, _, w in conns:
        w.close()
    return {"errors": errors, "answered": answered, "held": held}


async def hammer(port, pid, clients, seconds):
    """clients keep-alive connections each sending requests back to back for
    seconds; every reply is checked against what the backend must say."""
    errors = []
    answered = 0
    connected = 0
    peak = {"threads": 0, "fds": 0, "rss": 0}
    end = time.monotonic() + seconds

    async def one(i):
        nonlocal answered, connected
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
        except (OSError, asyncio.TimeoutError) as e:
            errors.append("connect %d: %r" % (i, e))
            return
        connected += 1
        j = 0
        try:
            while time.monotonic() < end:
                target = "/echo/c%d/r%d" % (i, j)
                writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode())
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                lines = head.decode("latin-1").split("\r\n")
                length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
                body = await asyncio.wait_for(reader.readexactly(length), 30)
                if not lines[0].startswith("HTTP/1.1 200 ") or body != ("GET %s 0" % target).encode():
                    errors.append((lines[0], body[:80]))
                    return
                answered += 1
                j += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, StopIteration) as e:
            errors.append("client %d request %d: %r" % (i, j, e))
        finally:
            writer.close()

    async def sample():
        while time.monotonic() < end:
            await asyncio.sleep(0.5)
            peak["threads"] = max(peak["threads"], faultkit.threads(pid))
            peak["fds"] = max(peak["fds"], faultkit.fds(pid))
            peak["rss"] = max(peak["rss"], faultkit.rss_kib(pid))

    await asyncio.gather(sample(), *(one(i) for i in range(clients)))
    return {"errors": errors, "answered": answered, "connections": connected, "peak": peak}


if __name__ == "__main__":
    unittest.main()
