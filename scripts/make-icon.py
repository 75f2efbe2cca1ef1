#!/usr/bin/env python3
"""Draws the Kelvra icon (assets/icon.png): a top view of a quadcopter whose body is a camera lens.

256x217 pixels, 8-bit RGBA on a transparent background. Standard library only: every shape is a
signed distance function, and a pixel's coverage is its distance to the edge clamped to one pixel,
which gives smooth (anti-aliased) edges without supersampling. Because the shapes are distances,
the picture can be drawn at any size: --ico writes the Windows icon of kelvra.exe, the picture
centred on transparent squares of every size in ICO_SIZES.

Usage: python3 scripts/make-icon.py [output path]   (default: assets/icon.png beside this script)
       python3 scripts/make-icon.py --ico OUTPUT.ico
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 256, 217
# The sizes Windows picks from for Explorer, the taskbar and the title bars, at every DPI.
ICO_SIZES = (16, 24, 32, 48, 64, 256)
# Rows above the picture in a 256x256 square: a whole number, so that the largest icon holds
# exactly the pixels of icon.png.
ICO_TOP = (WIDTH - HEIGHT) // 2
CENTER = (128.0, 110.0)
ROTORS = [(50.0, 46.0), (206.0, 46.0), (50.0, 174.0), (206.0, 174.0)]


def hex_color(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255, int(text[2:4], 16) / 255, int(text[4:6], 16) / 255, alpha)


def mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(4))


def coverage(distance, pixel=1.0):
    """Fraction of a pixel (its side in picture units) inside a shape whose signed distance
    (negative inside) is given."""
    return min(1.0, max(0.0, 0.5 - distance / pixel))


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def ring(x, y, cx, cy, r, width):
    return abs(math.hypot(x - cx, y - cy) - r) - width / 2


def segment(x, y, ax, ay, bx, by, width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t) - width / 2


def rounded_box(x, y, cx, cy, half_w, half_h, radius):
    qx = abs(x - cx) - half_w + radius
    qy = abs(y - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def over(dst, color, amount):
    """Composites color (straight alpha) scaled by amount over dst (straight alpha)."""
    a = color[3] * amount
    if a <= 0.0:
        return dst
    out_a = a + dst[3] * (1 - a)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    rgb = tuple((color[i] * a + dst[i] * dst[3] * (1 - a)) / out_a for i in range(3))
    return rgb + (out_a,)


ARM = hex_color("#2c5fc4")
ARM_EDGE = hex_color("#193a7d")
ROTOR_DISC = hex_color("#4e8cff", 0.20)
ROTOR_RING = hex_color("#79aaff")
BLADE = hex_color("#cfe2ff", 0.85)
HUB = hex_color("#e6eef9")
BODY_OUTER = hex_color("#18356f")
BODY_TOP = hex_color("#5b9bff")
BODY_BOTTOM = hex_color("#1f4fb0")
LENS_RING = hex_color("#9ac5ff")
LENS_DARK = hex_color("#07142b")
LENS_INNER_TOP = hex_color("#2d6fe0")
LENS_INNER_BOTTOM = hex_color("#0a2556")
GLINT = hex_color("#ffffff", 0.9)
SHADOW = hex_color("#0b1f47", 0.35)


def pixel(x, y, size=1.0):
    """The colour at picture point (x, y), for an output pixel `size` picture units wide."""
    cx, cy = CENTER
    color = (0.0, 0.0, 0.0, 0.0)

    # Soft shadow under the body for depth.
    shadow = circle(x, y, cx + 3, cy + 6, 58)
    color = over(color, SHADOW, min(1.0, max(0.0, -shadow / 10)))

    # Arms: a darker outline under a lighter core.
    for rx, ry in ROTORS:
        color = over(color, ARM_EDGE, coverage(segment(x, y, cx, cy, rx, ry, 20), size))
    for rx, ry in ROTORS:
        color = over(color, ARM, coverage(segment(x, y, cx, cy, rx, ry, 14), size))

    # Rotors: a translucent disc, two crossed blades, a ring and a hub.
    for index, (rx, ry) in enumerate(ROTORS):
        color = over(color, ROTOR_DISC, coverage(circle(x, y, rx, ry, 38), size))
        angle = math.radians(25 if index in (0, 3) else -25)
        dx, dy = math.cos(angle) * 30, math.sin(angle) * 30
        color = over(color, BLADE, coverage(segment(x, y, rx - dx, ry - dy, rx + dx, ry + dy, 7), size))
        color = over(color, ROTOR_RING, coverage(ring(x, y, rx, ry, 38, 5), size))
        color = over(color, HUB, coverage(circle(x, y, rx, ry, 6), size))

    # Body: a rounded square plate carrying the lens.
    plate = rounded_box(x, y, cx, cy, 54, 54, 22)
    color = over(color, BODY_OUTER, coverage(plate, size))
    color = over(color, mix(BODY_TOP, BODY_BOTTOM, (y - (cy - 50)) / 100), coverage(plate + 4, size))

    # Lens: light ring, dark barrel, blue glass with a gradient, pupil and two glints.
    color = over(color, LENS_RING, coverage(circle(x, y, cx, cy, 40), size))
    color = over(color, LENS_DARK, coverage(circle(x, y, cx, cy, 35), size))
    glass = mix(LENS_INNER_TOP, LENS_INNER_BOTTOM, (y - (cy - 27)) / 54)
    color = over(color, glass, coverage(circle(x, y, cx, cy, 27), size))
    color = over(color, LENS_DARK, coverage(circle(x, y, cx, cy, 12), size))
    color = over(color, GLINT, coverage(circle(x, y, cx - 10, cy - 11, 6), size))
    color = over(color, hex_color("#ffffff", 0.55), coverage(circle(x, y, cx + 9, cy + 9, 3), size))
    return color


def to_bytes(color):
    return bytes(int(round(min(1.0, max(0.0, c)) * 255)) for c in color)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows):
    """Picks, per row, the PNG filter with the smallest sum of absolute residuals."""
    stride = len(rows[0])
    previous = bytes(stride)
    out = bytearray()
    for row in rows:
        candidates = []
        for kind in range(5):
            filtered = bytearray(stride)
            for i in range(stride):
                left = row[i - 4] if i >= 4 else 0
                up = previous[i]
                up_left = previous[i - 4] if i >= 4 else 0
                predictor = (0, left, up, (left + up) // 2, paeth(left, up, up_left))[kind]
                filtered[i] = (row[i] - predictor) & 0xFF
            score = sum(v if v < 128 else 256 - v for v in filtered)
            candidates.append((score, kind, filtered))
        _, kind, filtered = min(candidates, key=lambda c: c[0])
        out.append(kind)
        out += filtered
        previous = row
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows):
    header = struct.pack(">IIBBBBB", len(rows[0]) // 4, len(rows), 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(filter_rows(rows), 9)) + chunk(b"IEND", b""))


def draw_picture():
    """The rows of icon.png: one sample per pixel at its centre."""
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            row += to_bytes(pixel(x + 0.5, y + 0.5))
        rows.append(bytes(row))
    return rows


def draw_square(side):
    """The picture scaled to the width of a side x side square, centred on a transparent ground."""
    scale = WIDTH / side  # picture units per output pixel
    rows = []
    for j in range(side):
        row = bytearray()
        y = (j + 0.5) * scale - ICO_TOP
        for i in range(side):
            x = (i + 0.5) * scale
            inside = 0.0 <= y < HEIGHT
            row += to_bytes(pixel(x, y, scale)) if inside else bytes(4)
        rows.append(bytes(row))
    return rows


def encode_bmp_entry(rows):
    """An icon image in the classic form: a 32-bit BGRA bitmap, bottom row first, of twice the
    height (the colour rows, then the 1-bit transparency mask Windows still reads)."""
    side = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    mask_stride = (side + 31) // 32 * 4
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for i in range(side):
            r, g, b, a = row[i * 4:i * 4 + 4]
            colour += bytes((b, g, r, a))
            if a == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def encode_ico(images):
    """A .ico file of (side, image bytes) entries; 256 is written as 0 in the directory."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for side, data in images:
        directory += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return directory + body


def write_ico(path):
    images = []
    for side in ICO_SIZES:
        rows = draw_square(side)
        # Large entries are stored as PNG, which Windows reads since Vista; the small ones as
        # bitmaps, which every reader of icons understands.
        images.append((side, encode_png(rows) if side >= 256 else encode_bmp_entry(rows)))
    with open(path, "wb") as out:
        out.write(encode_ico(images))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--ico":
        write_ico(sys.argv[2])
        return
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "icon.png")
    path = sys.argv[1] if len(sys.argv) > 1 else default
    with open(path, "wb") as out:
        out.write(encode_png(draw_picture()))


if __name__ == "__main__":
    main()
