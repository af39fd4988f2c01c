#!/usr/bin/env python3
"""Runs the tool where the file system is against it: links and folders at the
backup's name, a linked image, devices, FIFOs, read-only places, a file over
4 GiB. Every case must end with the right message and lose nothing. The same
tests run the native executable and the Windows one under Wine (--runner);
cases Windows has no counterpart for are skipped there. The unprivileged runs
under Wine get a prefix of their own, which nobody owns."""
import errno
import os
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import BAK, NAME, NOBODY, TEMPORARY  # noqa: E402
from harness import BACKUP_FAILED_RUN as BACKUP_FAILED, CANT_OPEN_OUTPUT_RUN as CANT_OPEN_OUTPUT  # noqa: E402
from harness import STRIPPED_RUN as SUCCESS  # noqa: E402

OPTIONS = None
CANT_OPEN = harness.CANT_OPEN_INPUT + "\n\n"


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.root = harness.Scene(self, "hostile").folder
        os.chmod(self.root, 0o755)
        self.folder = self.root / "disks"
        self.folder.mkdir()
        self.original, self.data = dc42.make(819200, 19200, trailing=333)

    def write_image(self, path=None):
        path = path or self.folder / NAME
        path.write_bytes(self.original)
        return path

    def assert_refused(self, status, output, message):
        self.assertEqual((status, output), (1, message))
        self.assertEqual((self.folder / NAME).read_bytes(), self.original)

    def entries(self):
        return harness.entries(self.folder)


class BackupName(HostileCase):
    def test_links_at_the_backup_name_are_replaced_not_followed(self):
        elsewhere = self.root / "elsewhere"
        elsewhere.mkdir()
        kept = b"somebody else's file"
        # Wine shows a symbolic link as the file behind it: a link to the image
        # is the open image to Windows, which keeps its name from being replaced.
        link_to_image_refused = harness.under_wine()
        cases = [
            ("symbolic link to the image", lambda bak, image: bak.symlink_to(image), link_to_image_refused),
            ("dangling symbolic link", lambda bak, image: bak.symlink_to("nowhere/at/all"), False),
            # The name check must look at the link, not at where it leads.
            ("dangling symbolic link to a name over 255 bytes",
             lambda bak, image: bak.symlink_to("n" * 300), False),
            ("symbolic link to a file elsewhere", lambda bak, image: bak.symlink_to(elsewhere / "keep"), False),
        ]
        # A short name, and one whose backup's name the Windows build asks of
        # the folder by making a file under it (over 85 UTF-16 units), which
        # a link there must not make a name cut short.
        for image_name in (NAME, "d" * 84 + ".image"):
            backup = self.folder / (image_name + ".bak")
            for name, plant, refused in cases:
                with self.subTest(name, image=len(image_name)):
                    for path in self.folder.iterdir():
                        path.unlink()
                    (elsewhere / "keep").write_bytes(kept)
                    image = self.write_image(self.folder / image_name)
                    plant(backup, image_name)
                    status, output = harness.run([image_name], self.folder)
                    if refused:
                        self.assertEqual((status, output), (1, BACKUP_FAILED))
                        self.assertEqual(image.read_bytes(), self.original)
                    else:
                        harness.assert_stripped(self, (status, output), self.folder, self.original, self.data,
                                                name=image_name)
                    self.assertEqual((elsewhere / "keep").read_bytes(), kept)
                    self.assertFalse((self.folder / "nowhere").exists())
                    self.assertEqual(self.entries(), sorted([image_name, backup.name]))

    def test_hard_link_to_the_image(self):
        image = self.write_image()
        os.link(image, self.folder / BAK)
        status, output = harness.run([NAME], self.folder)
        if harness.under_wine():
            # Windows keeps a name of a file that is open (the image, being read) from being replaced.
            self.assert_refused(status, output, BACKUP_FAILED)
            self.assertEqual((self.folder / BAK).read_bytes(), self.original)
        else:
            harness.assert_stripped(self, (status, output), self.folder, self.original, self.data)
            self.assertEqual(os.stat(image).st_nlink, 1)
        self.assertEqual(self.entries(), [NAME, BAK])

    def test_read_only_file(self):
        self.write_image()
        (self.folder / BAK).write_bytes(b"an old backup")
        os.chmod(self.folder / BAK, 0o444)
        status, output = harness.run([NAME], self.folder)
        if harness.under_wine() and status == 1:
            # Windows itself refuses to replace a read-only file; Wine replaces it.
            self.assert_refused(status, output, BACKUP_FAILED)
            self.assertEqual((self.folder / BAK).read_bytes(), b"an old backup")
        else:
            harness.assert_stripped(self, (status, output), self.folder, self.original, self.data)
        self.assertEqual(self.entries(), [NAME, BAK])

    @harness.applies(lambda options: not options.runner, "the Linux build's special files")
    def test_no_file_at_the_temporary_name_is_taken_for_a_leftover(self):
        # Someone's FIFO, socket or device node where the backup is first
        # written: the run writes it under the next name and leaves them be.
        def socket_file(path):
            with socket.socket(socket.AF_UNIX) as listening:
                listening.bind(str(path))

        def device(path):
            harness.require_root("to make a device node")
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))

        cases = [("a FIFO", os.mkfifo, stat.S_ISFIFO), ("a socket", socket_file, stat.S_ISSOCK),
                 ("a device node", device, stat.S_ISCHR)]
        for name, plant, is_kind in cases:
            with self.subTest(name):
                for path in self.folder.iterdir():
                    path.unlink()
                self.write_image()
                plant(self.folder / TEMPORARY)
                harness.assert_stripped(self, harness.run([NAME], self.folder), self.folder, self.original,
                                        self.data)
                planted = self.folder / TEMPORARY
                self.assertTrue(os.path.lexists(planted) and is_kind(os.lstat(planted).st_mode), "%s went" % name)
                self.assertEqual(self.entries(), sorted([NAME, BAK, TEMPORARY]))

    def test_folder(self):
        self.write_image()
        (self.folder / BAK).mkdir()
        self.assert_refused(*harness.run([NAME], self.folder), BACKUP_FAILED)
        self.assertTrue((self.folder / BAK).is_dir())
        self.assertEqual(self.entries(), [NAME, BAK])


