#!/usr/bin/env python3
"""Holds a file open the way an emulator with the disk mounted does, natively:
hold_file.py PATH ACCESS [--lock] [--locks=KIND:START:LENGTH,...]
[--flock=sh|ex] [--for=SECONDS]. ACCESS is r, w or rw; --lock also takes a
whole-file fcntl lock (a write lock where the file is open for writing);
--locks takes fcntl locks of KIND r (shared) or w on the bytes given (length 0:
to the end), as QEMU does on single bytes; --flock takes a whole-file flock.
Prints "held" once it holds the file. With --for it closes the file after that
long and prints "released"; otherwise it writes a sector of 0xEE at N for each
line "write N" on standard input (printing "wrote"), takes the locks of each
line "lock KIND:START:LENGTH,..." as --locks does (printing "locked"), and ends
with its input."""
import fcntl
import os
import sys
import time

path, access = sys.argv[1], sys.argv[2]
options = dict(argument[2:].split("=", 1) if "=" in argument else (argument[2:], "") for argument in sys.argv[3:])
flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[access]
fd = os.open(path, flags)
if "lock" in options:
    fcntl.lockf(fd, fcntl.LOCK_EX if access != "r" else fcntl.LOCK_SH)


def take_locks(locks):
    for lock in filter(None, locks.split(",")):
        kind, start, length = lock.split(":")
        fcntl.lockf(fd, fcntl.LOCK_SH if kind == "r" else fcntl.LOCK_EX, int(length), int(start))


take_locks(options.get("locks", ""))
if "flock" in options:
    fcntl.flock(fd, fcntl.LOCK_SH if options["flock"] == "sh" else fcntl.LOCK_EX)
print("held", flush=True)
if "for" in options:
    time.sleep(float(options["for"]))
    os.close(fd)
    print("released", flush=True)
    sys.exit(0)
for line in sys.stdin:
    if line.startswith("write "):
        os.pwrite(fd, b"\xee" * 512, int(line.split()[1]))
        print("wrote", flush=True)
    elif line.startswith("lock "):
        take_locks(line.split()[1])
        print("locked", flush=True)
os.close(fd)
