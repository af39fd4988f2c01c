#!/usr/bin/env python3
"""Writes a sample Disk Copy 4.2 image to try hullpeel on: an 800K GCR floppy
with tag data and correct checksums, whose sectors hold a fixed pattern.

    scripts/sample-image.py NAME

An existing file at NAME is never overwritten."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import dc42  # noqa: E402


def main(arguments):
    if len(arguments) != 1 or arguments[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name = arguments[0]
    image, _ = dc42.make(819200, 19200, name="hullpeel sample")
    try:
        with open(name, "xb") as out:
            out.write(image)
    except FileExistsError:
        print("sample-image: %s exists already; choose another name" % name, file=sys.stderr)
        return 1
    except OSError as error:
        print("sample-image: cannot write %s: %s" % (name, error.strerror), file=sys.stderr)
        return 1
    print("sample-image: wrote %s (800K GCR, 819,200 data bytes, 19,200 tag bytes)" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
