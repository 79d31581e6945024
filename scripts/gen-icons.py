#!/usr/bin/env python3
"""Draws the approval window's icons: the product shield and one badge per
connector (a coloured rounded square with a letter).

The PNGs are committed under src/corvane/resources/ and embedded at build
time; rerun this script after changing a shape or colour. Standard library
only (zlib + struct), so it runs anywhere python3 does. Output is
deterministic, so a rerun without changes leaves the files byte-identical.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 64
SAMPLES = 4  # per axis; edges are anti-aliased by coverage

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "corvane", "resources")


def arc(cx, cy, r, start_deg, end_deg, steps=14):
    """Points on a circle, angles counter-clockwise with y pointing down the
    screen (so 90 degrees is the top)."""
    points = []
    for i in range(steps + 1):
        t = math.radians(start_deg + (end_deg - start_deg) * i / steps)
        points.append((cx + r * math.cos(t), cy - r * math.sin(t)))
    return points


# Letters as polylines in a unit box (y down), stroked with a round pen.
GLYPHS = {
    "A": [[(0.0, 1.0), (0.5, 0.0), (1.0, 1.0)], [(0.22, 0.62), (0.78, 0.62)]],
    "C": [arc(0.55, 0.5, 0.5, 42, 318)],
    "D": [[(0.45, 0.0), (0.05, 0.0), (0.05, 1.0), (0.45, 1.0)], arc(0.45, 0.5, 0.5, 90, -90)],
    "J": [[(0.3, 0.0), (0.95, 0.0)], [(0.75, 0.0), (0.75, 0.68)], arc(0.45, 0.68, 0.3, 0, -180)],
    "M": [[(0.0, 1.0), (0.0, 0.0), (0.5, 0.62), (1.0, 0.0), (1.0, 1.0)]],
    "P": [[(0.05, 1.0), (0.05, 0.0), (0.55, 0.0)], arc(0.55, 0.27, 0.27, 90, -90), [(0.55, 0.54), (0.05, 0.54)]],
    "S": [arc(0.5, 0.25, 0.25, 25, 270) + arc(0.5, 0.75, 0.25, 90, -155)],
    "T": [[(0.0, 0.0), (1.0, 0.0)], [(0.5, 0.0), (0.5, 1.0)]],
}

CONNECTORS = {
    "gmail": ("M", (0xEA, 0x43, 0x35)),
    "drive": ("D", (0x1E, 0x8E, 0x3E)),
    "calendar": ("C", (0x42, 0x85, 0xF4)),
    "contacts": ("P", (0x7E, 0x57, 0xC2)),
    "tasks": ("T", (0x1A, 0x73, 0xE8)),
    "apps_script": ("A", (0xE3, 0x74, 0x00)),
    "slack": ("S", (0x4A, 0x15, 0x4B)),
    "jira": ("J", (0x00, 0x52, 0xCC)),
    "confluence": ("C", (0x17, 0x2B, 0x4D)),
    "salesforce": ("S", (0x00, 0xA1, 0xE0)),
    "telegram": ("T", (0x22, 0x9E, 0xD9)),
}

SHIELD_TOP = (0x3B, 0x7B, 0xF0)
SHIELD_BOTTOM = (0x1D, 0x4F, 0xB8)
WHITE = (0xFF, 0xFF, 0xFF)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    cx, cy = ax + t * dx - px, ay + t * dy - py
    return math.sqrt(cx * cx + cy * cy)


def stroke_test(polylines, width):
    """A point test for polylines (already in unit icon coordinates)."""
    half = width / 2
    segments = [(a, b) for line in polylines for a, b in zip(line, line[1:])]

    def inside(x, y):
        return any(segment_distance(x, y, a[0], a[1], b[0], b[1]) <= half for a, b in segments)

    return inside


def place(polylines, left, top, width, height):
    return [[(left + x * width, top + y * height) for x, y in line] for line in polylines]


def rounded_square(margin, radius):
    def inside(x, y):
        lo, hi = margin + radius, 1 - margin - radius
        dx = max(lo - x, 0.0, x - hi)
        dy = max(lo - y, 0.0, y - hi)
        return dx * dx + dy * dy <= radius * radius and margin <= x <= 1 - margin and margin <= y <= 1 - margin

    return inside


def shield_shape(x, y):
    top, waist, bottom, half = 0.08, 0.48, 0.95, 0.37
    if y < top or y > bottom:
        return False
    if y <= waist:
        # Shoulders dip slightly towards the middle of the top edge.
        edge = top + 0.05 * (1 - ((x - 0.5) / half) ** 2) if abs(x - 0.5) <= half else top
        return abs(x - 0.5) <= half and y >= edge
    t = (y - waist) / (bottom - waist)
    return abs(x - 0.5) <= half * (1 - t * t)


def render(layers):
    """layers: (inside(x, y) -> bool, colour(y) -> rgb), painted in order."""
    rows = []
    step = 1.0 / (SIZE * SAMPLES)
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    y = (py * SAMPLES + sy + 0.5) * step
                    colour = None
                    for inside, fill in layers:
                        if inside(x, y):
                            colour = fill(y)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            if a:
                row += bytes([round(r / a), round(g / a), round(b / a), round(255 * a / SAMPLES**2)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    signature = b"\x89PNG\r\n\x1a\n"
    return signature + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def solid(rgb):
    return lambda _y: rgb


def shield():
    def gradient(y):
        t = min(1.0, max(0.0, (y - 0.08) / 0.87))
        return tuple(round(a + (b - a) * t) for a, b in zip(SHIELD_TOP, SHIELD_BOTTOM))

    tick = stroke_test([[(0.33, 0.5), (0.45, 0.63), (0.68, 0.37)]], 0.09)
    return render([(shield_shape, gradient), (tick, solid(WHITE))])


def badge(letter, rgb):
    width = 0.5 if letter == "M" else 0.4
    letter_lines = place(GLYPHS[letter], 0.5 - width / 2, 0.27, width, 0.46)
    return render([(rounded_square(0.03, 0.2), solid(rgb)), (stroke_test(letter_lines, 0.1), solid(WHITE))])


def write(relative_path, data):
    path = os.path.join(ROOT, relative_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    print(f"{relative_path}: {len(data)} bytes")


def main():
    write("icon_64.png", png(shield()))
    for name, (letter, rgb) in CONNECTORS.items():
        write(os.path.join("connector_icons", name + ".png"), png(badge(letter, rgb)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