class ImagePath(HostileCase):
    def test_image_behind_a_symbolic_link(self):
        real = self.root / "real"
        real.mkdir()
        target = self.write_image(real / "Disk.real")
        (self.folder / NAME).symlink_to(target)
        harness.assert_stripped(self, harness.run([NAME], self.folder), self.folder, self.original, self.data,
                                image=target)
        self.assertTrue((self.folder / NAME).is_symlink())
        self.assertEqual(sorted(p.name for p in real.iterdir()), ["Disk.real"])

    def test_the_stripped_image_is_the_same_file_and_its_backup_renamed_over_it_is_the_image_again(self):
        as_root = os.geteuid() == 0 and not harness.under_wine()
        # Wine keeps no extended attributes for a Windows program's files.
        attributes = {} if harness.under_wine() else {
            "user.org.netatalk.Metadata": dc42.pattern(2048, 5),
            "user.xdg.origin.url": b"http://example.invalid/Disk.image",
        }
        # Past 2038 and before 1970 (the half second counts up from a negative
        # second): 32-bit builds need 64-bit time for them.
        dates = {
            "2040": (2219486400 * 10 ** 9 + 250000000, 2208988800 * 10 ** 9),
            "1903": (-2096668800 * 10 ** 9, -2096668801 * 10 ** 9 + 500000000),
            "1969": (-1 * 10 ** 9, -2 * 10 ** 9 + 500000000),
            "2001": (1000000000 * 10 ** 9 + 123456700, 900000000 * 10 ** 9 + 987654300),
        }
        for name, (accessed, modified) in dates.items():
            with self.subTest(name):
                image = self.write_image()
                os.chmod(image, 0o640)
                if as_root:
                    # An owner and a group that differ from each other and from root's.
                    os.chown(image, 1234, 5678)
                for key, value in attributes.items():
                    os.setxattr(image, key, value)
                os.utime(image, ns=(accessed, modified))
                before = os.stat(image)
                status, output = harness.run([NAME], self.folder)
                self.assertEqual((status, output), (0, SUCCESS))
                # Before anything reads it, which would set its access time.
                backup = os.stat(self.folder / BAK)
                harness.assert_stripped(self, (status, output), self.folder, self.original, self.data)
                after = os.stat(image)
                self.assertEqual((after.st_dev, after.st_ino, after.st_mode, after.st_uid, after.st_gid),
                                 (before.st_dev, before.st_ino, before.st_mode, before.st_uid, before.st_gid))
                self.assertNotEqual(after.st_mtime_ns, modified, "the rewrite should date the image")
                self.assertEqual((backup.st_atime_ns, backup.st_mtime_ns), (accessed, modified))

                os.replace(self.folder / BAK, image)
                restored = os.stat(image)
                self.assertEqual(image.read_bytes(), self.original)
                self.assertEqual(restored.st_mtime_ns, modified)
                self.assertEqual({key: os.getxattr(image, key) for key in os.listxattr(image)}, attributes)
                if not harness.under_wine():
                    self.assertEqual((restored.st_mode, restored.st_uid, restored.st_gid),
                                     (before.st_mode, before.st_uid, before.st_gid))
                image.unlink()

    def test_things_that_are_no_file(self):
        if harness.under_wine():
            cases = [("a folder", None), ("the NUL device", "NUL"), ("the console", "CON")]
        else:
            cases = [("a folder", None), ("/dev/zero", "/dev/zero"), ("a FIFO", "fifo")]
            os.mkfifo(self.folder / "fifo")
        (self.folder / "folder.image").mkdir()
        for name, argument in cases:
            with self.subTest(name):
                status, output = harness.run([argument or "folder.image"], self.folder)
                self.assertEqual((status, output), (1, CANT_OPEN))
        self.assertEqual(self.entries(), ["fifo", "folder.image"] if not harness.under_wine() else ["folder.image"])


