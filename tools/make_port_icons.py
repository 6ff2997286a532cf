#!/usr/bin/env python3
"""Draws the ports bar's four button pictures (34 x 34, 16 colours) and the application icon.

Run from the repository root: python3 tools/make_port_icons.py
Writes res/PORTICONU.png (up), res/PORTICOND.png (pressed), res/PORTICONF.png (focused),
res/PORTICONX.png (disabled, with a red stroke) and res/kestrel.png, and the installed icon set
drawn from that same application picture: packaging/icons/hicolor/<n>x<n>/apps/<id>.png at the
usual sizes and packaging/icons/hicolor/scalable/apps/<id>.svg. Standard library only.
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
            raw.extend((0, 0, 0, 0) if px is None else (px if len(px) == 4 else (*px, 255)))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


# The desktop entry, the metainfo and the icon files share this name.
APP_ID = "org.velmora.kestrel"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def resample(img, size):
    """Area-weighted resampling to size x size, with colours weighted by their coverage, so that
    the pixel picture keeps its shapes both smaller (averaged) and larger (sharp inside each source
    pixel, blended only where two meet)."""
    src = len(img)
    scale = src / size
    out = []
    for ty in range(size):
        row = []
        y0, y1 = ty * scale, (ty + 1) * scale
        for tx in range(size):
            x0, x1 = tx * scale, (tx + 1) * scale
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(int(y0), min(src, int(y1 + 0.999999))):
                wy = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), min(src, int(x1 + 0.999999))):
                    wx = min(x1, sx + 1) - max(x0, sx)
                    px = img[sy][sx]
                    if px is None or wx <= 0 or wy <= 0:
                        continue
                    w = wx * wy
                    acc[0] += px[0] * w
                    acc[1] += px[1] * w
                    acc[2] += px[2] * w
                    acc[3] += w
            cover = acc[3] / (scale * scale)
            if cover < 1e-6:
                row.append(None)
            else:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(255 * cover),))
        out.append(row)
    return out


def write_svg(path, img):
    """The picture as one rectangle per run of a colour on a row, drawn without smoothing."""
    size = len(img)
    parts = []
    for y, row in enumerate(img):
        x = 0
        while x < size:
            px = row[x]
            end = x
            while end < size and row[end] == px:
                end += 1
            if px is not None:
                parts.append('<rect x="%d" y="%d" width="%d" height="1" fill="#%02x%02x%02x"/>'
                             % (x, y, end - x, *px))
            x = end
    with open(path, "w") as out:
        out.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
                  'viewBox="0 0 %d %d" shape-rendering="crispEdges">\n' % (size, size, size, size))
        out.write("\n".join(parts))
        out.write("\n</svg>\n")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    res = os.path.join(root, "res")
    for kind in "UDFX":
        write_png(os.path.join(res, "PORTICON%s.png" % kind), picture(kind))
    app_icon = icon()
    write_png(os.path.join(res, "kestrel.png"), app_icon)

    hicolor = os.path.join(root, "packaging", "icons", "hicolor")
    for size in ICON_SIZES:
        folder = os.path.join(hicolor, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        scaled = app_icon if size == len(app_icon) else resample(app_icon, size)
        write_png(os.path.join(folder, APP_ID + ".png"), scaled)
    folder = os.path.join(hicolor, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    write_svg(os.path.join(folder, APP_ID + ".svg"), app_icon)


if __name__ == "__main__":
    main()
