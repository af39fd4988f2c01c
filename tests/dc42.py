"""Writes Disk Copy 4.2 images for the tests: an 84-byte header with correct
checksums, the data block, the tag block and, if asked, bytes after them."""
import random
import struct

HEADER_SIZE = 84


def checksum(block):
    total = 0
    for i in range(0, len(block) - 1, 2):
        total = (total + (block[i] << 8 | block[i + 1])) & 0xFFFFFFFF
        total = (total >> 1 | total << 31) & 0xFFFFFFFF
    return total


def pattern(count, seed):
    return random.Random(seed).randbytes(count)


def wrap(data, tags=b"", encoding=None, format_byte=None, name="hullpeel test", trailing=b""):
    """Returns the image of `data` (the disk's sectors) with `tags` behind it."""
    if encoding is None:
        encoding = {409600: 0, 819200: 1, 737280: 2, 1474560: 3}.get(len(data), 1)
    if format_byte is None:
        format_byte = 0x02 if len(data) == 409600 else 0x22
    encoded_name = name.encode("mac_roman")[:63]
    header = bytes([len(encoded_name)]) + encoded_name.ljust(63, b"\0")
    header += struct.pack(">IIIIBBH", len(data), len(tags), checksum(data),
                          checksum(tags[12:]) if tags else 0, encoding, format_byte, 0x0100)
    assert len(header) == HEADER_SIZE
    return header + data + tags + trailing


def make(data_size, tag_size=0, trailing=0, seed=1, **fields):
    """Returns (image, data block) with deterministic contents."""
    data = pattern(data_size, seed)
    image = wrap(data, pattern(tag_size, seed + 1), trailing=pattern(trailing, seed + 2), **fields)
    return image, data
