#!/usr/bin/env python3
"""Draws the application icon and writes its PNG sizes and qel-invoice.ico.

Standard library only, and deterministic: the same script always gives the
same pixels. Run it from anywhere after changing the drawing; commit what it
writes (icon/*.png and qel-invoice.ico beside this file).

The picture: a white invoice sheet with a folded corner and three lines of
text on a blue rounded square, with a green paid-mark in the lower right.
Every shape is a signed distance field, so each size is drawn at its own
resolution with edges anti-aliased over one pixel instead of being scaled
down from a large bitmap.
"""
import math
import os
import struct
import zlib

SIZES = (256, 128, 64, 48, 32, 24, 16)
HERE = os.path.dirname(os.path.abspath(__file__))


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) / 255 for i in (1, 3, 5))


BLUE_TOP = hex_rgb("#3479E0")
BLUE_BOTTOM = hex_rgb("#1A4C9C")
PAPER = hex_rgb("#FFFFFF")
FOLD = hex_rgb("#C7D7F2")
INK = hex_rgb("#8FA8D2")
GREEN = hex_rgb("#24A865")


def round_rect(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - r


def convex_polygon(x, y, pts):
    """Distance to a convex polygon given clockwise (y down); exact enough at
    its edges, which is all anti-aliasing needs."""
    d = -1e9
    n = len(pts)
    for i in range(n):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # Outward normal of a clockwise edge in y-down coordinates.
        nx, ny = ey / length, -ex / length
        d = max(d, (x - ax) * nx + (y - ay) * ny)
    return d


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def segment(x, y, ax, ay, bx, by, r):
    px, py, ex, ey = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * ex + py * ey) / (ex * ex + ey * ey)))
    return math.hypot(px - ex * t, py - ey * t) - r


SHEET = [(0.27, 0.16), (0.60, 0.16), (0.73, 0.29), (0.73, 0.84), (0.27, 0.84)]
FOLD_TRIANGLE = [(0.60, 0.16), (0.73, 0.29), (0.60, 0.29)]
LINES = [(0.34, 0.36, 0.52), (0.34, 0.47, 0.66), (0.34, 0.58, 0.66)]


def layers(x, y):
    """(distance, colour) from the bottom layer up, for one point."""
    t = min(max((y - 0.06) / 0.88, 0.0), 1.0)
    blue = tuple(a + (b - a) * t for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
    yield round_rect(x, y, 0.06, 0.06, 0.94, 0.94, 0.19), blue
    yield convex_polygon(x, y, SHEET), PAPER
    yield convex_polygon(x, y, FOLD_TRIANGLE), FOLD
    for x0, ly, x1 in LINES:
        yield segment(x, y, x0, ly, x1, ly, 0.026), INK
    yield circle(x, y, 0.69, 0.74, 0.175), PAPER
    yield circle(x, y, 0.69, 0.74, 0.14), GREEN
    check = min(segment(x, y, 0.625, 0.745, 0.672, 0.792, 0.022),
                segment(x, y, 0.672, 0.792, 0.76, 0.69, 0.022))
    yield check, PAPER


def render(size):
    """Straight-alpha RGBA rows."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            x, y = (px + 0.5) / size, (py + 0.5) / size
            r = g = b = a = 0.0   # premultiplied
            for dist, (cr, cg, cb) in layers(x, y):
                cover = min(max(0.5 - dist * size, 0.0), 1.0)
                if cover == 0.0:
                    continue
                r = cr * cover + r * (1 - cover)
                g = cg * cover + g * (1 - cover)
                b = cb * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                row += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255), round(a * 255)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file whose entries are PNG images, largest first."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    os.makedirs(os.path.join(HERE, "icon"), exist_ok=True)
    images = []
    for size in SIZES:
        data = png(size, render(size))
        with open(os.path.join(HERE, "icon", "qel-invoice-%d.png" % size), "wb") as f:
            f.write(data)
        images.append((size, data))
    with open(os.path.join(HERE, "qel-invoice.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
