#!/usr/bin/env python3
"""Draws the application icon for the desktop's icon theme: the tray icon's parachute.

Usage: make_icons.py OUT_DIR SIZE...
       make_icons.py --rgba OUT_FILE SIZE...
Writes OUT_DIR/SIZExSIZE/apps/brackenfly.png for every size and
OUT_DIR/scalable/apps/brackenfly.svg (the icon theme's layout),
all from the geometry of assets/make_tray_icon.py, so every size shows the same picture.
With --rgba it writes the sizes' raw 8-bit RGBA pixels, one after the other, for the window
icon (the program then needs no image decoder).
"""
import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets"))
import make_tray_icon as art  # noqa: E402


def pixel(px, py, scale, supersample):
    total = [0.0, 0.0, 0.0, 0.0]
    for sy in range(supersample):
        for sx in range(supersample):
            c = art.sample((px + (sx + 0.5) / supersample) * scale,
                           (py + (sy + 0.5) / supersample) * scale)
            if c is not None:
                total[0] += c[0]
                total[1] += c[1]
                total[2] += c[2]
                total[3] += 1.0
    if total[3] == 0:
        return (0, 0, 0, 0)
    n = supersample * supersample
    return (round(total[0] / total[3]), round(total[1] / total[3]), round(total[2] / total[3]),
            round(255 * total[3] / n))


def rgba_rows(size, filter_bytes):
    # Small sizes need the finer sampling; large ones have pixels enough of their own.
    supersample = 4 if size <= 64 else 2
    scale = art.SIZE / size
    rows = bytearray()
    for py in range(size):
        if filter_bytes:
            rows.append(0)
        for px in range(size):
            rows.extend(pixel(px, py, scale, supersample))
    return rows


def png(size):
    rows = rgba_rows(size, True)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + art.png_chunk(b"IHDR", header) +
            art.png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + art.png_chunk(b"IEND", b""))


def colour(rgb):
    return "#%02x%02x%02x" % rgb


def ellipse_point(angle, inset=0.0):
    """Where a ray from the canopy's centre at `angle` (pi: left, 0: right) meets its rim."""
    rx, ry = art.RX - inset, art.RY - inset
    dx, dy = math.cos(angle), -math.sin(angle)
    t = 1.0 / math.sqrt((dx / rx) ** 2 + (dy / ry) ** 2)
    return art.CX + t * dx, art.CY + t * dy


def svg():
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" '
             'viewBox="0 0 128 128">']
    outline = colour(art.OUTLINE)
    for k, stripe in enumerate(art.STRIPES):
        a0 = math.pi - k * math.pi / 5
        a1 = math.pi - (k + 1) * math.pi / 5
        x0, y0 = ellipse_point(a0)
        x1, y1 = ellipse_point(a1)
        parts.append('<path d="M%.2f %.2f L%.2f %.2f A%.2f %.2f 0 0 1 %.2f %.2f Z" fill="%s"/>' %
                     (art.CX, art.CY, x0, y0, art.RX, art.RY, x1, y1, colour(stripe)))
    for k in range(1, 5):
        x, y = ellipse_point(math.pi - k * math.pi / 5)
        parts.append('<line x1="%.2f" y1="%.2f" x2="%.2f" y2="%.2f" stroke="%s" '
                     'stroke-width="2.4"/>' % (art.CX, art.CY, x, y, outline))
    # The rim and the canopy's lower edge, drawn inside the shape as the bitmap draws them.
    left_x, left_y = ellipse_point(math.pi, 1.25)
    right_x, right_y = ellipse_point(0.0, 1.25)
    parts.append('<path d="M%.2f %.2f A%.2f %.2f 0 0 1 %.2f %.2f Z" fill="none" stroke="%s" '
                 'stroke-width="2.5" stroke-linejoin="round"/>' %
                 (left_x, left_y - 1.25, art.RX - 1.25, art.RY - 1.25, right_x, right_y - 1.25,
                  outline))
    for a, b in art.CORDS:
        parts.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                     'stroke-width="2.2" stroke-linecap="round"/>' % (a[0], a[1], b[0], b[1], outline))
    parts.append('<rect x="%.2f" y="%.2f" width="%.2f" height="%.2f" fill="%s" stroke="%s" '
                 'stroke-width="2.5"/>' %
                 (art.BOX_LEFT + 1.25, art.BOX_TOP + 1.25, art.BOX_RIGHT - art.BOX_LEFT - 2.5,
                  art.BOX_BOTTOM - art.BOX_TOP - 2.5, colour(art.BOX), outline))
    parts.append("</svg>\n")
    return "\n".join(parts)


def main():
    if sys.argv[1] == "--rgba":
        with open(sys.argv[2], "wb") as f:
            for size in (int(s) for s in sys.argv[3:]):
                f.write(rgba_rows(size, False))
        return
    out = sys.argv[1]
    for size in (int(s) for s in sys.argv[2:]):
        folder = os.path.join(out, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "brackenfly.png"), "wb") as f:
            f.write(png(size))
    os.makedirs(os.path.join(out, "scalable", "apps"), exist_ok=True)
    with open(os.path.join(out, "scalable", "apps", "brackenfly.svg"), "w") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