class OtherUsers(HostileCase):
    """Runs as another user than root, with an executable every user may run."""

    wine_home = None

    @classmethod
    def setUpClass(cls):
        harness.require_root("to run as another user and give files to other owners")
        if not harness.under_wine():
            return
        home = Path(tempfile.mkdtemp(prefix="hullpeel-nobody-wine-"))
        cls.wine_home = str(home)
        try:
            os.chmod(home, 0o755)
            os.chown(home, NOBODY, NOBODY)
            subprocess.run(harness.as_user(["sh", "-c", "wineboot -i && wineserver -w"], wine_home=cls.wine_home),
                           env=harness.tool_environment(), capture_output=True, check=True, timeout=300)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.wine_home is None:
            return
        subprocess.run(harness.as_user(["wineserver", "-k"], wine_home=cls.wine_home),
                       env=harness.tool_environment(), capture_output=True, timeout=60)
        shutil.rmtree(cls.wine_home, ignore_errors=True)
        cls.wine_home = None

    def setUp(self):
        super().setUp()
        self.exe = harness.reachable_copy(OPTIONS.exe, self.root)


class Unprivileged(OtherUsers):
    """As an ordinary user: root may write where nobody else can."""

    def test_read_only_folder(self):
        # The user may rewrite the image, but not make its backup beside it.
        os.chown(self.write_image(), NOBODY, NOBODY)
        os.chmod(self.folder, 0o555)
        self.assert_refused(*harness.run([NAME], self.folder, exe=self.exe,
                                            prefix=harness.as_user([], wine_home=self.wine_home)), BACKUP_FAILED)
        self.assertEqual(self.entries(), [NAME])

    def test_read_only_image_in_a_writable_folder_keeps_an_earlier_backup(self):
        image = self.write_image()
        os.chmod(image, 0o444)
        earlier = self.original + b"an earlier run's backup"
        (self.folder / BAK).write_bytes(earlier)
        os.chown(self.folder, NOBODY, NOBODY)
        self.assert_refused(*harness.run([NAME], self.folder, exe=self.exe,
                                            prefix=harness.as_user([], wine_home=self.wine_home)), CANT_OPEN_OUTPUT)
        self.assertEqual((self.folder / BAK).read_bytes(), earlier)
        self.assertEqual(self.entries(), [NAME, BAK])

    @harness.applies(lambda options: not options.runner, "a folder's sync is the Linux build's")
    def test_a_drop_box_folder_is_stripped_with_its_earlier_backup_kept_until_then(self):
        # Its users may write and search the folder, not read it: it cannot
        # be opened to sync the backup's new name.
        earlier = b"an earlier run's backup"
        for mode, owner in ((0o1733, 0), (0o333, NOBODY)):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.folder, 0o755)
                for entry in self.folder.iterdir():
                    entry.unlink()
                os.chown(self.write_image(), NOBODY, NOBODY)
                (self.folder / BAK).write_bytes(earlier)
                os.chown(self.folder / BAK, NOBODY, NOBODY)
                os.chown(self.folder, owner, owner)
                os.chmod(self.folder, mode)
                run = harness.run([NAME], self.folder, exe=self.exe, prefix=harness.as_user([]))
                harness.assert_stripped(self, run, self.folder, self.original, self.data)
                self.assertEqual(self.entries(), [NAME, BAK])


