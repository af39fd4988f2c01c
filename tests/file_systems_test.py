#!/usr/bin/env python3
"""Runs the tool on the file systems users keep images on, each made for the
test on a loop device: exFAT (SD cards and USB sticks for floppy emulators)
and NTFS (Windows drives), both through Debian's FUSE drivers; then on a file
system that is full and on one that is read-only. The same tests run the
native executable and the Windows one under Wine (--runner).

They need root, loop devices, FUSE and the drivers. Where something is
missing the tests are skipped, except under CI (CI=true), where they fail."""
import errno
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import BAK, NAME  # noqa: E402
from harness import BACKUP_FAILED_RUN as BACKUP_FAILED, CANT_OPEN_OUTPUT_RUN as CANT_OPEN_OUTPUT  # noqa: E402

OPTIONS = None
DRIVERS = {
    "exfat": (["mkfs.exfat"], ["mount.exfat-fuse"]),
    "ntfs": (["mkntfs", "-F", "-Q", "-q"], ["ntfs-3g"]),
}


require = harness.require


def require_tools(*tools):
    harness.require_root("to make loop devices and mount them")
    for tool in tools:
        require(shutil.which(tool) is not None, tool)


def attributes_of(path):
    try:
        return {key: os.getxattr(path, key) for key in os.listxattr(path)}
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        return {}


def mounted(test, source, mount_command, root, options=()):
    folder = root / "mounted"
    folder.mkdir()
    subprocess.run(mount_command + list(options) + [source, str(folder)], check=True, capture_output=True)
    test.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
    return folder


class FileSystemCase(unittest.TestCase):
    def setUp(self):
        self.root = harness.Scene(self, "fs").folder

    def write_image(self, folder, seed=1):
        original, data = dc42.make(819200, 19200, trailing=100, seed=seed)
        (folder / NAME).write_bytes(original)
        return original, data

    def entries(self, folder):
        return harness.entries(folder)


