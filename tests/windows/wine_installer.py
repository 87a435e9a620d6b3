"""The setup program's whole life cycle under Wine: install, run, upgrade,
uninstall from its registry entry, as a user or a managed install would.

Usage: python3 wine_installer.py <windows build folder> <setup program>

Runs in a fresh Wine prefix of its own, on a private X server (the
uninstaller asks its question in a message box), with the Wine suite's
helpers. Only the setup program and what it leaves behind are looked at.
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_smoke as kit  # noqa: E402  (takes the build folder off the command line)

SETUP = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "")
PRESS = os.path.join(kit.CHECKS, "pythonw.exe")   # its --press mode answers message boxes
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QELInvoice"
# Set by wine_signed.py: the setup and every installed launcher must carry a
# signature by this publisher that verifies against this root.
SIGN_CAFILE = os.environ.get("QEL_SIGN_CAFILE")
SIGN_PUBLISHER = os.environ.get("QEL_SIGN_PUBLISHER")
ENTRY_VALUES = {"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "InstallLocation",
                "UninstallString", "NoModify", "NoRepair", "EstimatedSize"}


def read_link(path):
    """Target, working folder, arguments and icon of a shell link (.lnk)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x4c\0\0\0", path + " is no shell link"
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:                                  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    out = {"target": None}
    if flags & 0x2:                                  # HasLinkInfo
        size, header_size, _, _, base = struct.unpack_from("<IIIII", data, at)
        if header_size >= 0x24:
            wide = at + struct.unpack_from("<I", data, at + 0x1C)[0]
            end = data.index(b"\0\0", wide)
            end += (end - wide) % 2
            out["target"] = data[wide:end].decode("utf-16-le")
        else:
            out["target"] = data[at + base:data.index(b"\0", at + base)].decode("cp1252")
        at += size
    unicode = flags & 0x80
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            width = 2 if unicode else 1
            text = data[at + 2:at + 2 + count * width]
            # Wine counts the terminating NUL, Windows does not.
            out[name] = text.decode("utf-16-le" if unicode else "cp1252").rstrip("\0")
            at += 2 + count * width
    return out


def snapshot(folder):
    """Every file below the folder with its content and modification time."""
    out = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mtime_ns)
    return out


