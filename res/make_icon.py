#!/usr/bin/env python3
"""Draws hullpeel.ico: a 48 by 48 floppy disk, 32 bits a pixel.

Run it again after changing the drawing: python3 res/make_icon.py res/hullpeel.ico
"""
import struct
import sys

SIZE = 48
BODY = (38, 62, 120, 255)
EDGE = (20, 30, 64, 255)
SHUTTER = (190, 196, 204, 255)
SLOT = (70, 74, 82, 255)
LABEL = (246, 244, 236, 255)
LINE = (150, 160, 190, 255)
CLEAR = (0, 0, 0, 0)


def pixel(x, y):
    """Colour of the pixel at column x, row y (row 0 at the top)."""
    if not (3 <= x <= 44 and 3 <= y <= 44):
        return CLEAR
    if x >= 41 and y <= 6 and (x - 41) > (y - 3):
        return CLEAR  # the cut corner at the top right
    if x in (3, 44) or y in (3, 44):
        return EDGE
    if 13 <= x <= 34 and 4 <= y <= 17:
        if 25 <= x <= 30 and 6 <= y <= 15:
            return SLOT
        return SHUTTER
    if 9 <= x <= 38 and 24 <= y <= 43:
        if y in (29, 33, 37) and 12 <= x <= 35:
            return LINE
        return LABEL
    return BODY


def icon_bytes():
    rows = []
    for y in reversed(range(SIZE)):  # bitmaps are stored bottom row first
        rows.append(b"".join(bytes((b, g, r, a)) for (r, g, b, a) in (pixel(x, y) for x in range(SIZE))))
    colour = b"".join(rows)
    mask_row = (SIZE + 31) // 32 * 4
    mask = bytearray()
    for y in reversed(range(SIZE)):
        bits = bytearray(mask_row)
        for x in range(SIZE):
            if pixel(x, y)[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    image = info + colour + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "hullpeel.ico", "wb") as out:
        out.write(icon_bytes())
