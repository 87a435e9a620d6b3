#!/usr/bin/env python3
"""Writes the side picture of the setup's welcome and finish pages: the
application icon on white, in the 164 x 314 pixels those pages show.

Usage: wizard_bitmap.py OUTPUT.bmp

The icon is drawn by resources/windows/make_icon.py at the size it is shown,
so it stays as sharp as the icon itself.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "windows"))
import make_icon  # noqa: E402

WIDTH, HEIGHT, ICON, TOP = 164, 314, 96, 40


def main(path):
    icon = make_icon.render(ICON)
    left = (WIDTH - ICON) // 2
    rows = []
    for y in range(HEIGHT):
        row = bytearray(b"\xff" * (WIDTH * 3))
        if TOP <= y < TOP + ICON:
            src = icon[y - TOP]
            for x in range(ICON):
                r, g, b, a = src[4 * x:4 * x + 4]
                at = 3 * (left + x)
                # BMP keeps blue, green, red; the icon goes over white.
                row[at:at + 3] = bytes(round((c * a + 255 * (255 - a)) / 255) for c in (b, g, r))
        rows.append(bytes(row))
    stride = (WIDTH * 3 + 3) & ~3
    pixels = b"".join(row.ljust(stride, b"\0") for row in reversed(rows))   # bottom row first
    header = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + len(header) + len(pixels), 0, 0, 14 + len(header)))
        f.write(header + pixels)


if __name__ == "__main__":
    main(sys.argv[1])