class RealFileSystems(FileSystemCase):
    def loop_mounted(self, kind):
        make, mount = DRIVERS[kind]
        require_tools("losetup", make[0], mount[0])
        require(os.path.exists("/dev/fuse"), "/dev/fuse")
        volume = self.root / (kind + ".img")
        with open(volume, "wb") as out:
            out.truncate(64 * 1024 * 1024)
        subprocess.run(make + [str(volume)], check=True, capture_output=True)
        attached = subprocess.run(["losetup", "-f", "--show", str(volume)], capture_output=True, text=True)
        require(attached.returncode == 0, "a free loop device (%s)" % attached.stderr.strip())
        loop = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", loop], check=True)
        return mounted(self, loop, mount, self.root)

    def check_a_run_and_a_second_run_over_its_backup(self, kind):
        folder = self.loop_mounted(kind)
        for seed in (1, 2):
            with self.subTest(run=seed):
                original, data = self.write_image(folder, seed)
                # NTFS keeps extended attributes (as alternate data streams),
                # exFAT none; the Windows build takes over none.
                attributes = {}
                if not harness.under_wine():
                    try:
                        os.setxattr(folder / NAME, "user.xdg.origin.url", b"http://example.invalid/%d" % seed)
                        attributes = attributes_of(folder / NAME)
                    except OSError as error:
                        self.assertEqual(error.errno, errno.EOPNOTSUPP, error)
                modified = (folder / NAME).stat().st_mtime_ns
                harness.assert_stripped(self, harness.run([NAME], folder, timeout=120), folder, original, data)
                self.assertEqual((folder / BAK).stat().st_mtime_ns, modified)
                self.assertEqual(attributes_of(folder / BAK), attributes)
                self.assertEqual(self.entries(folder), [NAME, BAK])

    def test_exfat(self):
        self.check_a_run_and_a_second_run_over_its_backup("exfat")

    def test_exfat_names_longer_than_255_bytes(self):
        # exFAT counts a name in UTF-16 units, 255 at most: these CJK names,
        # and their backups', are more than 255 bytes and fit. Wine holds no
        # name of more than 255 bytes, so the Windows build refuses them
        # before it writes anything.
        folder = self.loop_mounted("exfat")
        for name in ("\u4e2d" * 84 + ".image", "\u4e2d" * 90 + ".image", "\u4e2d" * 120 + ".image",
                     "\u00e9" * 126, "\u4e2d" * 249):
            with self.subTest(bytes=len(name.encode()), units=len(name.encode("utf-16-le")) // 2):
                original, data = dc42.make(409600, 0, seed=3)
                image = folder / name
                image.write_bytes(original)
                try:
                    if harness.under_wine():
                        self.assertEqual(harness.run([name], folder, timeout=120), (1, BACKUP_FAILED))
                        self.assertEqual(image.read_bytes(), original)
                        self.assertEqual(self.entries(folder), [name])
                    else:
                        harness.assert_stripped(self, harness.run([name], folder, timeout=120), folder, original,
                                                data, name=name, success=harness.STRIPPED, alone=True)
                finally:
                    for made in folder.iterdir():
                        made.unlink()

    def test_ntfs(self):
        self.check_a_run_and_a_second_run_over_its_backup("ntfs")


@harness.applies(lambda options: not harness.under_wine(options), "a native FUSE helper, built natively")
class PiecemealWrites(FileSystemCase):
    """A FUSE file system that refuses any one write of more than 64 KiB, as
    fusefat does one of a whole data block while it takes smaller ones."""

    def test_an_image_is_stripped_where_large_writes_are_refused(self):
        require_tools("umount")
        require(OPTIONS.piecemeal_fs is not None, "libfuse3-dev, to build the FUSE file system of the test")
        require(os.path.exists("/dev/fuse"), "/dev/fuse")
        shown = self.root / "shown"
        shown.mkdir()
        folder = self.root / "mounted"
        folder.mkdir()
        # The helper goes into the background once the mount is made.
        subprocess.run([OPTIONS.piecemeal_fs, str(shown), str(folder)], check=True, capture_output=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
        # A data block of 800 KiB, refused written in one piece; the image is
        # put there beside the mount.
        original, data = self.write_image(shown)
        with open(folder / "probe", "wb", buffering=0) as probe:
            with self.assertRaises(PermissionError):
                probe.write(bytes(128 * 1024))
        (folder / "probe").unlink()
        harness.assert_stripped(self, harness.run([NAME], folder, timeout=120), folder, original, data, alone=True)


class UnwritablePlaces(FileSystemCase):
    def setUp(self):
        super().setUp()
        require_tools("mount")

    def test_a_full_file_system_fails_the_backup_and_keeps_the_image(self):
        # Room for the image, not for its backup as well.
        folder = mounted(self, "tmpfs", ["mount", "-t", "tmpfs"], self.root, ["-o", "size=1200k"])
        original, _ = self.write_image(folder)
        self.assertEqual(harness.run([NAME], folder, timeout=120), (1, BACKUP_FAILED))
        self.assertEqual((folder / NAME).read_bytes(), original)
        self.assertEqual(self.entries(folder), [NAME])

    def test_a_read_only_file_system_writes_nothing(self):
        folder = mounted(self, "tmpfs", ["mount", "-t", "tmpfs"], self.root, ["-o", "size=4m"])
        original, _ = self.write_image(folder)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        self.assertEqual(harness.run([NAME], folder, timeout=120), (1, CANT_OPEN_OUTPUT))
        self.assertEqual((folder / NAME).read_bytes(), original)
        self.assertEqual(self.entries(folder), [NAME])


if __name__ == "__main__":
    def add_arguments(parser):
        parser.add_argument("--piecemeal-fs", help="the FUSE file system that refuses writes of more than 64 KiB")

    harness.main(globals(), __doc__, add_arguments)
