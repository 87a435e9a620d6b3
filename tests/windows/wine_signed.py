"""The signed release path: a throw-away root and code-signing certificate,
a build configured to sign with them, signatures that verify against that
root and break when a byte changes, and the signed setup's whole life cycle
under Wine.

Usage: python3 wine_signed.py <windows build folder> <signed build folder> <source folder>

The signed folder is configured with the certificate, but nothing is
compiled again: the unsigned build's launcher is put where the link would
put it, and the build's own commands (the signing that follows the link,
the setup's makensis and its signing) run as ninja would run them.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_suite  # noqa: E402

BUILD, SIGNED, SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
LAUNCHER = os.path.join(BUILD, "qel-invoice.exe")
SETUP = os.path.join(SIGNED, "qel-invoice-setup-1.0.0.exe")
HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "not on any command line 7f3a"
PUBLISHER = "QEL Test Publisher"
URL = "https://qel-invoice.example/"
SKIPPED = 77


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def openssl(*args, env=None):
    r = run(["openssl", *args], env=dict(os.environ, **(env or {})))
    assert r.returncode == 0, r.stderr
    return r


def make_certificates(folder):
    """A root, and a code-signing certificate it issued, as PEM (key
    encrypted with PASSWORD) and as a PKCS#12 file (with PASSWORD)."""
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("root.key"), "-out", p("root.pem"),
            "-days", "3", "-subj", "/CN=QEL Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("signer.key"), "-out", p("signer.csr"),
            "-subj", "/CN=%s/O=QEL Test" % PUBLISHER)
    with open(p("signer.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", p("signer.csr"), "-CA", p("root.pem"), "-CAkey", p("root.key"),
            "-CAcreateserial", "-out", p("signer.pem"), "-days", "3", "-extfile", p("signer.ext"))
    env = {"QEL_TEST_PW": PASSWORD}
    openssl("pkcs12", "-export", "-out", p("signer.p12"), "-inkey", p("signer.key"), "-in", p("signer.pem"),
            "-certfile", p("root.pem"), "-passout", "env:QEL_TEST_PW", env=env)
    openssl("pkey", "-in", p("signer.key"), "-aes256", "-out", p("signer-encrypted.key"),
            "-passout", "env:QEL_TEST_PW", env=env)


def verify(path, cafile):
    """(passed, osslsigncode's report) for the file's signature."""
    r = run(["osslsigncode", "verify", "-CAfile", cafile, "-in", path])
    return r.returncode == 0, r.stdout + r.stderr


def changed_copy(path, folder):
    """A copy with one byte changed in the middle of the signed content."""
    copy = os.path.join(folder, "changed-" + os.path.basename(path))
    shutil.copy(path, copy)
    with open(copy, "r+b") as f:
        f.seek(os.path.getsize(copy) // 3)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0x5A]))
    return copy


def ninja_command(target):
    """The command ninja runs for the target in the signed folder."""
    r = run(["ninja", "-C", SIGNED, "-t", "commands", "-s", target])
    assert r.returncode == 0 and r.stdout.strip(), r.stderr
    return r.stdout.strip()


class SignedRelease(run_suite.Steps):
    """Steps in order; each starts from where the one before left off."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="qel-sign-")
        make_certificates(cls.certs)
        cls.cafile = os.path.join(cls.certs, "root.pem")
        cls.env = dict(os.environ, QEL_SIGN_PASSWORD=PASSWORD)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def assertSignedByTheTestPublisher(self, path):
        ok, report = verify(path, self.cafile)
        self.assertTrue(ok, report)
        self.assertIn("Signature verification: ok", report)
        self.assertIn("CN=" + PUBLISHER, report)
        self.assertIn("sha256", report.lower())
        return report

    def test_1_configure_signs_without_keeping_the_password(self):
        shutil.rmtree(SIGNED, ignore_errors=True)
        r = run(["cmake", "-S", SOURCE, "-B", SIGNED, "-G", "Ninja",
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "mingw-w64-x86_64.cmake"),
                 "-DCMAKE_BUILD_TYPE=Release", "-DQEL_BUILD_TESTS=OFF",
                 "-DQEL_SIGN_CERT=" + os.path.join(self.certs, "signer.p12"), "-DQEL_SIGN_URL=" + URL],
                env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Signing qel-invoice.exe and the setup with", r.stdout)
        link, setup = ninja_command("qel-invoice.exe"), ninja_command("packaging/windows/CMakeFiles/installer")
        self.assertIn("sign_file.cmake", link.split("qel-invoice.exe", 1)[1])
        self.assertRegex(setup, r"makensis .* && .*-DFILE=%s .*sign_file\.cmake" % SETUP.replace(".", r"\."))
        for name in ("CMakeCache.txt", "build.ninja"):
            with open(os.path.join(SIGNED, name)) as f:
                self.assertNotIn(PASSWORD, f.read(), name)
        self.assertNotIn(PASSWORD, link + setup)

    def test_2_launcher_signed_in_place_after_the_link(self):
        # The link's output, then what ninja runs after the link in place.
        shutil.copy(LAUNCHER, os.path.join(SIGNED, "qel-invoice.exe"))
        after_link = ninja_command("qel-invoice.exe").split(" && cd ", 1)[1]
        r = run(["sh", "-c", "cd " + after_link], cwd=SIGNED, env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn(PASSWORD, r.stdout + r.stderr)
        report = self.assertSignedByTheTestPublisher(os.path.join(SIGNED, "qel-invoice.exe"))
        self.assertIn(URL, report)
        self.assertIn("QEL Invoice", report)
        self.assertFalse([n for n in os.listdir(SIGNED) if n.startswith(".sign-")], "the password file is gone")

    def test_3_setup_made_from_the_signed_launcher_and_signed(self):
        # What the setup packs besides the launcher is cheap to make: the
        # stand-in backend is built, the rest made by the build's own
        # commands (through ninja they would wait for the whole build).
        r = run(["ninja", "-C", SIGNED, "tests/windows/pythonw.exe"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for output in ("packaging/windows/stand-in/python/pythonw.exe", "packaging/windows/wizard.bmp",
                       "packaging/windows/CMakeFiles/installer"):
            r = run(["sh", "-c", ninja_command(output)], cwd=SIGNED, env=self.env)
            self.assertEqual(r.returncode, 0, output + ":\n" + r.stdout + r.stderr)
        self.assertNotIn(PASSWORD, r.stdout + r.stderr)
        self.assertSignedByTheTestPublisher(SETUP)

    def test_4_a_byte_changed_after_signing_fails(self):
        for path in (SETUP, os.path.join(SIGNED, "qel-invoice.exe")):
            with self.subTest(os.path.basename(path)):
                ok, report = verify(changed_copy(path, self.certs), self.cafile)
                self.assertFalse(ok, report)

    def test_5_pem_certificate_with_an_encrypted_key(self):
        copy = os.path.join(self.certs, "qel-invoice.exe")
        shutil.copy(LAUNCHER, copy)
        r = run(["cmake", "-DTOOL=osslsigncode", "-DFILE=" + copy,
                 "-DCERT=" + os.path.join(self.certs, "signer.pem"),
                 "-DKEY=" + os.path.join(self.certs, "signer-encrypted.key"), "-DNAME=QEL Invoice", "-DURL=" + URL,
                 "-P", os.path.join(SOURCE, "cmake", "sign_file.cmake")], env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertSignedByTheTestPublisher(copy)
        # Another root does not vouch for it.
        other = os.path.join(self.certs, "other")
        os.makedirs(other)
        make_certificates(other)
        self.assertFalse(verify(copy, os.path.join(other, "root.pem"))[0])

    def test_6_signed_setup_installs_upgrades_and_uninstalls_under_wine(self):
        # The whole life cycle, the installed launcher's signature checked
        # at every install.
        r = subprocess.run([sys.executable, os.path.join(HERE, "wine_installer.py"), SIGNED, SETUP],
                           env=dict(os.environ, QEL_SIGN_CAFILE=self.cafile, QEL_SIGN_PUBLISHER=PUBLISHER))
        if r.returncode == SKIPPED:
            self.skipTest("the Wine life cycle was skipped")
        self.assertEqual(r.returncode, 0)


if __name__ == "__main__":
    missing = [tool for tool in ("osslsigncode", "openssl", "makensis", "ninja") if shutil.which(tool) is None]
    if not os.path.isfile(LAUNCHER):
        missing.append(LAUNCHER + " (cmake --build --preset windows)")
    if missing:
        sys.exit(run_suite.skip("signed release not checked, missing: " + ", ".join(missing)))
    program = unittest.main(verbosity=2, exit=False)
    sys.exit(run_suite.verdict(program.result, program.test.countTestCases()))
