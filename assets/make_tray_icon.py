#!/usr/bin/env python3
"""Draws the tray icon: a parachute with a striped canopy carrying a small box.

Writes a 128 x 128 RGBA PNG (transparent background) to the path given as the only
argument. Standard library only, so the build needs nothing beyond Python itself.
"""
import math
import struct
import sys
import zlib

SIZE = 128
SUPERSAMPLE = 4

OUTLINE = (74, 44, 22)
STRIPES = [(226, 54, 54), (246, 139, 38), (250, 206, 48), (64, 176, 86), (52, 116, 214)]
BOX = (196, 140, 80)

CX, CY, RX, RY = 64.0, 60.0, 54.0, 48.0
BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM = 50.0, 94.0, 78.0, 118.0
CORDS = [((12.0, CY), (BOX_LEFT, BOX_TOP)), ((40.0, CY), (BOX_LEFT + 6, BOX_TOP)),
         ((88.0, CY), (BOX_RIGHT - 6, BOX_TOP)), ((116.0, CY), (BOX_RIGHT, BOX_TOP))]


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour at one sub-pixel point, or None where the background shows."""
    # Canopy: the upper half of an ellipse, cut into five stripes by rays from its centre.
    if y <= CY:
        nx, ny = (x - CX) / RX, (y - CY) / RY
        r = math.hypot(nx, ny)
        if r <= 1.0:
            if (1.0 - r) * min(RX, RY) < 2.5 or CY - y < 2.5:
                return OUTLINE
            angle = math.atan2(-(y - CY), x - CX)  # pi at the left edge, 0 at the right
            stripe = min(4, int((math.pi - angle) / (math.pi / 5)))
            for k in range(1, 5):
                boundary = math.pi - k * math.pi / 5
                if abs(math.sin(angle - boundary)) * math.hypot(x - CX, y - CY) < 1.2:
                    return OUTLINE
            return STRIPES[stripe]
    if BOX_LEFT <= x <= BOX_RIGHT and BOX_TOP <= y <= BOX_BOTTOM:
        edge = min(x - BOX_LEFT, BOX_RIGHT - x, y - BOX_TOP, BOX_BOTTOM - y)
        return OUTLINE if edge < 2.5 else BOX
    for a, b in CORDS:
        if segment_distance(x, y, a, b) < 1.1:
            return OUTLINE
    return None


def pixel(px, py):
    total = [0.0, 0.0, 0.0, 0.0]
    n = SUPERSAMPLE * SUPERSAMPLE
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            c = sample(px + (sx + 0.5) / SUPERSAMPLE, py + (sy + 0.5) / SUPERSAMPLE)
            if c is not None:
                total[0] += c[0]
                total[1] += c[1]
                total[2] += c[2]
                total[3] += 1.0
    if total[3] == 0:
        return (0, 0, 0, 0)
    return (round(total[0] / total[3]), round(total[1] / total[3]), round(total[2] / total[3]),
            round(255 * total[3] / n))


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)  # filter: none
        for px in range(SIZE):
            rows.extend(pixel(px, py))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
           png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + png_chunk(b"IEND", b""))
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
