#!/usr/bin/env python3
"""Draws the application icon and writes it as ui/icon.ico: six 32-bit PNG images of 16, 32,
48, 64, 128 and 256 pixels. Each is a square with rounded corners (the corner pixels fully
transparent, their neighbours partly), filled with a diagonal gradient from dark blue (#262EA0,
top left) to bright blue (#2A82FD, bottom right), with a white play triangle pointing right in
the middle. Edges are smoothed by sampling each pixel on a grid; colours are not premultiplied.

Usage: tools/make_icon.py [OUTPUT]   (default: ui/icon.ico beside this script's folder)
"""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
DARK = (0x26, 0x2E, 0xA0)
BRIGHT = (0x2A, 0x82, 0xFD)
WHITE = (255, 255, 255)
# Corner radius as a share of the side. Above 3.42 pixels the corner pixel lies wholly outside
# the arc (its inner corner is (r - 1) * sqrt(2) > r from the arc's centre), so it stays clear
# even in the 16-pixel image.
RADIUS = 0.22
# The play triangle, in shares of the side: its centroid sits near the middle.
TRIANGLE = ((0.36, 0.27), (0.36, 0.73), (0.76, 0.50))


def inside_rounded_square(x, y, side, r):
    cx = min(max(x, r), side - r)
    cy = min(max(y, r), side - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_triangle(x, y, tri):
    (ax, ay), (bx, by), (cx, cy) = tri
    d1 = (x - bx) * (ay - by) - (ax - bx) * (y - by)
    d2 = (x - cx) * (by - cy) - (bx - cx) * (y - cy)
    d3 = (x - ax) * (cy - ay) - (cx - ax) * (y - ay)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def gradient(x, y, side):
    t = min(max((x + y) / (2.0 * side), 0.0), 1.0)
    return tuple(d + (b - d) * t for d, b in zip(DARK, BRIGHT))


def draw(side):
    grid = 8 if side <= 64 else 4
    r = RADIUS * side
    tri = tuple((px * side, py * side) for px, py in TRIANGLE)
    out = bytearray()
    for row in range(side):
        for col in range(side):
            covered = 0
            total = [0.0, 0.0, 0.0]
            for sy in range(grid):
                for sx in range(grid):
                    x = col + (sx + 0.5) / grid
                    y = row + (sy + 0.5) / grid
                    if not inside_rounded_square(x, y, side, r):
                        continue
                    covered += 1
                    colour = WHITE if inside_triangle(x, y, tri) else gradient(x, y, side)
                    for i in range(3):
                        total[i] += colour[i]
            if covered == 0:
                out += bytes(4)
                continue
            out += bytes(round(total[i] / covered) for i in range(3))
            out.append(round(255 * covered / (grid * grid)))
    return bytes(out)


def png(side, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    stride = side * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    # ICONDIR (reserved 0, type 1, count), then one 16-byte entry per image: width and height
    # (0 meaning 256), colours 0, reserved 0, planes 1, bits 32, size, offset.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for side, data in images:
        dim = 0 if side == 256 else side
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui", "icon.ico")
    images = [(side, png(side, draw(side))) for side in SIZES]
    with open(target, "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