class LongNames(HostileCase):
    """Names as long as the folder allows (255 bytes, and 255 UTF-16 units on
    Windows): the backup's temporary name must fit wherever the backup's does."""

    def test_names_whose_backup_fits_and_one_whose_backup_does_not(self):
        # Under Wine also as a drive's relative path, Z:NAME, whose drive the
        # name must not be taken for a part of: the folder is on Z:.
        drives = ["", "Z:"] if harness.under_wine() else [""]
        for length, drive in [(246, "")] + [(251, drive) for drive in drives]:
            with self.subTest(length=length, drive=drive):
                name = "d" * (length - len(".image")) + ".image"
                image = self.write_image(self.folder / name)
                backup = self.folder / (name + ".bak")
                # A killed run's copy at the shortened name, which the run must clear.
                leftover = self.folder / ((name + ".bak")[:255 - len(".tmp-99")] + ".tmp-0")
                if length == 251:
                    leftover.write_bytes(b"a killed run's copy")
                try:
                    status, output = harness.run([drive + name], self.folder)
                    self.assertEqual((status, output), (0, SUCCESS))
                    self.assertEqual(image.read_bytes(), self.data)
                    self.assertEqual(backup.read_bytes(), self.original)
                    self.assertEqual(self.entries(), sorted([name, name + ".bak"]))
                finally:
                    for made in self.folder.iterdir():
                        made.unlink()
        # Names of two-, three- and four-byte characters, ending in them, so
        # that the temporary name is cut through them, in whole characters
        # (in UTF-16, a four-byte one is a surrogate pair); one of letters and
        # an emoji; and one given with its folder.
        names = ["d" * (length % width) + character * (length // width)
                 for character, width in (("\u00e9", 2), ("\u20ac", 3), ("\U0001f600", 4))
                 for length in range(246, 252)]
        names.append("d" * 247 + "\U0001f600")
        (self.folder / "sub").mkdir()
        names.append("sub/" + "d" * 245 + ".image")
        for name in names:
            with self.subTest(name=name, bytes=len(name.encode())):
                image = self.write_image(self.folder / name)
                backup = self.folder / (name + ".bak")
                try:
                    self.assertEqual(harness.run([name], self.folder), (0, SUCCESS))
                    self.assertEqual(image.read_bytes(), self.data)
                    self.assertEqual(backup.read_bytes(), self.original)
                    self.assertEqual(sorted(p.name for p in image.parent.iterdir() if p.name != "sub"),
                                     sorted([image.name, backup.name]))
                finally:
                    for made in image.parent.iterdir():
                        if made.name != "sub":
                            made.unlink()
        (self.folder / "sub").rmdir()
        # Its backup's name would be 256 bytes: refused before anything is
        # written, so the folder is not changed at all.
        name = "d" * (252 - len(".image")) + ".image"
        image = self.write_image(self.folder / name)
        before = self.folder.stat().st_mtime_ns
        time.sleep(0.05)
        status, output = harness.run([name], self.folder)
        self.assertEqual((status, output), (1, BACKUP_FAILED))
        self.assertEqual(image.read_bytes(), self.original)
        self.assertEqual(self.entries(), [name])
        self.assertEqual(self.folder.stat().st_mtime_ns, before, "something was written in the folder")


LINUX_ONLY = harness.applies(lambda options: not options.runner, "access lists are the Linux build's")


class BackupAccess(OtherUsers):
    """Who may open the backup, asked of the kernel as each user: while it is
    made, held by strace (natively), and once it is done."""

    ACCESS_LIST = "system.posix_acl_access"

    def setUp(self):
        super().setUp()
        for tool in ("setfacl", "getfacl"):
            harness.require(shutil.which(tool) is not None, tool)
        mask = os.umask(0)
        os.umask(mask)
        self.umask = mask

    # Users a case asks about: (uid, gid, supplementary groups).
    USERS = {
        "owner 2001": (2001, 2001, ()),
        "runner 2002": (2002, 2002, ()),
        "2003, named without rights": (2003, 2003, ()),
        "2004, in group 2001": (2004, 2004, (2001,)),
        "2005, in group 3000": (2005, 2005, (3000,)),
        "2007, named by the folder": (2007, 2007, ()),
        "2008": (2008, 2008, ()),
    }
    RUNNERS_GROUP = "2006, in the runner's group"

    @harness.applies(lambda options: options.strace, "strace holds the native release build only")
    def test_nobody_the_image_keeps_out_may_open_the_copy_at_any_moment(self):
        # A copy that can have the image's owner and group gets its access
        # exactly; any other is its runner's alone. (case, runner (uid, gid,
        # groups) or root, the image's owner, group, mode and list, the
        # folder's default list, a call made to fail, the backup's owner and
        # group, whether it is its runner's alone)
        outside = (2002, 2002, ())
        cases = [
            ("a runner outside the image's group, the image's list naming him", outside,
             (2001, 2001, 0o640, "u:2002:rw-,u:2003:---"), None, None, (2002, 2002), True),
            ("a runner outside the image's group, others let in and the group not", outside,
             (2001, 2001, 0o606, None), None, None, (2002, 2002), True),
            # The image's mask is empty: the kernel answers from its bits.
            ("the image's owner outside its group, its mask empty", (2001, 2001, ()),
             (2001, 3000, 0o604, "u:2003:---,g:3000:---,m::---"), None, None, (2001, 2001), True),
            # The owner may only read the image.
            ("a member of the image's group, the owner reading only", (2002, 2002, (3000,)),
             (2001, 3000, 0o460, None), None, None, (2002, 2002), True),
            # The owning group's entry and a named one for the same group: its
            # members may open the image for reading or for writing, not both.
            ("two entries for the image's group, run by another", outside,
             (2001, 3000, 0o660, "g::r--,g:3000:-w-,u:2002:rw-"), None, None, (2002, 2002), True),
            ("two entries for the image's group, run by root", None,
             (2001, 3000, 0o660, "g::r--,g:3000:-w-,u:2002:rw-"), None, None, (2001, 3000), False),
            ("the owner in the image's group", (2001, 2001, (3000,)),
             (2001, 3000, 0o640, "u:2003:---,g:2001:r--"), None, None, (2001, 3000), False),
            ("root, another user's image", None, (2001, 2001, 0o640, None), "u:2007:r", None, (2001, 2001), False),
            ("a list that cannot be copied", None, (2001, 3000, 0o660, "g::---,u:2002:rw-"), None,
             ("fsetxattr", "ENOSPC"), (0, 3000), True),
            ("a list that cannot be set where the folder has a default", None,
             (2001, 2001, 0o640, "u:2003:r"), "u:2007:r", ("fsetxattr", "EPERM"), (0, 2001), True),
            ("an inherited list that cannot be removed", None, (2001, 2001, 0o640, None), "u:2007:r",
             ("fremovexattr", "EIO"), (0, 2001), True),
            # A file system without that call answers so; the list is there all the same.
            ("an inherited list whose removal is not supported", None, (2001, 2001, 0o640, None), "u:2007:r",
             ("fremovexattr", "EOPNOTSUPP"), (0, 2001), True),
        ]
        for name, runner, (owner, group, mode, entries), default, failing, made, alone in cases:
            with self.subTest(name):
                for entry in self.folder.iterdir():
                    entry.unlink()
                subprocess.run(["setfacl", "-b", "-k", str(self.folder)], check=True)
                os.chmod(self.folder, 0o1777)
                if default:
                    subprocess.run(["setfacl", "-d", "-m", default, str(self.folder)], check=True)
                users = dict(self.USERS)
                users[self.RUNNERS_GROUP] = (2006, runner[1] if runner else 0, ())
                # The runner is asked with the groups he runs with.
                creator = {key for key, value in users.items() if runner and value[0] == runner[0]}
                users.update({key: runner for key in creator})
                image = self.write_image()
                os.chown(image, owner, group)
                os.chmod(image, mode)
                subprocess.run(["setfacl", "-b"] + (["-m", entries] if entries else []) + [str(image)], check=True)
                # Kept however the runner may open his copy, even with no write bit for the image's owner.
                os.setxattr(image, "user.xdg.origin.url", b"http://example.org/Disk.image")
                may_open_image = harness.opens_allowed([image], users)
                # Alone, the backup lets its runner (and root) in and nobody else.
                expected = {user: opens if not alone or user in creator else frozenset()
                            for user, opens in may_open_image.items()}
                # Just made; with its attributes, list and bits; synced.
                temporary = self.folder / TEMPORARY
                # Also after every call that changes its owner, bits, list or attributes.
                held = harness.held_after_each(self, self.exe, [self.exe, NAME], self.folder,
                                               ["openat", "write", "fsync"],
                                               ["fchmod", "fchown", "fsetxattr", "fremovexattr"],
                                               injections=["inject=%s:error=%s" % failing] if failing else [],
                                               prefix=harness.as_user([], *runner) if runner else [],
                                               paths=[TEMPORARY, temporary], umask=self.umask, wait=False)
                moments = 0
                while held.wait_held():
                    moments += 1
                    for user, opens in harness.opens_allowed([temporary], users).items():
                        self.assertLessEqual(opens, may_open_image[user], "%s, held %d" % (user, moments))
                    held.release()
                status, output = held.finish()
                self.assertEqual((status, harness.body_of(output)), (0, SUCCESS))
                self.assertGreater(moments, 3)
                self.assertEqual((self.folder / NAME).read_bytes(), self.data)
                backup = self.folder / BAK
                self.assertEqual(backup.read_bytes(), self.original)
                self.assertEqual((os.stat(backup).st_uid, os.stat(backup).st_gid), made)
                self.assertEqual(harness.opens_allowed([backup], users), expected)
                if failing is None or failing[0] != "fsetxattr":
                    self.assertEqual(os.getxattr(backup, "user.xdg.origin.url"), b"http://example.org/Disk.image")

    def test_a_backup_of_the_runners_own_image_opens_to_nobody_the_image_keeps_out(self):
        # The runner (root) owns the image, so the backup takes its access.
        # Under Wine the copy's DACL shows as its Unix bits: made with the
        # folder's, it was -rw-r--r--; with an entry for the runner, which
        # Wine gives the group too, a 0600 image's was rwxr-x---. Never
        # reading the image's, a 0644 image's backup would be private.
        users = {"root": (0, 0, ()), "nobody": (NOBODY, NOBODY, ()), "in the runner's group": (2006, 2006, (0,))}
        for mode in (0o600, 0o640, 0o644):
            with self.subTest(mode=oct(mode)):
                for entry in self.folder.iterdir():
                    entry.unlink()
                image = self.write_image()
                os.chmod(image, mode)
                may_open_image = harness.opens_allowed([image], users)
                harness.assert_stripped(self, harness.run([NAME], self.folder), self.folder, self.original,
                                        self.data)
                may_open_backup = harness.opens_allowed([self.folder / BAK], users)
                for user, opens in may_open_backup.items():
                    self.assertLessEqual(opens, may_open_image[user], user)
                self.assertEqual(may_open_backup["root"], may_open_image["root"])
                self.assertEqual((0, "read") in may_open_backup["nobody"], mode == 0o644)
                # Its owner keeps his own rights, which root's opens do not show.
                self.assertEqual(os.stat(self.folder / BAK).st_mode & 0o700, mode & 0o700)

    def test_another_users_image_gives_a_backup_that_is_the_runners_alone(self):
        # A member of the image's group strips its owner's 0660 image; under
        # Wine root's backup of another user's image is root's alone too
        # (natively root's has the image's owner and group, and its access).
        cases = [("a member of the image's group", True)] + ([("root", False)] if harness.under_wine() else [])
        os.chmod(self.folder, 0o777)
        for name, as_nobody in cases:
            with self.subTest(name):
                for entry in self.folder.iterdir():
                    entry.unlink()
                image = self.write_image()
                os.chown(image, 2001, NOBODY)
                os.chmod(image, 0o660)
                prefix = harness.as_user([], wine_home=self.wine_home) if as_nobody else ()
                harness.assert_stripped(self, harness.run([NAME], self.folder, exe=self.exe, prefix=prefix),
                                        self.folder, self.original, self.data)
                made = os.stat(self.folder / BAK)
                self.assertEqual((made.st_uid, made.st_mode & 0o777), (NOBODY if as_nobody else 0, 0o600))
                self.assertEqual(self.entries(), [NAME, BAK])

    @harness.applies(lambda options: options.strace, "strace fails the native release build's calls only")
    def test_an_access_list_that_cannot_be_read_is_not_taken_for_none(self):
        # Root strips another user's image whose list shuts its group out,
        # every read of an attribute failing as on a failing disk: without
        # the list, the image's bits would let the group read the backup.
        image = self.write_image()
        os.chown(image, 2001, 3000)
        os.chmod(image, 0o640)
        subprocess.run(["setfacl", "-m", "g::---,u:2003:r", str(image)], check=True)
        may_open_image = harness.opens_allowed([image], self.USERS)
        self.assertNotIn((0, "read"), may_open_image["2005, in group 3000"])
        harness.assert_stripped(self, harness.run([NAME], self.folder, exe=self.exe,
                                                  prefix=harness.injected("inject=fgetxattr:error=EIO")),
                                self.folder, self.original, self.data)
        may_open_backup = harness.opens_allowed([self.folder / BAK], self.USERS)
        for user, opens in may_open_backup.items():
            self.assertLessEqual(opens, may_open_image[user], user)
        self.assertEqual(os.stat(self.folder / BAK).st_uid, 0)

    @LINUX_ONLY
    def test_a_folders_default_access_list_never_opens_the_backup(self):
        # Nobody may read the backup exactly when he may read the image.
        cases = [("0640", 0o640, None, False), ("0644", 0o644, None, True),
                 ("0640 with its own list", 0o640, "u:%d:r" % NOBODY, True)]
        subprocess.run(["setfacl", "-d", "-m", "u:%d:r" % NOBODY, str(self.folder)], check=True)
        for name, mode, entries, readable in cases:
            with self.subTest(name):
                for entry in self.folder.iterdir():
                    entry.unlink()
                image = self.write_image()
                os.chmod(image, mode)
                subprocess.run(["setfacl", "-b"] + (["-m", entries] if entries else []) + [str(image)], check=True)
                self.assertEqual(self.may_read(image), readable)
                harness.assert_stripped(self, harness.run([NAME], self.folder), self.folder, self.original,
                                        self.data)
                self.assertEqual(self.may_read(self.folder / BAK), readable)
                self.assertEqual(self.access_list(self.folder / BAK), self.access_list(image))

    def may_read(self, path):
        return subprocess.run(harness.as_user(["head", "-c", "1", str(path)]),
                              capture_output=True).returncode == 0

    def access_list(self, path):
        return subprocess.run(["getfacl", "-c", "-p", str(path)], capture_output=True, text=True, check=True).stdout


# Users the random cases are made of: uid: supplementary groups; each user's
# own group has his number.
ACCESS_USERS = {2001: (3000,), 2002: (3000, 3001), 2003: (), 2004: (3001,), 2005: (3002,), 2006: (3000, 3002)}
ACCESS_SEED = 30


@harness.applies(lambda options: options.strace, "strace holds the native release build only")
@harness.one_entry_per_case
class BackupAccessProperty(HostileCase):
    """Random cases of owners, groups, bits, access lists, folders, umasks and
    runners, seeded (ACCESS_SEED, printed with a failing case): at every
    moment the run is held (the copy just made; with its attributes, list and
    bits; synced) and on the finished backup, no user may open the copy in a
    way the kernel refuses him for the image. Where the copy can have the
    image's owner and group its access is the image's exactly, otherwise its
    runner's alone; its user attributes and times are the image's, also
    where the runner's umask or the folder's default list takes the owner's
    write bit, and where the attributes fill the file system's block.
    Besides, the run is held after every call that changes the copy's
    owner, bits, list or attributes."""

    HOLDS = ("openat", "write", "fsync")
    EVERY_HOLD = ("fchmod", "fchown", "fsetxattr", "fremovexattr")

    def setUp(self):
        super().setUp()
        harness.require(shutil.which("setfacl") is not None, "setfacl")
        harness.require_root("to run as other users")
        self.exe = harness.reachable_copy(OPTIONS.exe, self.root)
        self.users = {"root": (0, 0, ())}
        self.users.update({str(uid): (uid, uid, groups) for uid, groups in ACCESS_USERS.items()})

    def test_ext4_or_whatever_the_temporary_folder_is(self):
        self.check_random_cases(self.root, 120, lists=True, seed=ACCESS_SEED)

    def test_tmpfs(self):
        self.check_random_cases(self.mounted("tmpfs", "size=64m,mode=0755"), 90, lists=True, seed=ACCESS_SEED + 1)

    def test_a_file_system_without_lists_or_attributes(self):
        # ramfs keeps owners and bits, and neither access lists nor attributes.
        self.check_random_cases(self.mounted("ramfs", "mode=0755"), 50, lists=False, seed=ACCESS_SEED + 2)

    def test_attributes_that_fill_a_small_block_of_ext4(self):
        # A list and the values share one block of 1 KiB there: filled on the
        # image, they fit on the copy only in a fitting order.
        place = harness.small_block_ext4(self, self.root / "mounted")
        self.check_random_cases(place, 40, lists=True, seed=ACCESS_SEED + 3, fill=True)

    def mounted(self, kind, options):
        """A new file system of `kind` in the test's folder, unmounted on every path."""
        harness.require(shutil.which("mount") is not None, "mount")
        folder = self.root / "mounted"
        folder.mkdir()
        subprocess.run(["mount", "-t", kind, "-o", options, kind, str(folder)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
        return folder

    def check_random_cases(self, place, count, lists, seed, fill=False):
        self.lists = lists
        chooser = random.Random(seed)
        print("seed %d, %d cases" % (seed, count), file=sys.stderr)
        for number in range(count):
            case = self.random_case(chooser, lists, fill)
            folder = place / ("case-%d" % number)
            with self.subTest(seed=seed, case=number, **case):
                try:
                    self.check_case(folder, case)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)

    def random_case(self, chooser, lists, fill=False):
        owner = chooser.choice([2001, 2002, 2003, 2004])
        group = chooser.choice([3000, 3001, 3002, owner, 2003])
        mode = chooser.choice([0o600, 0o640, 0o644, 0o660, 0o664, 0o666, 0o604, 0o460, 0o046, 0o200, 0o620, 0o606,
                               0o624, 0o642]) | chooser.choice([0, 0, 0, 0o4000, 0o2000])
        entries = None
        if lists and chooser.random() < 0.5:
            named = []
            for _ in range(chooser.choice([chooser.randint(1, 3), chooser.randint(1, 3), chooser.randint(6, 12)])):
                kind, who = chooser.choice([("u", chooser.choice(list(ACCESS_USERS) + [2007, 2008, 2009])),
                                            ("g", chooser.choice([3000, 3001, 3002, 2001, 2004, 3003, 3004]))])
                if not any(entry.startswith("%s:%d:" % (kind, who)) for entry in named):
                    named.append("%s:%d:%s" % (kind, who, self.rights(chooser.randint(0, 7))))
            mask = chooser.choice([None, 0, 4, 6, 7, chooser.randint(0, 7)])
            entries = ",".join(named) + ("" if mask is None else ",m::" + self.rights(mask))
        runner_kind = chooser.choice(["root", "owner", "owner", "member", "outsider"])
        members = [uid for uid, groups in ACCESS_USERS.items() if uid != owner and (group in groups or group == uid)]
        others = [uid for uid in ACCESS_USERS if uid != owner and uid not in members]
        runner = {"root": 0, "owner": owner}.get(runner_kind)
        if runner is None:
            runner = chooser.choice(members if runner_kind == "member" and members else others)
        folder = chooser.choice(["0777", "1777", "2777"])
        folder_group = chooser.choice([3000, 3001, group])
        default = None
        if lists and chooser.random() < 0.5:
            # A default that takes the owner's write bit takes it from the new copy.
            default = chooser.choice(["u:2006:r", "u:%d:rw" % chooser.choice(list(ACCESS_USERS)), "g:3002:rw",
                                      "g:%d:r,u:2005:rw" % group, "u::rx", "u::r,u:2006:rw"])
        failing = None
        if lists and chooser.random() < (0.6 if default else 0.1):
            failing = ("fremovexattr", chooser.choice(["EOPNOTSUPP", "EOPNOTSUPP", "EIO"]))
        attributes = {}
        for name in chooser.sample(["user.org.netatalk.Metadata", "user.xdg.origin.url", "user.empty"],
                                   chooser.randint(0, 2)):
            attributes[name] = bytes(chooser.randrange(256) for _ in range(chooser.choice([0, 3, 40])))
        # Some take the owner's write bit.
        umask = chooser.choice([0o022, 0o002, 0o077, 0o027, 0o000, 0o007, 0o070, 0o026, 0o200, 0o222, 0o277])
        # Values added to the image until its file system refuses one more.
        filled = chooser.randrange(1 << 30) if fill and chooser.random() < 0.7 else None
        return dict(owner=owner, group=group, mode=oct(mode), entries=entries, runner=runner, folder=folder,
                    folder_group=folder_group, default=default, failing=failing, attributes=attributes,
                    umask=oct(umask), filled=filled)

    @staticmethod
    def rights(bits):
        return "".join(letter if bits & value else "-" for letter, value in (("r", 4), ("w", 2), ("x", 1)))

    def prepare(self, folder, case):
        folder.mkdir()
        os.chown(folder, 0, case["folder_group"])
        os.chmod(folder, int(case["folder"], 8))
        if case["default"]:
            subprocess.run(["setfacl", "-d", "-m", case["default"], str(folder)], check=True)
        image = self.write_image(folder / NAME)
        os.chown(image, case["owner"], case["group"])
        mode = int(case["mode"], 8)
        # Not the list its folder's default would give it.
        subprocess.run(["setfacl", "-b", str(image)], check=self.lists)
        os.chmod(image, mode)
        if case["entries"]:
            base = "u::%s,g::%s,o::%s," % (self.rights(mode >> 6), self.rights(mode >> 3), self.rights(mode))
            subprocess.run(["setfacl", "-n", "--set", base + case["entries"], str(image)], check=True)
        for name, value in case["attributes"].items():
            try:
                os.setxattr(image, name, value)
            except OSError:
                pass
        if case["filled"] is not None:
            # Random sizes, then smaller ones until not even an empty value fits.
            sizes = random.Random(case["filled"])
            largest = 100
            for number in range(1000):
                try:
                    os.setxattr(image, "user.f%03d" % number, bytes(sizes.randint(0, largest)))
                except OSError as error:
                    self.assertEqual(error.errno, errno.ENOSPC, error)
                    if largest == 0:
                        break
                    largest //= 4
        os.utime(image, ns=(1_000_000_123_456_789, 900_000_000_987_654_321))
        return image

    def check_case(self, folder, case):
        image = self.prepare(folder, case)
        runner = case["runner"]
        runner_user = self.users["root" if runner == 0 else str(runner)]
        before = os.stat(image)
        attributes = self.user_attributes(image)
        may_open_image = harness.opens_allowed([image], self.users)
        temporary = folder / TEMPORARY
        prefix = harness.as_user([], *runner_user) if runner else []
        failing = case["failing"]
        held = harness.held_after_each(self, self.exe, [self.exe, NAME], folder, self.HOLDS, self.EVERY_HOLD,
                                       injections=["inject=%s:error=%s" % failing] if failing else [], prefix=prefix,
                                       paths=[TEMPORARY, temporary], umask=int(case["umask"], 8), wait=False)
        # A file without any write bit is refused also to root.
        can_strip = (0, "both") in may_open_image["root" if runner == 0 else str(runner)] and before.st_mode & 0o222
        moments = []
        while held.wait_held():
            moments.append(harness.opens_allowed([temporary], self.users))
            held.release()
        status, output = held.finish()
        output = harness.body_of(output)
        if not can_strip:
            # Refused before the backup.
            self.assertEqual(status, 1, output)
            self.assertFalse((folder / BAK).exists())
            return
        self.assertEqual((status, output), (0, SUCCESS))
        self.assertGreaterEqual(len(moments), len(self.HOLDS), "the run was not held at each of %s" % (self.HOLDS,))
        for number, moment in enumerate(moments):
            for user, opens in moment.items():
                self.assertLessEqual(opens, may_open_image[user], "%s may open the copy at hold %d of %d"
                                     % (user, number + 1, len(moments)))
        backup = folder / BAK
        # Taken before anything reads the backup, which may date its access.
        made = os.stat(backup)
        self.assertEqual(backup.read_bytes(), self.original)
        self.assertEqual(image.read_bytes(), self.data)
        may_open_backup = harness.opens_allowed([backup], self.users)
        for user, opens in may_open_backup.items():
            self.assertLessEqual(opens, may_open_image[user], "%s may open the backup" % user)
        # Every one the image has, unless an inherited list that cannot be
        # removed takes the room they filled.
        if not (case["filled"] is not None and failing):
            self.assertEqual(self.user_attributes(backup), attributes)
        self.assertEqual((made.st_atime_ns, made.st_mtime_ns), (before.st_atime_ns, before.st_mtime_ns))
        if case["failing"]:
            return
        runners_groups = (runner_user[1],) + runner_user[2]
        same = runner == 0 or (runner == case["owner"] and (
            case["group"] in runners_groups or (case["folder"] == "2777" and case["folder_group"] == case["group"])))
        if same:
            self.assertEqual((made.st_uid, made.st_gid, made.st_mode & 0o777),
                             (before.st_uid, before.st_gid, before.st_mode & 0o777))
            self.assertEqual(self.access_list(backup), self.access_list(image))
            self.assertEqual(may_open_backup, may_open_image)
        else:
            self.assertEqual((made.st_uid, made.st_mode & 0o777), (runner, 0o600))
            self.assertEqual(self.access_list(backup), "")
            self.assertEqual({user for user, opens in may_open_backup.items() if opens}, {"root", str(runner)})
            self.assertEqual(may_open_backup[str(runner)], may_open_image[str(runner)])
        # The owner reads his backup where he or root ran.
        if runner in (0, case["owner"]):
            owner = str(case["owner"])
            self.assertEqual((0, "read") in may_open_backup[owner], (0, "read") in may_open_image[owner])

    @staticmethod
    def user_attributes(path):
        try:
            return {name: os.getxattr(path, name) for name in os.listxattr(path) if name.startswith("user.")}
        except OSError:
            return {}

    @staticmethod
    def access_list(path):
        """The named entries and mask of `path`'s access list, none if it has none."""
        listed = subprocess.run(["getfacl", "-c", "-n", "-E", "-p", str(path)], capture_output=True, text=True,
                                check=True).stdout
        return ",".join(line for line in listed.splitlines() if line.split(":")[1:2] != [""] or
                        line.startswith("mask"))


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
        status, output = harness.run([NAME], self.folder, timeout=900)
        self.assertEqual((status, output), (0, SUCCESS))
        self.assertEqual((self.folder / NAME).read_bytes(), self.data)
        self.assertEqual((self.folder / BAK).stat().st_size, total)
        subprocess.run(["cmp", str(pristine), str(self.folder / BAK)], check=True)


if __name__ == "__main__":
    def add_arguments(parser):
        parser.add_argument("--large", action="store_true",
                            help="also back up and strip an image followed by more than 4 GiB")
        parser.add_argument("--strace", action="store_true",
                            help="also hold the run under strace (a native build without sanitizers)")

    harness.main(globals(), __doc__, add_arguments)