class SetupLifeCycle(kit.run_suite.Steps):
    """One installation's life, step by step; each step starts from where the
    one before left it, so a failed step skips the later ones."""

    @classmethod
    def setUpClass(cls):
        kit.need_prefix()
        cls.xvfb, display = kit.start_display()
        kit.stop_wine()   # the wineserver that booted the prefix has no display
        # The launcher's port is a free one for every Wine process, so a
        # launcher running on this machine's default port is not mistaken for
        # the one under test.
        cls.port = kit.free_port()
        cls.env = dict(kit.wine_env, DISPLAY=display, QEL_PORT=str(cls.port))
        users = [p for p in glob.glob(os.path.join(kit.work, "prefix", "drive_c", "users", "*"))
                 if os.path.basename(p) != "Public"]
        cls.profile = users[0]
        cls.user_folder = os.path.join(cls.profile, "AppData", "Roaming", "QEL Invoice")
        cls.links = [os.path.join(cls.profile, "Desktop", "QEL Invoice.lnk"),
                     os.path.join(cls.profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                                  "Programs", "QEL Invoice.lnk")]
        cls.folder = r"C:\My Apps\QEL Invoice"

    @classmethod
    def tearDownClass(cls):
        kit.stop_wine()
        cls.xvfb.kill()
        cls.xvfb.wait()

    # Helpers

    def host(self, windows_path):
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(kit.work, "prefix", "drive_c", *windows_path[3:].split("\\"))

    def run_setup(self, *args, **env):
        """Runs the setup program as a command prompt would: NSIS reads /D=
        verbatim to the end of the command line, unquoted, blanks and all."""
        command = " ".join([os.path.basename(SETUP)] + list(args))
        return kit.wine(["cmd", "/c", command], env=dict(self.env, **env), cwd=os.path.dirname(SETUP),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120).returncode

    def entry(self):
        """The uninstall entry's values as {name: (type, data)}, or None."""
        r = kit.wine(["reg", "query", KEY], env=self.env, capture_output=True, timeout=60)
        if r.returncode != 0:
            return None
        out = {}
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if m:
                out[m.group(1)] = (m.group(2), m.group(3))
        return out

    def assertSignedIfAsked(self, path):
        if not SIGN_CAFILE:
            return
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", SIGN_CAFILE, "-in", path], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("CN=" + SIGN_PUBLISHER, r.stdout)

    def assertNothingInstalled(self):
        self.assertIsNone(self.entry(), "uninstall entry")
        for link in self.links:
            self.assertFalse(os.path.exists(link), link)

    def assertInstalled(self, folder):
        root = self.host(folder)
        self.assertEqual(sorted(os.listdir(root)), ["app", "python", "qel-invoice.exe"])
        with open(os.path.join(root, "qel-invoice.exe"), "rb") as installed, open(kit.LAUNCHER, "rb") as built:
            self.assertTrue(installed.read() == built.read(), "the installed launcher is the one built")
        self.assertSignedIfAsked(os.path.join(root, "qel-invoice.exe"))
        self.assertTrue(os.path.isfile(os.path.join(root, "python", "pythonw.exe")))
        self.assertTrue(os.path.isfile(os.path.join(root, "app", "run.py")))
        exe = folder + r"\qel-invoice.exe"
        for link in self.links:
            self.assertTrue(os.path.isfile(link), link)
            shortcut = read_link(link)
            self.assertEqual(shortcut["target"].lower(), exe.lower(), link)
            self.assertEqual(shortcut.get("folder", "").lower(), folder.lower(), link)
            self.assertEqual(shortcut.get("arguments", ""), "", link)
            self.assertEqual(shortcut.get("icon", "").lower(), exe.lower(), link)

        entry = self.entry()
        self.assertIsNotNone(entry, "uninstall entry")
        self.assertEqual(set(entry), ENTRY_VALUES)   # no QuietUninstallString: the uninstaller always asks
        version = kit.pe_resources(os.path.join(root, "qel-invoice.exe"))[(16, 1)]
        fixed = version.find(struct.pack("<I", 0xFEEF04BD))
        ms, ls = struct.unpack_from("<II", version, fixed + 8)
        display_version = "%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16)
        self.assertEqual(os.path.basename(SETUP), "qel-invoice-setup-%s.exe" % display_version)
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(root) for n in names)
        self.assertEqual(entry["Publisher"][0], "REG_SZ")
        self.assertNotEqual(entry["Publisher"][1], "")
        self.assertEqual({k: v for k, v in entry.items() if k not in ("Publisher", "EstimatedSize")}, {
            "DisplayName": ("REG_SZ", "QEL Invoice"),
            "DisplayVersion": ("REG_SZ", display_version),
            "DisplayIcon": ("REG_SZ", exe),
            "InstallLocation": ("REG_SZ", folder),
            "UninstallString": ("REG_SZ", '"%s" --uninstall' % exe),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        })
        kind, kib = entry["EstimatedSize"]
        self.assertEqual(kind, "REG_DWORD")
        self.assertAlmostEqual(int(kib, 16), size / 1024, delta=8)

    # Steps, in order

    def test_1_setup_program_is_a_per_user_x86_64_program(self):
        with open(SETUP, "rb") as f:
            pe = f.read(4096)
        at = struct.unpack_from("<I", pe, 0x3C)[0]
        self.assertEqual(struct.unpack_from("<4sH", pe, at), (b"PE\0\0", 0x8664))
        self.assertSignedIfAsked(SETUP)
        manifest = kit.pe_resources(SETUP)[(24, 1)].decode("utf-8")
        # Wine does not enforce this; Windows would ask for an administrator.
        self.assertIn('level="asInvoker"', manifest)

    def test_2_refuses_folders_the_uninstaller_must_not_remove(self):
        # Someone else's files: beside what looks like an earlier
        # installation, as in a downloads folder with a stray copy of the
        # launcher; or in folders named as an installation's are.
        others = {r"C:\Shared": ["notes.txt"],
                  r"C:\Downloads": ["thesis.docx", "qel-invoice.exe", r"app\run.py"],
                  r"C:\Tools": [r"python\python.exe", r"python\Lib\mine.py"],
                  r"C:\Project": [r"app\notes.txt"]}
        for folder, names in others.items():
            for name in names:
                os.makedirs(os.path.dirname(self.host(folder + "\\" + name)), exist_ok=True)
                with open(self.host(folder + "\\" + name), "w") as f:
                    f.write("someone else's")
        user = r"C:\users\%s\AppData\Roaming\QEL Invoice" % os.path.basename(self.profile)
        cases = [
            (r"C:\Shared", {}),                                       # holds other files
            (r"C:\Downloads", {}),                                    # and a launcher beside them
            (r"C:\Tools", {}),                                        # a python folder of its own
            (r"C:\Project", {}),                                      # an app folder of its own
            (user, {}),                                               # the user folder
            (user + r"\program", {}),                                 # inside it
            (r"C:\Outer", {"QEL_USERDIR": r"C:\Outer\data"}),          # holding a user folder set by QEL_USERDIR
            (r"C:\100%\QEL Invoice", {}),                             # cmd would expand a % pair
        ]
        for folder, env in cases:
            with self.subTest(folder=folder):
                before = snapshot(self.host(folder))
                self.assertNotEqual(self.run_setup("/S", "/D=" + folder, **env), 0)
                self.assertNothingInstalled()
                self.assertEqual(snapshot(self.host(folder)), before)
        self.assertFalse(os.path.exists(self.user_folder), "the setup made the user folder")

    def test_3_silent_install_into_a_folder_with_blanks(self):
        self.assertEqual(self.run_setup("/S", "/D=" + self.folder), 0)
        self.assertInstalled(self.folder)
        self.assertFalse(os.path.exists(self.user_folder), "the setup made the user folder")

    def test_4_installed_launcher_runs_and_keeps_the_setup_out(self):
        shortcut = read_link(self.links[0])
        out = os.path.join(kit.work, "launcher.out")
        with open(out, "wb") as f:
            launcher = subprocess.Popen(["wine", shortcut["target"]], cwd=self.host(shortcut["folder"]),
                                        env=dict(self.env, QEL_NOUI="1"), stdin=subprocess.DEVNULL, stdout=f,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            kit.wait_for(lambda: kit.read(out), 60, "the headless line")
            self.assertEqual(kit.get(self.port, "/__ping")[2], "qel-invoice")

            run_py = os.path.join(self.host(self.folder), "app", "run.py")
            with open(run_py, "a") as f:
                f.write("# changed since the install\n")
            before = snapshot(self.host(self.folder))
            # Found by its port (here written as the launcher also reads it),
            # though the target folder is another one ...
            self.assertEqual(self.run_setup("/S", r"/D=C:\Elsewhere\QEL Invoice", QEL_PORT=" 0x%X" % self.port), 4)
            self.assertFalse(os.path.exists(self.host(r"C:\Elsewhere")))
            # ... and by its files in use, though its port is not the one asked.
            self.assertEqual(self.run_setup("/S", QEL_PORT=str(kit.free_port())), 4)
            self.assertEqual(snapshot(self.host(self.folder)), before)
        finally:
            kit.stop_wine()   # the launcher and its backend
            launcher.wait()

    def test_5_upgrade_replaces_the_program_and_keeps_the_user_folder(self):
        root = self.host(self.folder)
        self.assertIn("jurnal.txt", os.listdir(self.user_folder), "the launcher ran")
        with open(os.path.join(self.user_folder, "facturare.db"), "wb") as f:
            f.write(b"SQLite format 3\0 invoices")
        os.makedirs(os.path.join(self.user_folder, "fereastra"), exist_ok=True)
        with open(os.path.join(self.user_folder, "fereastra", "Local State"), "w") as f:
            f.write("{}")
        with open(os.path.join(root, "app", "left-over.py"), "w") as f:
            f.write("# a module a newer version no longer has\n")
        user = snapshot(self.user_folder)

        self.assertEqual(self.run_setup("/S"), 0)   # into the installed folder: no /D
        self.assertInstalled(self.folder)
        self.assertEqual(sorted(os.listdir(os.path.join(root, "app"))), ["run.py"])
        self.assertNotIn("changed since the install", kit.read(os.path.join(root, "app", "run.py")))
        self.assertEqual(snapshot(self.user_folder), user)

        # A damaged installation ("Please reinstall") is repaired in place,
        # whichever part it lost.
        for part in ("app", "python", "qel-invoice.exe"):
            with self.subTest(lost=part):
                lost = os.path.join(root, part)
                shutil.rmtree(lost) if os.path.isdir(lost) else os.remove(lost)
                self.assertEqual(self.run_setup("/S"), 0)
                self.assertInstalled(self.folder)

    def test_6_uninstall_string_removes_everything_but_the_user_folder(self):
        user = snapshot(self.user_folder)
        command = self.entry()["UninstallString"][1]
        program, argument = re.fullmatch(r'"([^"]+)" (.*)', command).groups()
        uninstaller = subprocess.Popen(["wine", program, argument], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pressed = kit.wine([PRESS, "--press", "6", "1"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(uninstaller.wait(timeout=30), 0)
        self.assertEqual(pressed.returncode, 0, pressed.stdout)
        self.assertNothingInstalled()
        kit.wait_for(lambda: not os.path.exists(self.host(self.folder)), 15, "the installation folder to go")
        self.assertTrue(os.path.isdir(self.host(r"C:\My Apps")), "only the installation folder goes")
        self.assertEqual(snapshot(self.user_folder), user)

    def test_7_without_d_installs_into_local_app_data(self):
        self.assertEqual(self.run_setup("/S"), 0)
        local = r"C:\users\%s\AppData\Local\Programs\QEL Invoice" % os.path.basename(self.profile)
        self.assertInstalled(local)


def tearDownModule():
    kit.tearDownModule()


if __name__ == "__main__":
    missing = [p for p in (SETUP, PRESS, kit.LAUNCHER) if not os.path.isfile(p)]
    if missing:
        sys.exit(kit.run_suite.skip("Windows build or setup program missing (cmake --build --preset windows --target "
                                    "all wine_checks installer; the setup needs makensis): " + ", ".join(missing)))
    program = unittest.main(verbosity=2, exit=False)
    sys.exit(kit.run_suite.verdict(program.result, program.test.countTestCases()))
