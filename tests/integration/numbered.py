"""Numbered pictures: a picture's number written into its brightness, readable again after
H.264 and JPEG, and the tools to make and read such pictures with FFmpeg.

A picture is a grid of 8 × 4 cells. Cells 0–15 carry the bits of the number (lowest first),
light for 1 and dark for 0; cells 16–31 carry the same bits inverted. A bit is read as which of
its two cells is brighter, so the reading does not depend on levels or range, and a picture
whose pairs are not clearly apart (a grey picture before a key frame, a smeared one) reads as
no number at all.
"""

import subprocess

COLUMNS, ROWS, BITS = 8, 4, 16
DARK, LIGHT = 40, 215
LIMIT = 1 << BITS
CANVAS = (1920, 1080)


def picture(number, width, height):
    """The grey picture (one byte a pixel) for `number` at width × height."""
    bits = [(number >> i) & 1 for i in range(BITS)]
    levels = bits + [1 - b for b in bits]
    edges = [width * c // COLUMNS for c in range(COLUMNS + 1)]
    heights = [height * r // ROWS for r in range(ROWS + 1)]
    rows = []
    for r in range(ROWS):
        line = b"".join(bytes([LIGHT if levels[r * COLUMNS + c] else DARK]) * (edges[c + 1] - edges[c])
                        for c in range(COLUMNS))
        rows.append(line * (heights[r + 1] - heights[r]))
    return b"".join(rows)


def fitted(width, height, canvas=CANVAS):
    """Where a width × height picture lands on the canvas: (x, y, w, h), scaled to fit with its
    aspect ratio kept and centred."""
    cw, ch = canvas
    if width * ch >= height * cw:
        w, h = cw, round(height * cw / width)
    else:
        w, h = round(width * ch / height), ch
    return (cw - w) // 2, (ch - h) // 2, w, h


def read_number(gray, size, area):
    """The number in one decoded grey picture (`size` = its width, height) whose numbered
    picture covers `area` (x, y, w, h, in the same pixels); None when it does not read clearly."""
    width, _ = size
    x0, y0, w, h = area
    means = []
    for index in range(COLUMNS * ROWS):
        r, c = divmod(index, COLUMNS)
        # The middle half of the cell, away from edges that scaling and coding blur.
        left, right = x0 + w * (4 * c + 1) // (4 * COLUMNS), x0 + w * (4 * c + 3) // (4 * COLUMNS)
        top, bottom = y0 + h * (4 * r + 1) // (4 * ROWS), y0 + h * (4 * r + 3) // (4 * ROWS)
        values = [gray[y * width + x] for y in range(top, max(bottom, top + 1))
                  for x in range(left, max(right, left + 1))]
        means.append(sum(values) / len(values))
    number = 0
    for bit in range(BITS):
        difference = means[bit] - means[bit + BITS]
        if abs(difference) < (LIGHT - DARK) / 3:
            return None
        if difference > 0:
            number |= 1 << bit
    return number


def decode_gray(jpegs, size=(192, 108)):
    """Decodes JPEG pictures (bytes each) to grey pictures of `size` with FFmpeg, in order."""
    if not jpegs:
        return []
    width, height = size
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "mjpeg", "-i", "pipe:0", "-vf",
         "scale=%d:%d:flags=area" % size, "-fps_mode", "passthrough", "-f", "rawvideo",
         "-pix_fmt", "gray", "pipe:1"],
        input=b"".join(jpegs), capture_output=True, check=True)
    step = width * height
    return [result.stdout[i:i + step] for i in range(0, len(result.stdout), step)]


def read_numbers(jpegs, source=(640, 360), size=(192, 108)):
    """The number of each picture (None where it does not read), for pictures of a source of
    size `source` fitted onto the 1920 × 1080 canvas."""
    x, y, w, h = fitted(*source)
    sx, sy = size[0] / CANVAS[0], size[1] / CANVAS[1]
    area = (round(x * sx), round(y * sy), round(w * sx), round(h * sy))
    return [read_number(gray, size, area) for gray in decode_gray(jpegs, size)]


def split_jpegs(data):
    """Cuts back-to-back JPEG pictures as Kelvra's picture reader does: from FF D8 to the first FF D9
    after it. Returns the pictures and the bytes of an unfinished one."""
    pictures = []
    at = 0
    while True:
        start = data.find(b"\xff\xd8", at)
        if start < 0:
            return pictures, b""
        end = data.find(b"\xff\xd9", start + 2)
        if end < 0:
            return pictures, data[start:]
        pictures.append(data[start:end + 2])
        at = end + 2
