"""The Windows executable run under Wine, headless, against a stand-in backend.

Usage: python3 wine_smoke.py <windows build folder>

Everything runs in a fresh Wine prefix inside a temporary folder, without a
display; every Wine process is ended with the prefix's wineserver at the end.
"""
import glob
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_suite  # noqa: E402  (the verdict CTest reads; shared with the black-box suites)

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/windows")
LAUNCHER = os.path.join(BUILD, "qel-invoice.exe")
CHECKS = os.path.join(BUILD, "tests", "windows")

work = None      # temporary folder holding the prefix and the installs
wine_env = None  # environment every Wine process starts from


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def win_path(unix_path):
    """Wine's Z: drive maps the host's root folder."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def wine(args, env=None, **kw):
    return subprocess.run(["wine"] + args, env=env or wine_env, stdin=subprocess.DEVNULL, **kw)


def need_prefix():
    """Boots the fresh prefix at the first test that runs something in it."""
    global work, wine_env
    if shutil.which("wine") is None:
        raise unittest.SkipTest("wine is not installed and could not be installed: Windows smoke test skipped")
    if work is not None:
        return
    work = tempfile.mkdtemp(prefix="qel-wine-")
    wine_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("QEL_", "WINE", "XDG_")) and k != "DISPLAY"}
    # The prefix links the user's Desktop and other shell folders to the
    # host's home, so the home is a throw-away one too.
    home = os.path.join(work, "home")
    os.makedirs(home)
    wine_env.update(HOME=home, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    with open(os.path.join(work, "wineboot.log"), "wb") as log:
        subprocess.run(["wineboot", "-i"], env=wine_env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                       timeout=120, check=True)


def stop_wine():
    """Ends every process of the prefix, and its wineserver."""
    subprocess.run(["wineserver", "-k"], env=wine_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)
    subprocess.run(["wineserver", "-w"], env=wine_env, timeout=60)


def tearDownModule():
    if work is None:
        return
    stop_wine()
    shutil.rmtree(work, ignore_errors=True)


def make_install(name):
    """The launcher beside a stand-in interpreter and an app script."""
    root = os.path.join(work, name)
    os.makedirs(os.path.join(root, "python"))
    os.makedirs(os.path.join(root, "app"))
    shutil.copy(LAUNCHER, root)
    shutil.copy(os.path.join(CHECKS, "pythonw.exe"), os.path.join(root, "python", "pythonw.exe"))
    with open(os.path.join(root, "app", "run.py"), "w") as f:
        f.write("# stand-in: the backend here is python\\pythonw.exe itself\n")
    return root


def start_launcher(root, extra_env):
    env = dict(wine_env, **extra_env)
    out = open(os.path.join(root, "launcher.out"), "wb")
    err = open(os.path.join(root, "launcher.err"), "wb")
    proc = subprocess.Popen(["wine", os.path.join(root, "qel-invoice.exe")], env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=err, start_new_session=True)
    out.close()
    err.close()
    return proc


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8")
    except FileNotFoundError:
        return ""


def get(port, path, headers=None, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read().decode("utf-8", "replace")
    finally:
        conn.close()


def port_closed(port):
    try:
        get(port, "/api/state", timeout=2)
        return False
    except OSError:
        return True


def env_map(entries):
    out = {}
    for e in entries:
        name, _, value = e[1:].partition("=") if e.startswith("=") else e.partition("=")
        out.setdefault(name.upper(), []).append(value)
    return out


class Executable(unittest.TestCase):
    SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll", "iphlpapi.dll", "bcrypt.dll",
                   "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll"}

    def test_static_stripped_gui_x86_64_and_small(self):
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", LAUNCHER], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("(PE32+)", headers)
        self.assertRegex(headers, r"Subsystem\s+00000002\s+\(Windows GUI\)")
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", headers)}
        self.assertTrue(dlls, "import table read")
        self.assertLessEqual(dlls, self.SYSTEM_DLLS, "imports beyond the system's own libraries")
        sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", LAUNCHER], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn(".debug", sections)
        symbols = subprocess.run(["x86_64-w64-mingw32-objdump", "-t", LAUNCHER], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("no symbols", symbols)
        self.assertLessEqual(os.path.getsize(LAUNCHER), 3 * 1024 * 1024)


def pe_resources(path):
    """{(type, id): data} of a PE file's resources (first language each)."""
    with open(path, "rb") as f:
        pe = f.read()
    at = struct.unpack_from("<I", pe, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", pe, at + 6)
    optional = at + 24
    rsrc_rva = struct.unpack_from("<I", pe, optional + 112 + 2 * 8)[0]   # PE32+ data directory 2
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", pe, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for vsize, va, raw_size, raw in spans:
            if va <= rva < va + max(vsize, raw_size):
                return rva - va + raw
        raise ValueError("rva outside every section")

    base = offset(rsrc_rva)

    def entries(dir_at):
        named, ids = struct.unpack_from("<12xHH", pe, base + dir_at)
        for i in range(named + ids):
            name, value = struct.unpack_from("<II", pe, base + dir_at + 16 + 8 * i)
            yield name, value

    out = {}
    for rtype, v1 in entries(0):
        for rid, v2 in entries(v1 & 0x7FFFFFFF):
            _, leaf = next(entries(v2 & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", pe, base + leaf)
            out[(rtype, rid)] = pe[offset(rva):offset(rva) + size]
    return out


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.res = pe_resources(LAUNCHER)

    def test_icon_is_png_images_at_every_size(self):
        groups = [data for (rtype, _), data in self.res.items() if rtype == 14]
        self.assertEqual(len(groups), 1)
        count = struct.unpack_from("<H", groups[0], 4)[0]
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bits, _, rid = struct.unpack_from("<BBBBHHIH", groups[0], 6 + 14 * i)
            image = self.res[(3, rid)]
            self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
            pw, ph, depth, colour = struct.unpack_from(">IIBB", image, 16)
            self.assertEqual((pw, ph), (w or 256, h or 256))
            self.assertEqual((bits, depth, colour), (32, 8, 6))   # 32-bit RGBA
            sizes.append(pw)
        self.assertEqual(sorted(sizes, reverse=True), [256, 128, 64, 48, 32, 24, 16])

    def test_version_block(self):
        version = self.res[(16, 1)]
        fixed = version.find(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", version, fixed + 8)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (0x10000, 0, 0x10000, 0))
        text = version.decode("utf-16-le", "replace")
        for name, value in (("ProductName", "QEL Invoice"), ("FileVersion", "1.0.0.0"),
                            ("ProductVersion", "1.0.0.0")):
            self.assertRegex(text, name + "\0+" + re.escape(value) + "\0")

    def test_manifest(self):
        manifest = self.res[(24, 1)].decode("utf-8")
        self.assertIn('level="asInvoker" uiAccess="false"', manifest)
        self.assertRegex(manifest, r">PerMonitorV2, System</dpiAwareness>")
        self.assertRegex(manifest, r">true</dpiAware>")
        for os_id in ("35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                      "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):
            self.assertIn('<supportedOS Id="{%s}"/>' % os_id, manifest)
        self.assertRegex(manifest, r'name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0"')


class PlatformLayerUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_prefix()

    def test_platform_checks(self):
        scratch = os.path.join(work, "platform check")
        os.makedirs(scratch)
        r = wine([os.path.join(CHECKS, "platform_check.exe"), win_path(scratch),
                  win_path(os.path.join(CHECKS, "pythonw.exe"))], capture_output=True, timeout=90)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out + r.stderr.decode("utf-8", "replace"))
        self.assertRegex(out, r"\d+ passed, 0 failed")


class LauncherUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_prefix()
        # A second launcher whose backend never answers as itself runs
        # alongside, so its 40-second readiness wait overlaps the main run.
        cls.unready_root = make_install("unready")
        cls.unready_user = os.path.join(cls.unready_root, "user")
        cls.unready = start_launcher(cls.unready_root, {
            "QEL_NOUI": "1", "QEL_PORT": str(free_port()), "QEL_USERDIR": win_path(cls.unready_user),
            "QEL_FAKE_UNREADY": "1"})

        cls.root = make_install("QEL Invoice & app")
        cls.port = free_port()
        cls.proc = start_launcher(cls.root, {
            "QEL_NOUI": "1", "QEL_PORT": str(cls.port),
            # Inherited values the launcher must override, in other letter case too.
            "qel_db": "stale", "PYTHONUTF8": "0", "QEL_SMOKE_INHERITED": "yes"})
        cls.stdout_path = os.path.join(cls.root, "launcher.out")
        cls.headless = wait_for(lambda: "\n" in read(cls.stdout_path) and read(cls.stdout_path), 60,
                                "the headless line")
        cls.record = json.loads(wait_for(lambda: read(os.path.join(cls.root, "python", "record.json")), 10,
                                         "the backend's record"))
        users = glob.glob(os.path.join(work, "prefix", "drive_c", "users", "*", "AppData", "Roaming",
                                       "QEL Invoice"))
        cls.user = users[0] if users else ""

    @classmethod
    def tearDownClass(cls):
        for p in (cls.proc, cls.unready):
            if p.poll() is None:
                p.kill()
            p.wait()

    def test_headless_line_names_the_public_address(self):
        self.assertEqual(self.headless, "QEL Invoice is running at http://127.0.0.1:%d\n" % self.port)

    def test_backend_command_line_and_folder(self):
        py = win_path(os.path.join(self.root, "python", "pythonw.exe"))
        app = win_path(os.path.join(self.root, "app"))
        argv = self.record["argv"]
        self.assertEqual(argv[:7], [py, "-B", "-E", "-s", app + "\\run.py", "--host", "127.0.0.1"])
        self.assertEqual(argv[7], "--port")
        backend_port = int(argv[8])
        self.assertEqual(len(argv), 9)
        self.assertNotEqual(backend_port, self.port)
        self.assertEqual(self.record["commandLine"],
                         '"%s" -B -E -s "%s\\run.py" --host 127.0.0.1 --port %d' % (py, app, backend_port))
        self.assertEqual(self.record["cwd"].rstrip("\\"), app)
        self.assertTrue(self.record["showWindowFlag"])
        self.assertEqual(self.record["showWindow"], 0)   # SW_HIDE

    def test_backend_environment(self):
        env = env_map(self.record["env"])
        self.assertTrue(self.user, "user folder under AppData")
        self.assertEqual(len(env["QEL_DB"]), 1, env["QEL_DB"])
        self.assertRegex(env["QEL_DB"][0], r"^C:\\users\\[^\\]+\\AppData\\Roaming\\QEL Invoice\\facturare\.db$")
        self.assertRegex(env["QEL_PARENT_PID"][0], r"^[1-9]\d*$")
        self.assertNotEqual(int(env["QEL_PARENT_PID"][0]), self.record["pid"])
        self.assertRegex(env["QEL_LAUNCH_TOKEN"][0], r"^[0-9a-f]{32}$")
        self.assertEqual(env["QEL_COOKIE_PORT"], [str(self.port)])
        self.assertEqual(env["QEL_BASE_URL"], ["http://localhost:%d" % self.port])
        self.assertEqual(env["PYTHONDONTWRITEBYTECODE"], ["1"])
        self.assertEqual(env["PYTHONUTF8"], ["1"])
        self.assertEqual(env["PYTHONIOENCODING"], ["utf-8"])
        self.assertEqual(env["QEL_SMOKE_INHERITED"], ["yes"])

    def test_log_and_backend_output(self):
        log = read(os.path.join(self.user, "jurnal.txt"))
        backend_port = int(self.record["argv"][8])
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[1\.0\] "
        self.assertRegex(log, r"(?m)^%sserver pornit pe portul %d \(windows/amd64\)$" % (stamp, backend_port))
        self.assertRegex(log, r"(?m)^%sapp started on http://127\.0\.0\.1:%d$" % (stamp, self.port))
        self.assertNotIn("\r", log)
        self.assertEqual(read(os.path.join(self.user, "server.log")), "backend stdout\nbackend stderr\n")

    def test_backend_saw_the_launch_token_on_the_readiness_probe(self):
        backend_port = int(self.record["argv"][8])
        status, headers, body = get(backend_port, "/api/state")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Server"].startswith("QELInvoice"))

    def test_ping_and_proxied_request(self):
        status, _, body = get(self.port, "/__ping", timeout=3)
        self.assertEqual(body, "qel-invoice")
        token = env_map(self.record["env"])["QEL_LAUNCH_TOKEN"][0]
        status, headers, body = get(self.port, "/api/anything", {"X-QEL-Local": "forged", "X-QEL-Launch": "x"})
        self.assertEqual(status, 200)
        self.assertTrue(headers["Server"].startswith("QELInvoice"))
        request_line, *header_lines = body.split("\r\n\r\n")[0].split("\r\n")
        self.assertTrue(request_line.startswith("GET /api/anything "), request_line)
        seen = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            seen.setdefault(name.strip().lower(), []).append(value.strip())
        self.assertEqual(seen.get("x-qel-launch"), [token])
        self.assertEqual(seen.get("x-qel-local"), ["1"])

    def test_unready_backend_is_stopped_after_the_wait(self):
        # 40 seconds of readiness polling, then TerminateProcess and the
        # error box, which cannot be shown without a display.
        record = json.loads(wait_for(lambda: read(os.path.join(self.unready_root, "python", "record.json")), 30,
                                     "the unready backend's record"))
        backend_port = int(record["argv"][8])
        self.assertEqual(get(backend_port, "/api/state")[0], 200)   # it runs, without the identity header
        log_path = os.path.join(self.unready_user, "jurnal.txt")
        wait_for(lambda: "server oprit" in read(log_path), 60, "server oprit")
        self.assertEqual(self.unready.wait(timeout=30), 0)
        self.assertNotIn("app started", read(log_path))
        self.assertEqual(read(os.path.join(self.unready_root, "launcher.out")), "")
        wait_for(lambda: port_closed(backend_port), 10, "the terminated backend's port to close")


def journal(user):
    return [line.split("] ", 1)[1] for line in read(os.path.join(user, "jurnal.txt")).splitlines()]


class BackendEndsUnderWine(unittest.TestCase):
    """Backends that end by themselves, all run side by side: during start
    the launcher gives up at once; a port another process took first makes
    it start the backend again on another one; while serving, an end is
    logged once."""

    RUNS = {
        "at once": {"QEL_FAKE_EXIT": "0:3"},
        "after 3 s": {"QEL_FAKE_EXIT": "3000:0xC0000005"},
        "port taken": {"QEL_FAKE_SQUAT": "first"},
    }

    @classmethod
    def setUpClass(cls):
        need_prefix()
        cls.runs = {}
        for name, knobs in cls.RUNS.items():
            root = make_install("ends " + name)
            user = os.path.join(root, "user")
            env = dict(knobs, QEL_NOUI="1", QEL_PORT=str(free_port()), QEL_USERDIR=win_path(user))
            cls.runs[name] = (root, user, time.monotonic(), start_launcher(root, env))

    @classmethod
    def tearDownClass(cls):
        for _, _, _, proc in cls.runs.values():
            if proc.poll() is None:
                proc.kill()
            proc.wait()

    def test_backend_that_ends_during_start_is_reported_at_once(self):
        for name, ended, after in (("at once", "exit status 3", 0), ("after 3 s", "exit status 0xC0000005", 3)):
            with self.subTest(name):
                root, user, started, proc = self.runs[name]
                self.assertEqual(proc.wait(timeout=30), 0)
                waited = time.monotonic() - started
                self.assertGreaterEqual(waited, after)
                # Wine starts two programs here; the readiness wait alone would be 40 s.
                self.assertLess(waited, after + 15)
                record = json.loads(read(os.path.join(root, "python", "record.json")))
                self.assertEqual(journal(user), [
                    "server pornit pe portul %s (windows/amd64)" % record["argv"][8],
                    "server exited during start: " + ended,
                    "server oprit",
                ])
                self.assertEqual(read(os.path.join(root, "launcher.out")), "")

    def test_port_taken_first_then_serving_and_an_end_is_logged(self):
        root, user, _, proc = self.runs["port taken"]
        headless = wait_for(lambda: read(os.path.join(root, "launcher.out")), 60, "the headless line")
        url = headless.rstrip("\n").rsplit(" ", 1)[1]
        ports = [int(m.split()[4]) for m in journal(user) if m.startswith("server pornit pe portul ")]
        self.assertEqual(len(ports), 2)
        first, second = ports
        self.assertNotEqual(first, second)
        self.assertEqual(journal(user), [
            "server pornit pe portul %d (windows/amd64)" % first,
            "server exited during start: exit status 3",
            "server port %d taken, choosing another" % first,
            "server pornit pe portul %d (windows/amd64)" % second,
            "app started on " + url,
        ])
        # Outside Windows' ephemeral range.
        self.assertTrue(all(1024 <= p < 49152 for p in ports), ports)
        record = json.loads(read(os.path.join(root, "python", "record.json")))
        self.assertEqual(int(record["argv"][8]), second)
        self.assertEqual(get(int(url.rsplit(":", 1)[1]), "/__ping")[2], "qel-invoice")

        killed = wine(["taskkill", "/f", "/pid", str(record["pid"])], capture_output=True, timeout=60)
        self.assertEqual(killed.returncode, 0, killed.stdout + killed.stderr)
        try:
            wait_for(lambda: len(journal(user)) > 5, 15, "the end to be logged")
        except AssertionError:
            self.fail("nothing logged: %r, %r" % (journal(user), killed.stdout + killed.stderr))
        time.sleep(1)
        # The code is taskkill's choice (Wine's is 0, Windows' 1).
        self.assertEqual(len(journal(user)), 6, journal(user))
        self.assertRegex(journal(user)[5], r"^server exited: exit status [01]$")
        self.assertIsNone(proc.poll(), "the launcher goes on serving")


class WindowUnderWine(unittest.TestCase):
    """A whole windowed run: the stand-in answers as Edge below LOCALAPPDATA,
    records how it was started and ends at once, as a browser does that
    hands its window to one already running."""

    @classmethod
    def setUpClass(cls):
        need_prefix()
        local = glob.glob(os.path.join(work, "prefix", "drive_c", "users", "*", "AppData", "Local"))
        local = [p for p in local if os.sep + "Public" + os.sep not in p]
        cls.browser_dir = os.path.join(local[0], "Microsoft", "Edge", "Application")
        os.makedirs(cls.browser_dir)
        shutil.copy(os.path.join(CHECKS, "pythonw.exe"), os.path.join(cls.browser_dir, "msedge.exe"))
        cls.root = make_install("window run")
        cls.user = os.path.join(cls.root, "user")
        cls.port = free_port()
        cls.proc = start_launcher(cls.root, {"QEL_PORT": str(cls.port), "QEL_USERDIR": win_path(cls.user)})
        try:
            cls.status = cls.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
            cls.status = None
        cls.backend = json.loads(read(os.path.join(cls.root, "python", "record.json")) or "null")
        cls.browser = json.loads(read(os.path.join(cls.browser_dir, "record.json")) or "null")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.browser_dir, ignore_errors=True)

    def test_launcher_ends_once_the_window_has_closed(self):
        self.assertEqual(self.status, 0)
        log = read(os.path.join(self.user, "jurnal.txt"))
        messages = [line.split("] ", 1)[1] for line in log.splitlines()]
        edge = "C:" + self.browser_dir.split("drive_c", 1)[1].replace("/", "\\") + "\\msedge.exe"
        self.assertEqual(messages, [
            "server pornit pe portul %s (windows/amd64)" % self.backend["argv"][8],
            "app started on http://127.0.0.1:%d" % self.port,
            "window opened with " + edge,
            "window closed",
            "server oprit",
        ])

    def test_browser_command_line(self):
        self.assertIsNotNone(self.browser, "the browser stand-in was started")
        self.assertEqual(self.browser["argv"][1:], [
            "--app=http://127.0.0.1:%d/" % self.port,
            "--user-data-dir=" + win_path(self.user) + "\\fereastra",
            "--no-first-run",
            "--no-default-browser-check",
            "--window-size=1440,920",
            "--disable-features=Translate,CalculateNativeWinOcclusion",
            "--lang=en",
            "--disable-backgrounding-occluded-windows",
            "--disable-renderer-backgrounding",
        ])
        self.assertFalse(self.browser["showWindowFlag"], "the window is started visible")
        self.assertNotIn("QEL_LAUNCH_TOKEN", env_map(self.browser["env"]))

    def test_second_start_hands_over_to_the_running_instance(self):
        first = make_install("first instance")
        port = free_port()
        running = start_launcher(first, {"QEL_NOUI": "1", "QEL_PORT": str(port),
                                         "QEL_USERDIR": win_path(os.path.join(first, "user"))})
        try:
            wait_for(lambda: read(os.path.join(first, "launcher.out")), 60, "the first instance")
            os.remove(os.path.join(self.browser_dir, "record.json"))
            second = make_install("second instance")
            handing = start_launcher(second, {"QEL_PORT": str(port),
                                              "QEL_USERDIR": win_path(os.path.join(second, "user"))})
            self.assertEqual(handing.wait(timeout=30), 0)
            browser = json.loads(wait_for(lambda: read(os.path.join(self.browser_dir, "record.json")), 10,
                                          "the window on the first instance"))
            self.assertEqual(browser["argv"][1], "--app=http://127.0.0.1:%d/" % port)
            self.assertEqual(browser["argv"][2], "--user-data-dir=" + win_path(second) + "\\user\\fereastra")
            self.assertFalse(os.path.exists(os.path.join(second, "python", "record.json")), "no second backend")
            self.assertNotIn("server pornit", read(os.path.join(second, "user", "jurnal.txt")))
        finally:
            running.kill()
            running.wait()

    def test_backend_was_terminated(self):
        wait_for(lambda: port_closed(int(self.backend["argv"][8])), 10, "the terminated backend's port to close")


def start_display():
    """A private X server for the tests that answer message boxes."""
    if shutil.which("Xvfb") is None:
        raise unittest.SkipTest("Xvfb is not installed: message-box flows not run")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        server.wait()
        raise AssertionError("Xvfb did not start")
    return server, ":" + number


class UninstallUnderWine(unittest.TestCase):
    """--uninstall with its two message boxes answered by the stand-in's
    --press mode, on a private X server."""

    KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QELInvoice"

    @classmethod
    def setUpClass(cls):
        need_prefix()
        cls.xvfb, cls.display = start_display()
        # Wine's desktop belongs to the running wineserver, which the earlier
        # runs started without a display; a fresh one starts on this one, and
        # every Wine process of this class must see it.
        stop_wine()
        cls.env = dict(wine_env, DISPLAY=cls.display)
        users = [p for p in glob.glob(os.path.join(work, "prefix", "drive_c", "users", "*"))
                 if os.path.basename(p) != "Public"]
        cls.profile = users[0]

    @classmethod
    def tearDownClass(cls):
        stop_wine()
        cls.xvfb.kill()
        cls.xvfb.wait()

    def shortcuts(self):
        return [os.path.join(self.profile, "Desktop", "QEL Invoice.lnk"),
                os.path.join(self.profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                             "QEL Invoice.lnk")]

    def key_present(self):
        return wine(["reg", "query", self.KEY], env=self.env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, timeout=60).returncode == 0

    def run_uninstall(self, name, answers, user_inside=False, layout=True):
        root = make_install(name)
        if not layout:
            shutil.rmtree(os.path.join(root, "app"))
        user = os.path.join(root, "data") if user_inside else os.path.join(work, name + " user")
        os.makedirs(user)
        with open(os.path.join(user, "facturare.db"), "w") as f:
            f.write("data")
        for path in self.shortcuts():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        self.assertEqual(wine(["reg", "add", self.KEY, "/v", "DisplayName", "/d", "QEL Invoice", "/f"],
                              env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode, 0)
        env = dict(self.env, QEL_USERDIR=win_path(user), QEL_PORT=str(free_port()))
        # Started from inside the installation, as a shortcut would.
        launcher = subprocess.Popen(["wine", os.path.join(root, "qel-invoice.exe"), "--uninstall"], cwd=root,
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        pressed = subprocess.run(["wine", os.path.join(CHECKS, "pythonw.exe"), "--press"] + answers, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(launcher.wait(timeout=30), 0)
        self.assertEqual(pressed.returncode, 0, pressed.stdout)
        boxes = [json.loads(line) for line in pressed.stdout.decode().splitlines()]
        return root, user, boxes

    def test_yes_removes_shortcuts_entry_and_installation_but_not_the_data(self):
        root, user, boxes = self.run_uninstall("QEL Invoice yes", ["6", "1"])
        self.assertEqual(boxes, [
            "Uninstall QEL Invoice?\n\nYour data (companies, invoices, clients) stays in your user folder and "
            "can be restored by reinstalling.",
            "QEL Invoice was uninstalled."])
        for path in self.shortcuts():
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(self.key_present())
        wait_for(lambda: not os.path.exists(root), 15, "the installation folder to go")
        self.assertEqual(read(os.path.join(user, "facturare.db")), "data")

    def test_a_folder_that_is_no_installation_is_left_whole(self):
        # Without the installation's layout, or holding the user folder, the
        # executable's folder stays; the rest of the uninstall happens.
        for name, kw in [("QEL Invoice bare", {"layout": False}), ("QEL Invoice data", {"user_inside": True})]:
            with self.subTest(name):
                root, user, boxes = self.run_uninstall(name, ["6", "1"], **kw)
                self.assertEqual(boxes[1:], ["QEL Invoice was uninstalled."])
                for path in self.shortcuts():
                    self.assertFalse(os.path.exists(path), path)
                self.assertFalse(self.key_present())
                time.sleep(4)   # longer than the removal's delay would be
                self.assertTrue(os.path.exists(os.path.join(root, "qel-invoice.exe")))
                self.assertEqual(read(os.path.join(user, "facturare.db")), "data")

    def test_no_changes_nothing(self):
        root, user, boxes = self.run_uninstall("QEL Invoice no", ["7"])
        self.assertEqual(len(boxes), 1)
        for path in self.shortcuts():
            self.assertTrue(os.path.exists(path), path)
        self.assertTrue(self.key_present())
        time.sleep(3)   # longer than the removal's delay would be
        self.assertTrue(os.path.exists(os.path.join(root, "qel-invoice.exe")))
        self.assertFalse(os.path.exists(os.path.join(user, "jurnal.txt")), "no start, nothing logged")


if __name__ == "__main__":
    missing = [p for p in (LAUNCHER, os.path.join(CHECKS, "pythonw.exe"), os.path.join(CHECKS, "platform_check.exe"))
               if not os.path.exists(p)]
    if missing:
        sys.exit(run_suite.skip("Windows build missing (cmake --build --preset windows --target all wine_checks): " +
                                ", ".join(missing)))
    program = unittest.main(verbosity=2, exit=False)
    sys.exit(run_suite.verdict(program.result, program.test.countTestCases()))
