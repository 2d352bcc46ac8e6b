#!/usr/bin/env python3
"""Draws Tarnwick's icon and writes it as a Windows .ico (16, 32 and 48 px).

    packaging/windows/make-icon.py packaging/windows/tarnwick.ico

The icon is a white antenna mast with two arcs of a signal on a blue round
tile. Drawn from this script alone (no image library), so that it can be
made again and changed; the .ico it writes is committed beside it.
"""
import math
import struct
import sys

BLUE = (0x1f, 0x5f, 0xa8)
WHITE = (0xff, 0xff, 0xff)


def coverage(size, x, y):
    """(rgb, alpha) of pixel x, y, by 4x4 supersampling of the drawing."""
    inside_tile = mast = 0
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / size * 2 - 1     # -1 .. 1, left to right
            v = (y + (sy + 0.5) / 4) / size * 2 - 1     # -1 .. 1, top to bottom
            r = math.hypot(u, v)
            if r > 0.96:
                continue
            inside_tile += 1
            white = False
            # The mast: a narrow triangle from the base to the top.
            if -0.30 <= v <= 0.75 and abs(u) <= 0.05 + (v + 0.30) * 0.22:
                white = True
            # Two arcs left and right of the tip, centred at (0, -0.30).
            d = math.hypot(u, v + 0.30)
            if abs(u) > 0.18 and v < 0.05 and (0.30 < d < 0.42 or 0.56 < d < 0.68):
                white = True
            mast += white
    if not inside_tile:
        return (0, 0, 0), 0
    share = mast / inside_tile
    rgb = tuple(round(b + (w - b) * share) for b, w in zip(BLUE, WHITE))
    return rgb, round(255 * inside_tile / 16)


def bitmap(size):
    """A 32-bit BMP as an .ico holds it: header, bottom-up BGRA, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        row = b""
        for x in range(size):
            (r, g, b), a = coverage(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(row)
    mask_row = b"\0" * (((size + 31) // 32) * 4)
    return header + b"".join(rows) + mask_row * size


def main():
    images = [bitmap(size) for size in (16, 32, 48)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip((16, 32, 48), images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
