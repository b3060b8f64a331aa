#!/usr/bin/env python3
"""Draws the exam client's icon for the desktop menu: a sheet of paper with lines on a blue
rounded square, and a clock face over its corner, in the colours of the window pictures.

    python3 assets/make-icon.py [FOLDER]

Writes examclient-SIZE.png for each size the desktop's icon theme uses (16 to 256 pixels), into
FOLDER or beside this script. Standard library only; the shapes are sampled 4 x 4 times a pixel
for smooth edges, and the output is the same byte for byte on every run.
"""
import importlib.util
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 128, 256)
SAMPLES = 4  # per pixel and axis

# The window pictures' own blues and white, from the script that draws them (no byte code is left
# beside it).
sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location(
    "make_assets", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-assets.py"))
_assets = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_assets)
NAVY, BLUE, WHITE = _assets.NAVY, _assets.BLUE, _assets.WHITE
LINE = (150, 166, 188)
SHADOW = (16, 36, 66)
GOLD = (236, 168, 60)
DARK = (64, 44, 20)


def rounded_box(x0, y0, x1, y1, radius):
    """A test for points inside the box with rounded corners (unit coordinates, 0 to 1)."""
    def inside(x, y):
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bar(x0, y0, x1, y1, width):
    """A stroke from (x0, y0) to (x1, y1) with round ends."""
    length2 = (x1 - x0) ** 2 + (y1 - y0) ** 2

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / length2))
        px, py = x0 + t * (x1 - x0), y0 + t * (y1 - y0)
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2
    return inside


def background(x, y):
    """The square's blue, lighter at the top."""
    return tuple(round(BLUE[i] + (NAVY[i] - BLUE[i]) * y) for i in range(3))


# Painted in order, each over the ones before: (test, colour or function of the point, opacity).
SHAPES = [
    (rounded_box(0.04, 0.04, 0.96, 0.96, 0.18), background, 1.0),
    (rounded_box(0.25, 0.17, 0.71, 0.83, 0.03), SHADOW, 0.35),  # the paper's shadow
    (rounded_box(0.22, 0.14, 0.68, 0.80, 0.03), WHITE, 1.0),
    (bar(0.30, 0.27, 0.60, 0.27, 0.045), LINE, 1.0),
    (bar(0.30, 0.37, 0.60, 0.37, 0.045), LINE, 1.0),
    (bar(0.30, 0.47, 0.52, 0.47, 0.045), LINE, 1.0),
    (disc(0.70, 0.71, 0.21), WHITE, 1.0),  # the clock's rim
    (disc(0.70, 0.71, 0.17), GOLD, 1.0),
    (bar(0.70, 0.71, 0.70, 0.59, 0.04), DARK, 1.0),
    (bar(0.70, 0.71, 0.79, 0.71, 0.04), DARK, 1.0),
]


def draw(size):
    """RGBA rows of the icon at size x size pixels."""
    rows = []
    offsets = [(i + 0.5) / SAMPLES for i in range(SAMPLES)]
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for oy in offsets:
                for ox in offsets:
                    x, y = (px + ox) / size, (py + oy) / size
                    colour, alpha = (0.0, 0.0, 0.0), 0.0
                    for inside, paint, opacity in SHAPES:
                        if inside(x, y):
                            c = paint(x, y) if callable(paint) else paint
                            colour = tuple(colour[i] * (1 - opacity) + c[i] * opacity for i in range(3))
                            alpha = alpha * (1 - opacity) + opacity
                    r, g, b, a = r + colour[0] * alpha, g + colour[1] * alpha, b + colour[2] * alpha, a + alpha
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        with open(os.path.join(folder, "examclient-%d.png" % size), "wb") as f:
            f.write(png(size, size, draw(size)))


if __name__ == "__main__":
    main()
