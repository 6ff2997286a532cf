#!/usr/bin/env python3
"""Draws the ports bar's four button pictures (34 x 34, 16 colours) and the application icon.

Run from the repository root: python3 tools/make_port_icons.py
Writes res/PORTICONU.png (up), res/PORTICOND.png (pressed), res/PORTICONF.png (focused),
res/PORTICONX.png (disabled, with a red stroke) and res/kestrel.png. Standard library only.
"""
import os
import struct
import zlib

# The 16-colour palette the pictures keep to.
BLACK = (0, 0, 0)
MAROON = (128, 0, 0)
GREEN = (0, 128, 0)
OLIVE = (128, 128, 0)
NAVY = (0, 0, 128)
TEAL = (0, 128, 128)
GREY = (128, 128, 128)
SILVER = (192, 192, 192)
RED = (255, 0, 0)
YELLOW = (255, 255, 0)
BLUE = (0, 0, 255)
WHITE = (255, 255, 255)

SIZE = 34


def new_image(size, colour):
    return [[colour for _ in range(size)] for _ in range(size)]


def put(img, x, y, colour):
    if 0 <= y < len(img) and 0 <= x < len(img[0]):
        img[y][x] = colour


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            put(img, x, y, colour)


def line(img, x0, y0, x1, y1, colour, width=1):
    steps = max(abs(x1 - x0), abs(y1 - y0)) or 1
    for i in range(steps + 1):
        x = round(x0 + (x1 - x0) * i / steps)
        y = round(y0 + (y1 - y0) * i / steps)
        for d in range(width):
            put(img, x + d, y, colour)
            put(img, x, y + d, colour)


def frame(img, raised):
    """A classic three-dimensional button edge."""
    n = len(img) - 1
    outer_lt, outer_rb = (WHITE, BLACK) if raised else (BLACK, WHITE)
    inner_lt, inner_rb = (SILVER, GREY) if raised else (GREY, SILVER)
    line(img, 0, 0, n, 0, outer_lt)
    line(img, 0, 0, 0, n, outer_lt)
    line(img, 0, n, n, n, outer_rb)
    line(img, n, 0, n, n, outer_rb)
    line(img, 1, 1, n - 1, 1, inner_lt)
    line(img, 1, 1, 1, n - 1, inner_lt)
    line(img, 1, n - 1, n - 1, n - 1, inner_rb)
    line(img, n - 1, 1, n - 1, n - 1, inner_rb)


def device(img, dx, dy, muted=False):
    """A terminal (screen on a base) joined by a cable to a D-sub plug."""
    body = GREY if muted else SILVER
    screen = GREY if muted else TEAL
    ink = GREY if muted else BLACK
    plug = GREY if muted else NAVY
    pin = SILVER if muted else YELLOW
    # Terminal: case, screen, a text line on it, the base.
    rect(img, dx + 4, dy + 5, dx + 17, dy + 15, ink)
    rect(img, dx + 5, dy + 6, dx + 16, dy + 14, body)
    rect(img, dx + 7, dy + 8, dx + 14, dy + 12, screen)
    if not muted:
        line(img, dx + 8, dy + 10, dx + 12, dy + 10, WHITE)
    rect(img, dx + 8, dy + 16, dx + 13, dy + 17, ink)
    rect(img, dx + 6, dy + 18, dx + 15, dy + 19, ink)
    # The line: out of the terminal, down and across to the plug.
    line(img, dx + 17, dy + 10, dx + 21, dy + 10, ink, 2)
    line(img, dx + 21, dy + 10, dx + 21, dy + 23, ink, 2)
    line(img, dx + 10, dy + 23, dx + 21, dy + 23, ink, 2)
    line(img, dx + 10, dy + 23, dx + 10, dy + 25, ink, 2)
    # D-sub plug: a trapezoid shell with two rows of pins.
    for row in range(6):
        inset = row // 3
        rect(img, dx + 4 + inset, dy + 25 + row, dx + 17 - inset, dy + 25 + row, plug)
    for i in range(5):
        put(img, dx + 6 + 2 * i, dy + 27, pin)
    for i in range(4):
        put(img, dx + 7 + 2 * i, dy + 29, pin)


def picture(kind):
    img = new_image(SIZE, SILVER)
    if kind == "D":
        frame(img, raised=False)
        device(img, 5, 1)
    else:
        frame(img, raised=True)
        device(img, 4, 0, muted=(kind == "X"))
    if kind == "F":
        # Focus: a dotted rectangle inside the edge.
        for i in range(4, SIZE - 4, 2):
            for x, y in ((i, 3), (i, SIZE - 4), (3, i), (SIZE - 4, i)):
                put(img, x, y, BLACK)
    if kind == "X":
        line(img, 5, SIZE - 6, SIZE - 6, 5, RED, 3)
    return img


def icon():
    size = 48
    img = new_image(size, None)
    rect(img, 2, 2, size - 3, size - 3, NAVY)
    rect(img, 4, 4, size - 5, size - 5, BLUE)
    small = picture("U")
    for y in range(2, SIZE - 2):
        for x in range(2, SIZE - 2):
            img[y + 5][x + 5] = small[y][x]
    return img


def write_png(path, img):
    height, width = len(img), len(img[0])
    raw = bytearray()
    for row in img:
        raw.append(0)
        for px in row:
            raw.extend((0, 0, 0, 0) if px is None else (*px, 255))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def main():
    res = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res")
    for kind in "UDFX":
        write_png(os.path.join(res, "PORTICON%s.png" % kind), picture(kind))
    write_png(os.path.join(res, "kestrel.png"), icon())


if __name__ == "__main__":
    main()
