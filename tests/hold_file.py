#!/usr/bin/env python3
"""Holds a file open the way an emulator with the disk mounted does, natively:
hold_file.py PATH ACCESS [--lock]. ACCESS is r, w or rw; --lock also takes a
whole-file fcntl lock (a write lock where the file is open for writing).
Prints "held" once it holds the file, writes a sector of 0xEE at N for each
line "write N" on standard input (printing "wrote"), and ends with its input."""
import fcntl
import os
import sys

path, access = sys.argv[1], sys.argv[2]
flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[access]
fd = os.open(path, flags)
if "--lock" in sys.argv[3:]:
    fcntl.lockf(fd, fcntl.LOCK_EX if access != "r" else fcntl.LOCK_SH)
print("held", flush=True)
for line in sys.stdin:
    if line.startswith("write "):
        os.pwrite(fd, b"\xee" * 512, int(line.split()[1]))
        print("wrote", flush=True)
os.close(fd)
