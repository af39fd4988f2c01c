#!/usr/bin/env python3
"""Writes a sample Disk Copy 4.2 image to try hullpeel on: an 800K GCR floppy
holding an HFS volume, "hullpeel sample", with one small text file, "ReadMe",
and with tag data and correct checksums. Once stripped, hfsutils read it:
`hmount NAME && hls -l`. The volume is made with hfsutils (hformat, hcopy).

    scripts/sample-image.py [--force] NAME

An existing file at NAME is never overwritten, unless --force is given: then
the new sample replaces whatever file or link has that name."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# A sample written from a downloaded tree leaves nothing behind in it.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import dc42  # noqa: E402

VOLUME_NAME = "hullpeel sample"
FILE_NAME = "ReadMe"
# Classic Mac OS ends text lines with a carriage return; hcopy -t makes them so.
TEXT = """This disk was written by hullpeel's scripts/sample-image.py.
If you can read this, the disk's sectors came through the strip intact.
"""


def hfs_volume():
    """The 819,200 bytes of an HFS volume holding FILE_NAME, or None."""
    with tempfile.TemporaryDirectory(prefix="sample-image-") as folder:
        folder = Path(folder)
        volume = folder / "volume.raw"
        volume.write_bytes(bytes(819200))
        text = folder / "ReadMe.txt"
        text.write_text(TEXT)
        # hfsutils keep the volume they have mounted in $HOME/.hcwd.
        env = dict(os.environ, HOME=str(folder))
        for command in (["hformat", "-l", VOLUME_NAME, str(volume)], ["hmount", str(volume)],
                        ["hcopy", "-t", str(text), ":" + FILE_NAME],
                        # TeachText's, so that a double click opens it on a Mac.
                        ["hattrib", "-t", "TEXT", "-c", "ttxt", ":" + FILE_NAME], ["humount"]):
            done = subprocess.run(command, env=env, capture_output=True, text=True)
            if done.returncode != 0:
                print("sample-image: %s failed: %s" % (command[0], done.stderr.strip()), file=sys.stderr)
                return None
        return volume.read_bytes()


def write_replacing(name, image):
    """Writes image to a new file beside name and renames it over name, so that
    name is never left half written, and a link there is replaced, not followed."""
    folder = os.path.dirname(name) or "."
    fd, temporary = tempfile.mkstemp(prefix=".sample-image-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(image)
        os.chmod(temporary, 0o666 & ~current_umask())
        os.replace(temporary, name)
    except OSError:
        os.unlink(temporary)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def main(arguments):
    if arguments[:1] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    force = arguments[:1] == ["--force"]
    if force:
        arguments = arguments[1:]
    if len(arguments) != 1 or arguments[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name = arguments[0]
    if shutil.which("hformat") is None:
        print("sample-image: needs hfsutils (apt-get install hfsutils)", file=sys.stderr)
        return 1
    if not force and os.path.lexists(name):
        print("sample-image: %s exists already; choose another name" % name, file=sys.stderr)
        return 1
    volume = hfs_volume()
    if volume is None:
        return 1
    image = dc42.wrap(volume, tags=dc42.pattern(19200, 2), name=VOLUME_NAME)
    try:
        if force:
            write_replacing(name, image)
        else:
            with open(name, "xb") as out:
                out.write(image)
    except FileExistsError:
        print("sample-image: %s exists already; choose another name" % name, file=sys.stderr)
        return 1
    except OSError as error:
        print("sample-image: cannot write %s: %s" % (name, error.strerror), file=sys.stderr)
        return 1
    print("sample-image: wrote %s (800K GCR, an HFS volume with the file %s; 819,200 data bytes, 19,200 tag bytes)"
          % (name, FILE_NAME))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
