#!/usr/bin/env python3
"""Runs the tool where the file system is against it: links and folders at the
backup's name, a linked image, devices, FIFOs, read-only places, a file over
4 GiB. Every case must end with the right message and lose nothing. The same
tests run the native executable and the Windows one under Wine (--runner);
cases Windows has no counterpart for are skipped there. The unprivileged runs
under Wine get a prefix of their own, which nobody owns."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402

OPTIONS = None
NAME = "Disk.image"
BAK = NAME + ".bak"
PROGRESS = "Creating backup of disk image... "
SUCCESS = PROGRESS + "OK.\nDisk Copy header and tag data were successfully stripped.\n"
BACKUP_FAILED = PROGRESS + "FAILED! Exiting...\n\n"
CANT_OPEN = "ERROR: Can't open input file for reading!\n\n"
CANT_OPEN_OUTPUT = "ERROR: Can't open output file for writing!\n\n"
NOBODY = 65534


def under_wine():
    return harness.under_wine(OPTIONS)


def as_nobody_command(command, wine_home=None):
    """`command` run as nobody; under Wine with nobody's own prefix, made in
    `wine_home`, since Wine refuses a prefix that belongs to another user."""
    settings = []
    if wine_home is not None:
        settings = ["env", "HOME=%s" % wine_home, "WINEPREFIX=%s" % (Path(wine_home) / "prefix"), "WINEARCH=win32"]
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + settings + command


def run(arguments, cwd, as_nobody=False, exe=None, timeout=20, wine_home=None):
    command = OPTIONS.runner + [exe or OPTIONS.exe, *arguments]
    if as_nobody:
        command = as_nobody_command(command, wine_home)
    return harness.run_without_input(command, cwd, timeout)


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="hullpeel-hostile-"))
        self.addCleanup(self.remove_root)
        os.chmod(self.root, 0o755)
        self.folder = self.root / "disks"
        self.folder.mkdir()
        self.original, self.data = dc42.make(819200, 19200, trailing=333)

    def remove_root(self):
        for path, folders, _ in os.walk(self.root):
            for name in folders:
                os.chmod(os.path.join(path, name), 0o755)
        shutil.rmtree(self.root)

    def write_image(self, path=None):
        path = path or self.folder / NAME
        path.write_bytes(self.original)
        return path

    def assert_stripped(self, status, output, image=None):
        self.assertEqual((status, output), (0, SUCCESS))
        self.assertEqual((image or self.folder / NAME).read_bytes(), self.data)
        self.assertFalse((self.folder / BAK).is_symlink())
        self.assertEqual((self.folder / BAK).read_bytes(), self.original)

    def assert_refused(self, status, output, message):
        self.assertEqual((status, output), (1, message))
        self.assertEqual((self.folder / NAME).read_bytes(), self.original)

    def entries(self):
        return sorted(p.name for p in self.folder.iterdir())


class BackupName(HostileCase):
    def test_links_at_the_backup_name_are_replaced_not_followed(self):
        elsewhere = self.root / "elsewhere"
        elsewhere.mkdir()
        kept = b"somebody else's file"
        # Wine shows a symbolic link as the file behind it: a link to the image
        # is the open image to Windows, which keeps its name from being replaced.
        link_to_image_refused = under_wine()
        cases = [
            ("symbolic link to the image", lambda bak: bak.symlink_to(NAME), link_to_image_refused),
            ("dangling symbolic link", lambda bak: bak.symlink_to("nowhere/at/all"), False),
            ("symbolic link to a file elsewhere", lambda bak: bak.symlink_to(elsewhere / "keep"), False),
        ]
        for name, plant, refused in cases:
            with self.subTest(name):
                for path in self.folder.iterdir():
                    path.unlink()
                (elsewhere / "keep").write_bytes(kept)
                self.write_image()
                plant(self.folder / BAK)
                status, output = run([NAME], self.folder)
                if refused:
                    self.assert_refused(status, output, BACKUP_FAILED)
                else:
                    self.assert_stripped(status, output)
                self.assertEqual((elsewhere / "keep").read_bytes(), kept)
                self.assertFalse((self.folder / "nowhere").exists())
                self.assertEqual(self.entries(), [NAME, BAK])

    def test_hard_link_to_the_image(self):
        image = self.write_image()
        os.link(image, self.folder / BAK)
        status, output = run([NAME], self.folder)
        if under_wine():
            # Windows keeps a name of a file that is open (the image, being read) from being replaced.
            self.assert_refused(status, output, BACKUP_FAILED)
            self.assertEqual((self.folder / BAK).read_bytes(), self.original)
        else:
            self.assert_stripped(status, output)
            self.assertEqual(os.stat(image).st_nlink, 1)
        self.assertEqual(self.entries(), [NAME, BAK])

    def test_read_only_file(self):
        self.write_image()
        (self.folder / BAK).write_bytes(b"an old backup")
        os.chmod(self.folder / BAK, 0o444)
        status, output = run([NAME], self.folder)
        if under_wine() and status == 1:
            # Windows itself refuses to replace a read-only file; Wine replaces it.
            self.assert_refused(status, output, BACKUP_FAILED)
            self.assertEqual((self.folder / BAK).read_bytes(), b"an old backup")
        else:
            self.assert_stripped(status, output)
        self.assertEqual(self.entries(), [NAME, BAK])

    def test_folder(self):
        self.write_image()
        (self.folder / BAK).mkdir()
        self.assert_refused(*run([NAME], self.folder), BACKUP_FAILED)
        self.assertTrue((self.folder / BAK).is_dir())
        self.assertEqual(self.entries(), [NAME, BAK])


class ImagePath(HostileCase):
    def test_image_behind_a_symbolic_link(self):
        real = self.root / "real"
        real.mkdir()
        target = self.write_image(real / "Disk.real")
        (self.folder / NAME).symlink_to(target)
        self.assert_stripped(*run([NAME], self.folder), image=target)
        self.assertTrue((self.folder / NAME).is_symlink())
        self.assertEqual(sorted(p.name for p in real.iterdir()), ["Disk.real"])

    def test_the_stripped_image_is_the_same_file_with_its_own_mode_and_owner(self):
        image = self.write_image()
        os.chmod(image, 0o640)
        as_root = os.geteuid() == 0 and not under_wine()
        if as_root:
            os.chown(image, NOBODY, NOBODY)
        before = os.stat(image)
        os.utime(image, ns=(before.st_atime_ns, before.st_mtime_ns - 10 ** 12))
        self.assert_stripped(*run([NAME], self.folder))
        after = os.stat(image)
        self.assertEqual((after.st_dev, after.st_ino, after.st_mode), (before.st_dev, before.st_ino, before.st_mode))
        if as_root:
            self.assertEqual((after.st_uid, after.st_gid), (NOBODY, NOBODY))
        self.assertGreater(after.st_mtime_ns, before.st_mtime_ns - 10 ** 12, "the rewrite should date the image")

    def test_things_that_are_no_file(self):
        if under_wine():
            cases = [("a folder", None), ("the NUL device", "NUL"), ("the console", "CON")]
        else:
            cases = [("a folder", None), ("/dev/zero", "/dev/zero"), ("a FIFO", "fifo")]
            os.mkfifo(self.folder / "fifo")
        (self.folder / "folder.image").mkdir()
        for name, argument in cases:
            with self.subTest(name):
                status, output = run([argument or "folder.image"], self.folder)
                self.assertEqual((status, output), (1, CANT_OPEN))
        self.assertEqual(self.entries(), ["fifo", "folder.image"] if not under_wine() else ["folder.image"])


class Unprivileged(HostileCase):
    """As an ordinary user: root may write where nobody else can."""

    wine_home = None

    @classmethod
    def setUpClass(cls):
        if not under_wine():
            return
        home = Path(tempfile.mkdtemp(prefix="hullpeel-nobody-wine-"))
        os.chmod(home, 0o755)
        os.chown(home, NOBODY, NOBODY)
        cls.wine_home = str(home)
        try:
            subprocess.run(as_nobody_command(["sh", "-c", "wineboot -i && wineserver -w"], cls.wine_home),
                           env=harness.tool_environment(), capture_output=True, check=True, timeout=300)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.wine_home is None:
            return
        subprocess.run(as_nobody_command(["wineserver", "-k"], cls.wine_home), env=harness.tool_environment(),
                       capture_output=True, timeout=60)
        shutil.rmtree(cls.wine_home)
        cls.wine_home = None

    def setUp(self):
        super().setUp()
        # The executable must be reachable for the user, wherever the build lives.
        self.exe = self.root / Path(OPTIONS.exe).name
        shutil.copy2(OPTIONS.exe, self.exe)
        os.chmod(self.exe, 0o755)

    def test_read_only_folder(self):
        # The user may rewrite the image, but not make its backup beside it.
        os.chown(self.write_image(), NOBODY, NOBODY)
        os.chmod(self.folder, 0o555)
        self.assert_refused(*run([NAME], self.folder, as_nobody=True, exe=str(self.exe),
                                    wine_home=self.wine_home), BACKUP_FAILED)
        self.assertEqual(self.entries(), [NAME])

    def test_read_only_image_in_a_writable_folder_keeps_an_earlier_backup(self):
        image = self.write_image()
        os.chmod(image, 0o444)
        earlier = self.original + b"an earlier run's backup"
        (self.folder / BAK).write_bytes(earlier)
        os.chown(self.folder, NOBODY, NOBODY)
        self.assert_refused(*run([NAME], self.folder, as_nobody=True, exe=str(self.exe),
                                    wine_home=self.wine_home), CANT_OPEN_OUTPUT)
        self.assertEqual((self.folder / BAK).read_bytes(), earlier)
        self.assertEqual(self.entries(), [NAME, BAK])


@harness.applies(lambda options: options.large, "the release, windows-x86 and armhf builds run it")
class LargeFile(HostileCase):
    def test_image_followed_by_over_4_gib(self):
        total = 4 * 1024 ** 3 + 1024 ** 2 + 7
        # The sparse original costs nothing; the backup and the check need the room.
        free = shutil.disk_usage(self.root).free
        self.assertGreater(free, total + 2 * 1024 ** 3, "not enough free disk space for a backup of %d bytes" % total)
        pristine = self.root / "pristine.image"
        with open(pristine, "wb") as out:
            out.write(self.original)
            out.truncate(total - 1)
            out.seek(total - 1)
            out.write(b"\x5a")
        subprocess.run(["cp", "--sparse=always", str(pristine), str(self.folder / NAME)], check=True)
        status, output = run([NAME], self.folder, timeout=900)
        self.assertEqual((status, output), (0, SUCCESS))
        self.assertEqual((self.folder / NAME).read_bytes(), self.data)
        self.assertEqual((self.folder / BAK).stat().st_size, total)
        subprocess.run(["cmp", str(pristine), str(self.folder / BAK)], check=True)


if __name__ == "__main__":
    harness.main(globals(), __doc__, lambda parser: parser.add_argument(
        "--large", action="store_true", help="also back up and strip an image followed by more than 4 GiB"))
