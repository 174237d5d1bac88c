#!/usr/bin/env python3
"""Draws the Zelto icon and writes every file of icons/.

An indigo rounded square with a light five-pointed star and two sparkles, on a
transparent background. Standard library only: shapes are sampled on a 4x4 grid
per pixel for smooth edges and the PNG/ICO files are assembled by hand.

    tools/icon_generator.py            # writes icons/ beside this script's parent
"""

import math
import os
import struct
import sys
import zlib

SAMPLES = 4
TOP = (0x81, 0x8C, 0xF8)     # indigo-400, top left
BOTTOM = (0x43, 0x38, 0xCA)  # indigo-700, bottom right
STAR = (0xF5, 0xF3, 0xFF)    # violet-50
SPARKLE = (0xE0, 0xE7, 0xFF)  # indigo-100


def rounded_square(x, y):
    """Inside the rounded square of the unit canvas (margin 1/16, radius 0.2)."""
    lo, hi, r = 1 / 16, 15 / 16, 0.2
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def star_points(cx, cy, outer, inner, points, turn=-math.pi / 2):
    pts = []
    for i in range(points * 2):
        radius = outer if i % 2 == 0 else inner
        angle = turn + i * math.pi / points
        pts.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    return pts


def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


STAR_POLY = star_points(0.5, 0.53, 0.29, 0.125, 5)
SPARKLES = [star_points(0.76, 0.25, 0.095, 0.025, 4),
            star_points(0.25, 0.78, 0.065, 0.018, 4)]


def sample(x, y):
    """Colour (r, g, b) or None for transparent at canvas point (x, y)."""
    if not rounded_square(x, y):
        return None
    if inside(STAR_POLY, x, y):
        return STAR
    for sparkle in SPARKLES:
        if inside(sparkle, x, y):
            return SPARKLE
    t = (x + y) / 2
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))


def render(size):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = sample((px + (sx + 0.5) / SAMPLES) / size,
                               (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An .ico whose entries are PNG images (read by every current system)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(root, exist_ok=True)
    images = {size: png(size, render(size)) for size in (16, 32, 48, 128, 256, 512)}
    files = {
        "32x32.png": images[32],
        "128x128.png": images[128],
        "128x128@2x.png": images[256],
        "icon.png": images[512],
        "icon.ico": ico([(s, images[s]) for s in (16, 32, 48, 256)]),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        print(f"icons/{name}: {len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
