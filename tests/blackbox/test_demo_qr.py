"""The demo backend's own QR encoder against the system's qrcode package:
with the mask fixed, both must draw the very same modules, across the
version boundaries that change the layout (alignment patterns, version
information, a 16-bit length)."""

import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("QEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
DEMO = os.path.join(SOURCE, "examples", "demo-backend")
sys.path.insert(0, DEMO)

import qr_svg  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
TEXTS = ["http://192.168.1.20:47901/pair?t=0123456789abcdef0123456789abcdef", "A", "x" * 14, "é→ü" * 5,
         "y" * 120, "z" * 200, "w" * 700]

REFERENCE = r"""
import json, sys
import qrcode, qrcode.util
out = []
for text in json.load(sys.stdin):
    row = []
    for mask in range(8):
        q = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_M, border=0, mask_pattern=mask)
        q.add_data(qrcode.util.QRData(text.encode(), mode=qrcode.util.MODE_8BIT_BYTE))
        q.make(fit=True)
        row.append(q.get_matrix())
    out.append(row)
json.dump(out, sys.stdout)
"""


def reference_matrices():
    import json
    try:
        p = subprocess.run([SYSTEM_PYTHON, "-c", REFERENCE], input=json.dumps(TEXTS), capture_output=True,
                           text=True, timeout=120)
    except FileNotFoundError:
        return None
    return json.loads(p.stdout) if p.returncode == 0 else None


class DemoQr(unittest.TestCase):
    def test_matches_the_system_qrcode_package_mask_by_mask(self):
        ref = reference_matrices()
        if ref is None:
            self.skipTest("python3-qrcode is not importable by " + SYSTEM_PYTHON)
        for text, matrices in zip(TEXTS, ref):
            for mask, want in enumerate(matrices):
                with self.subTest(length=len(text), mask=mask):
                    self.assertEqual(qr_svg.qr_matrix(text, mask), want)

    def test_svg_draws_each_dark_module_once_inside_a_quiet_zone(self):
        text = TEXTS[0]
        m = qr_svg.qr_matrix(text)
        self.assertEqual(len(m), 37)   # version 5
        svg = ET.fromstring(qr_svg.qr_svg(text))
        self.assertEqual(svg.get("viewBox"), "0 0 45 45")
        path = svg.find("{http://www.w3.org/2000/svg}path").get("d")
        self.assertEqual(path.count("M"), sum(map(sum, m)))
        self.assertTrue(path.startswith("M4,4h1v1h-1z"))   # the finder's corner

    def test_refuses_what_no_qr_code_holds(self):
        with self.assertRaises(qr_svg.TooLong):
            qr_svg.qr_matrix("x" * 2332)
        self.assertEqual(len(qr_svg.qr_matrix("x" * 2331)), 177)


if __name__ == "__main__":
    unittest.main()
