#!/usr/bin/env python3
"""Other programs at the same files: an emulator that has the disk mounted, a
virus scanner that looks at every new file (Windows), runs of the tool from
another environment (a Windows run under Wine beside a Linux one, two Wine
installations), and a write-protected image.

The holders are small helper programs (tests/hold_file.py natively, the
hullpeel_holder executable under Wine) that print "held" once they hold the
file; every test waits for that line, for a bounded time, before it acts.
Each test looks at the image, the backup and the folder afterwards, and at the
run's status and message."""
import fcntl
import functools
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import BAK, NAME, RUN_DEADLINE, TEMPORARY, TEMPORARY_MARK, start_holder, wine_environment  # noqa: E402

OPTIONS = None
CANT_OPEN_OUTPUT = harness.CANT_OPEN_OUTPUT_RUN
NOT_AN_IMAGE = harness.NOT_AN_IMAGE + "\n\n"
BACKUP_FAILED = harness.BACKUP_FAILED_RUN
PROGRESS = harness.BACKUP_PROGRESS.encode()
HOLD_FILE = str(Path(__file__).resolve().parent / "hold_file.py")
SECTOR_AT = 84 + 512 * 7
# Other programs' fcntl locks, as hold_file.py takes them (access, locks): an
# emulator's whole-file write lock; QEMU's scheme, shared locks on single bytes
# of an image it has open for writing; a reader's whole-file shared lock; a
# lock on a sector past the first 64 KiB.
FCNTL_LOCKS = [("rw", "--lock"), ("rw", "--locks=r:100:1,r:101:1,r:201:1"), ("r", "--lock"),
               ("rw", "--locks=w:%d:512" % (84 + 512 * 200))]
wait_until = functools.partial(harness.wait_until, seconds=RUN_DEADLINE)


class OthersCase(unittest.TestCase):
    """A scene with an 800K image with tags."""

    def setUp(self):
        self.scene = harness.Scene(self, "others", dc42.make(819200, 19200))
        self.folder, self.image = self.scene.folder, self.scene.image
        self.original, self.data = self.scene.original, self.scene.data

    def exe_for_another_user(self, exe=None):
        """The executable (or `exe`) copied where another user reaches it
        (root only), removed with the test."""
        harness.require_root("to run the tool as another user")
        reachable = tempfile.mkdtemp(prefix="hullpeel-others-exe-")
        self.addCleanup(shutil.rmtree, reachable)
        os.chmod(reachable, 0o755)
        return harness.reachable_copy(exe or OPTIONS.exe, reachable)

    def entries(self):
        return self.scene.entries()

    def hold(self, *arguments, env=None):
        """Starts a holder of the image (or of the name given) and waits until it holds it."""
        if harness.under_wine():
            holder = start_holder(self, OPTIONS.runner + [OPTIONS.holder, *arguments], self.folder, env)
        else:
            holder = start_holder(self, [sys.executable, HOLD_FILE, *arguments], self.folder, env)
        return holder

    def assert_refused_and_untouched(self, result, message=CANT_OPEN_OUTPUT, where=""):
        self.assertEqual(result, (1, message), where)
        self.assertEqual(self.image.read_bytes(), self.original, where)
        self.assertEqual(self.entries(), [NAME], where)

    def assert_stripped(self, result, where=""):
        harness.assert_stripped(self, result, self.folder, self.original, self.data, where=where, alone=True)

    def with_the_programs_sector(self):
        """The image as it was, with the sector a holder writes at SECTOR_AT."""
        expected = bytearray(self.original)
        expected[SECTOR_AT:SECTOR_AT + 512] = b"\xee" * 512
        return bytes(expected)

    def assert_left_to(self, holder):
        """That the image, refused, is the holder's: its sector, written now,
        lands where it means it to, and the run left nothing beside it."""
        holder.send("write %d" % SECTOR_AT)
        holder.wait_for("wrote")
        holder.stop()
        self.assertEqual(self.image.read_bytes(), self.with_the_programs_sector())
        self.assertEqual(self.entries(), [NAME])


class Emulator(OthersCase):
    """A program that has the image open, as an emulator with the disk mounted."""

    def assert_refused_while_held(self, holder, where, writes=True):
        holder.wait_for("held")
        self.assert_refused_and_untouched(harness.run([NAME], self.folder), where=where)
        if not writes:
            return
        # The emulator's next write lands where it means it to, in the image
        # as it was.
        holder.send("write %d" % SECTOR_AT)
        holder.wait_for("wrote")
        holder.stop()
        self.assertEqual(self.image.read_bytes(), self.with_the_programs_sector(), where)

    def test_a_program_with_the_image_open_for_writing_is_refused(self):
        if harness.under_wine():
            # Access, then what the holder lets others do.
            cases = [("rw", "rw"), ("rw", "r"), ("rw", "-"), ("w", "rw")]
        else:
            # Access, and whether a whole-file fcntl lock goes with it.
            cases = [("rw", ""), ("w", ""), ("rw", "--lock"), ("w", "--lock")]
        for access, how in cases:
            with self.subTest(access=access, how=how):
                self.setUp()
                holder = self.hold(NAME, access, *([how, "0"] if harness.under_wine() else [how] if how else []))
                self.assert_refused_while_held(holder, "%s %s" % (access, how))

    @harness.applies(harness.under_wine, "the Windows build under Wine; natively a case of the test above")
    def test_a_linux_program_with_an_fcntl_lock_is_not_waited_for(self):
        # Under Wine the lock is all that shows of a Linux program, shared or
        # exclusive, wherever it lies below the run's byte.
        for access, lock in FCNTL_LOCKS:
            with self.subTest(access=access, lock=lock):
                self.setUp()
                holder = start_holder(self, [sys.executable, HOLD_FILE, NAME, access, lock], self.folder)
                started = time.monotonic()
                self.assert_refused_while_held(holder, "%s %s" % (access, lock), writes=access != "r")
                self.assertLess(time.monotonic() - started, 30, lock)

    @harness.applies(lambda options: not harness.under_wine(options), "the Linux build's")
    def test_an_fcntl_lock_is_seen_where_a_writer_is_not(self):
        # Run by someone else than the owner, the Linux build gets no lease:
        # the lock is what shows, and it must not be waited for.
        exe = self.exe_for_another_user()
        os.chmod(self.folder, 0o777)
        os.chmod(self.image, 0o666)
        for access, lock in FCNTL_LOCKS:
            with self.subTest(access=access, lock=lock):
                self.image.write_bytes(self.original)
                holder = start_holder(self, [sys.executable, HOLD_FILE, NAME, access, lock], self.folder)
                holder.wait_for("held")
                result = harness.run([NAME], self.folder, exe=exe, prefix=harness.as_user([]))
                self.assert_refused_and_untouched(result, where=lock)
                holder.stop()

    @harness.applies(lambda options: not harness.under_wine(options), "the Linux build's; Wine takes no flock")
    def test_another_programs_flock_is_refused_within_seconds(self):
        # A reader that takes a whole-file flock, as `flock -s Disk.image
        # command` does, or an exclusive one: no run holds the run's byte
        # beside it, so it is another program's, not waited for.
        for kind in ("sh", "ex"):
            with self.subTest(kind):
                self.setUp()
                holder = self.hold(NAME, "r", "--flock=" + kind)
                holder.wait_for("held")
                started = time.monotonic()
                self.assert_refused_and_untouched(harness.run([NAME], self.folder), where=kind)
                self.assertLess(time.monotonic() - started, 10, kind)

    def test_a_program_that_only_reads_does_not_stop_the_run(self):
        holder = self.hold(NAME, "r", *(["rw", "0"] if harness.under_wine() else []))
        holder.wait_for("held")
        self.assert_stripped(harness.run([NAME], self.folder))


@harness.applies(harness.under_wine, "the Windows build under Wine")
class Scanner(OthersCase):
    """A virus scanner that opens the new files for a look (Windows)."""

    def test_a_scanner_on_the_new_copy(self):
        # Opens the copy as soon as anything lets it, for 300 ms or the whole
        # run. (A scanner on the old backup is HeldByStrace's, where the run
        # is held until the scanner has it.)
        for milliseconds in ("300", "0"):
            with self.subTest(milliseconds=milliseconds):
                self.setUp()
                (self.folder / BAK).write_bytes(b"an earlier run's backup")
                holder = self.hold(TEMPORARY, "r", "rw", milliseconds)
                result = harness.run([NAME], self.folder)
                where = "%s: %r" % (milliseconds, result)
                self.assertEqual([n for n in self.entries() if TEMPORARY_MARK in n], [], where)
                self.assert_stripped(result, where)
                holder.stop()


@harness.applies(harness.under_wine, "the Windows build under Wine")
class HeldByStrace(OthersCase):
    """Other Windows programs at the files while strace holds the run at a
    chosen call, in a Wine prefix of the class's own."""

    @classmethod
    def setUpClass(cls):
        harness.require(shutil.which("strace") is not None, "strace")
        prefix = Path(tempfile.mkdtemp(prefix="hullpeel-others-traced-prefix-"))
        cls.env = harness.persistent_wine_prefix(cls.addClassCleanup, prefix)
        cls.wine = harness.WineMoments(cls.env)

    def moment(self, what, at, earlier=None, **where):
        """The moment `what` of a run on this test's image, `earlier` at the backup's name."""
        return self.wine.moment((self.original, self.data), what, at, earlier, **where)

    def start(self, *moments):
        return self.wine.start(self, self.folder, *moments)

    def copy_synced(self, earlier=None):
        return self.wine.copy_synced((self.original, self.data), earlier)

    def test_a_reader_that_shares_only_reading_for_a_moment_is_waited_for(self):
        # Held where it first looks the image up, before it opens it, the run
        # goes on once an indexer has had the image open for a second: within
        # the retry schedule's 1.27 s, and past the 0.63 s of a schedule one
        # wait shorter.
        looked_up = self.moment("the first look-up of the image", harness.call_on("statx", NAME))
        run = self.start((looked_up, "signal=SIGSTOP"))
        pid = harness.wait_wine_stopped(run, looked_up)
        holder = self.hold(NAME, "r", "r", "1000", env=self.env)
        holder.wait_for("held")
        os.kill(pid, signal.SIGCONT)
        status, output = run.finish()
        holder.wait_for("released")
        self.assert_stripped(harness.Run(status, output))

    def test_nobody_takes_the_image_or_writes_into_the_copy_meanwhile(self):
        synced = self.copy_synced()
        run = self.start((synced, "signal=SIGSTOP"))
        pid = harness.wait_wine_stopped(run, synced, lambda: (self.folder / TEMPORARY).exists())
        # What the other program tries, once each, and what it is told.
        for path, how in [(NAME, ["delete"]), (NAME, ["move"]), (TEMPORARY, ["w", "rwd", "0", "--once"])]:
            with self.subTest(path=path, how=how):
                holder = self.hold(path, *how, env=self.env)
                self.assertEqual(holder.line(), "refused")
                holder.stop()
        os.kill(pid, signal.SIGCONT)
        status, output = run.finish()
        self.assert_stripped(harness.Run(status, output))

    def test_a_scanner_on_the_old_backup_for_the_whole_run(self):
        # Held at the sync of its copy until the scanner has the old backup,
        # which it shares for reading and writing but not for its removal:
        # the rename cannot replace it, and the run fails within seconds,
        # the old backup and the image as they were, the copy gone.
        earlier = b"an earlier run's backup"
        (self.folder / BAK).write_bytes(earlier)
        synced = self.copy_synced(earlier)
        run = self.start((synced, "signal=SIGSTOP"))
        pid = harness.wait_wine_stopped(run, synced, lambda: (self.folder / TEMPORARY).exists())
        holder = self.hold(BAK, "r", "rw", "0", env=self.env)
        holder.wait_for("held")
        started = time.monotonic()
        os.kill(pid, signal.SIGCONT)
        status, output = run.finish()
        elapsed = time.monotonic() - started
        where = "status %s, %r after %.1f s" % (status, output, elapsed)
        self.assertEqual(harness.Run(status, output), (1, BACKUP_FAILED), where)
        self.assertLess(elapsed, 15, where)
        holder.stop()
        self.assertEqual(self.image.read_bytes(), self.original, where)
        self.assertEqual((self.folder / BAK).read_bytes(), earlier, where)
        self.assertEqual(self.entries(), [NAME, BAK], where)

    def test_a_scanner_on_the_old_backup_past_the_first_try_of_the_rename(self):
        earlier = b"an earlier run's backup"
        (self.folder / BAK).write_bytes(earlier)
        # Held where the rename first looks up the backup's name, before its
        # first try, while the scanner takes the old backup; then at the
        # second look-up, once that try has been refused, while it lets go.
        first = self.moment("the rename's first look-up of the backup, after the copy's sync",
                            harness.call_on("statx", BAK), earlier, after=self.copy_synced(earlier).at)
        second = first.later(1, "the rename's look-up of the backup after its first try")
        run = self.start((first, "signal=SIGSTOP", 2))
        pid = harness.wait_wine_stopped(run, first, lambda: (self.folder / TEMPORARY).exists())
        holder = self.hold(BAK, "r", "rw", "0", env=self.env)
        holder.wait_for("held")
        os.kill(pid, signal.SIGCONT)
        pid = harness.wait_wine_stopped(run, second, count=2)
        self.assertEqual((self.folder / BAK).read_bytes(), earlier)
        holder.stop()
        os.kill(pid, signal.SIGCONT)
        status, output = run.finish()
        self.assert_stripped(harness.Run(status, output))


def prefix_length(command, env):
    """How many bytes a run writes up to its progress line."""
    folder = Path(tempfile.mkdtemp(prefix="hullpeel-others-probe-"))
    try:
        (folder / NAME).write_bytes(dc42.make(409600)[0])
        # Standard error not read: a wineserver this run starts would keep it
        # open while the other tests of the prefix run.
        output = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, timeout=RUN_DEADLINE).stdout
    finally:
        shutil.rmtree(folder)
    return output.index(PROGRESS) + len(PROGRESS)


@harness.applies(harness.under_wine, "the Windows build under Wine, beside the native one or another Wine")
@harness.one_entry_per_case
class TwoEnvironments(OthersCase):
    """Runs from two environments on one image: the second waits, then finds a
    plain image, and the backup is the original."""

    def runs(self, kind, env):
        if kind == "linux":
            if not Path(OPTIONS.native_exe).exists():
                harness.require(False, "a native build at " + OPTIONS.native_exe)
            return [OPTIONS.native_exe, NAME], harness.tool_environment()
        return harness.command(NAME), env

    def first_then_second(self, first, second, first_env=None, second_env=None, held_seconds=3):
        first_command, first_env = self.runs(first, first_env or wine_environment())
        second_command, second_env = self.runs(second, second_env or wine_environment())
        held, release = harness.start_held_at_progress(self, first_command, self.folder,
                                                       prefix_length(first_command, first_env), env=first_env)
        other = subprocess.Popen(second_command, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=second_env)
        self.addCleanup(lambda: other.poll() is None and (other.kill(), other.wait()))
        if second == "linux":
            # flock waits in locks_lock_inode_wait, an fcntl lock in fcntl_setlk.
            wait_until(lambda: harness.waits_for_lock(other.pid), "the Linux run to wait for the lock", seconds=30)
        else:
            # Wine shows no waiting thread; the run must still be there after
            # the time a whole run takes, or as long as the test holds the
            # first run.
            time.sleep(held_seconds)
        self.assertIsNone(other.poll(), "the second run did not wait")
        # Looked at without opening it: a Linux run's lease would keep the
        # open waiting too.
        self.assertEqual(self.image.stat().st_size, len(self.original))
        release()
        status, output = held.finish()
        first_result = harness.Run(status, output)
        second_result = (other.wait(timeout=RUN_DEADLINE), harness.body_of(other.stdout.read()))
        other.stdout.close()
        where = "%s then %s: %r, %r" % (first, second, first_result, second_result)
        self.assertEqual(first_result, (0, harness.STRIPPED_RUN), where)
        self.assertEqual(second_result, (1, NOT_AN_IMAGE), where)
        self.assertEqual(self.image.read_bytes(), self.data, where)
        self.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.assertEqual(self.entries(), [NAME, BAK], where)

    def test_wine_then_linux(self):
        self.first_then_second("wine", "linux")

    def test_linux_then_wine(self):
        # Under Wine the Linux run's lease fails the Wine run's every open
        # (a sharing violation, as for a program that shares nothing): the
        # Wine run waits for as long as the kernel may let a lease stand,
        # 45 s by default, not for a few seconds. The first run is held 15 s.
        self.first_then_second("linux", "wine", held_seconds=15)

    def test_a_program_that_locks_the_image_while_a_wine_run_waits_is_not_stripped_under(self):
        # Run by someone other than the image's owner, the Linux run holds no
        # lease: the Wine run opens the image, finds no other program, and
        # waits for the run byte with the image open, polling it (Wine sleeps
        # in select between tries of a lock a Linux process holds; nothing
        # else keeps this run waiting). Meanwhile an emulator locks
        # every byte below the run byte. The Linux run then fails at its
        # copy's sync; the Wine run, holding the run byte at last, must look
        # for other programs again.
        if not Path(OPTIONS.native_exe).exists():
            harness.require(False, "a native build at " + OPTIONS.native_exe)
        native = self.exe_for_another_user(OPTIONS.native_exe)
        os.chmod(self.folder, 0o777)
        os.chmod(self.image, 0o666)
        first = harness.HeldAtCall(self, native, harness.as_user([native, NAME]), self.folder, "fsync", error="EIO")
        second = harness.Started(self, harness.command(NAME), self.folder)

        def waiting():
            if second.process.poll() is not None:
                raise AssertionError("the Wine run did not wait for the Linux run: %r" % (second.finish(),))
            return (harness.has_open(second.process.pid, self.image)
                    and harness.waits_in_kernel_for(second.process.pid, ("do_select",)))

        wait_until(waiting, "the Wine run to wait for the run byte")
        emulator = start_holder(self, [sys.executable, HOLD_FILE, NAME, "rw", "--locks=w:0:%d" % harness.RUN_BYTE],
                                self.folder)
        emulator.wait_for("held")
        first.release()
        status, output = first.run.finish()
        self.assertEqual(harness.Run(status, output), (1, BACKUP_FAILED))
        status, output = second.finish()
        self.assert_refused_and_untouched(harness.Run(status, output))

    def test_two_wine_installations(self):
        prefixes = []
        for _ in range(2):
            prefixes.append(harness.make_wine_prefix(self, Path(tempfile.mkdtemp(prefix="hullpeel-others-prefix-"))))
        self.first_then_second("wine", "wine", prefixes[0], prefixes[1])


class WriteProtected(OthersCase):
    def test_an_image_without_write_permission_is_refused_even_for_root(self):
        # Under Wine the read-only attribute is the mode without write bits.
        harness.require_root("who may write any file")
        os.chmod(self.image, 0o444)
        self.assert_refused_and_untouched(harness.run([NAME], self.folder))
        self.assertEqual(stat.S_IMODE(self.image.stat().st_mode), 0o444)


    @harness.applies(lambda options: not harness.under_wine(options), "the Linux build's; runs as another user")
    def test_a_group_writable_image_of_another_owner_is_stripped(self):
        # Only the group's write bit lets the runner write it.
        exe = self.exe_for_another_user()
        group = 4242
        os.chmod(self.folder, 0o777)
        os.chown(self.image, 1234, group)
        os.chmod(self.image, 0o464)
        self.assert_stripped(harness.run([NAME], self.folder, exe=exe,
                                                 prefix=harness.as_user([], groups=[group])))


@harness.applies(lambda options: options.strace, "strace traces the native release build only")
class Lease(OthersCase):
    """Natively, run by the image's owner or root: what opens the image while
    the run holds it."""

    def test_a_program_opening_the_image_during_the_run_finds_it_stripped(self):
        # Held at its backup's sync, the run holds the lease: the program's
        # open waits, and then reads the stripped image; the signal the
        # kernel sends the run meanwhile does not end it.
        held = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, "fsync")
        opener = subprocess.Popen([sys.executable, "-c", "import os, sys; fd = os.open(sys.argv[1], os.O_RDWR); "
                                   "print(os.pread(fd, 84, 0).hex(), flush=True)", NAME], cwd=self.folder,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: opener.poll() is None and (opener.kill(), opener.wait()))
        def waiting():
            self.assertIsNone(opener.poll(), "the program's open did not wait for the run")
            return harness.waits_in_kernel_for(opener.pid, ("__break_lease",))

        wait_until(waiting, "the program's open to wait")
        self.assertEqual(self.image.stat().st_size, len(self.original))
        held.release()
        status, output = held.run.finish()
        self.assertEqual(harness.Run(status, output), (0, harness.STRIPPED_RUN))
        seen = opener.communicate(timeout=RUN_DEADLINE)[0].decode().strip()
        self.assertEqual(bytes.fromhex(seen), self.data[:84])
        self.assertEqual(self.image.read_bytes(), self.data)
        self.assertEqual((self.folder / BAK).read_bytes(), self.original)

    def test_a_writer_that_lets_go_within_the_retries_is_waited_for(self):
        # A program (a run of the Windows build ending, a scanner) that closes
        # the image a moment after the run has started, or nearly as late as
        # the retries allow: they last about 1.3 s, and a schedule one turn
        # short gives up after 0.63 s.
        for seconds in ("0.3", "0.95"):
            with self.subTest(seconds=seconds):
                self.setUp()
                holder = self.hold(NAME, "rw", "--for=" + seconds)
                holder.wait_for("held")
                result = harness.run([NAME], self.folder)
                self.assertEqual(holder.line(), "released")
                self.assert_stripped(result, seconds)

    def outlast_the_lease(self, where, call, access, injections=(), paths=()):
        """The run held after `call`, (name, occurrence) (counting the calls on
        `paths` alone, if given; strace injecting `injections`), for longer
        than the lease-break time, lowered to a second, while a program
        (`access` r or rw) opens the image and, for writing, writes a sector
        once its open goes in; then let go. Returns the run's Run."""
        held = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, *call,
                                  injections=injections, paths=paths)
        restore = harness.lower_lease_break_time(self, 1)
        holder = self.hold(NAME, access)
        wait_until(lambda: harness.waits_in_kernel_for(holder.process.pid, ("__break_lease",)),
                   "the program's open to wait for the run: " + where)
        restore()
        holder.wait_for("held", seconds=20)
        if access == "rw":
            holder.send("write %d" % SECTOR_AT)
            holder.wait_for("wrote")
        held.release()
        status, output = held.run.finish()
        holder.stop()
        return harness.Run(status, output)

    def test_a_program_that_outlasts_the_lease_break_time(self):
        # The run stopped as Ctrl+Z stops it, during its backup (after its
        # copy's sync, before the rename) or just after it (after the folder's
        # sync, before the truncation), for longer than the lease-break time,
        # here lowered to a second. (SIGSTOP: a run in a session of its own,
        # which the cleanup needs, is an orphaned group that SIGTSTP cannot
        # stop.) A program that opens the image for writing
        # meanwhile goes in and writes a sector: the run must refuse and
        # leave the image to it. A reader that goes in meanwhile does not
        # stop the run.
        earlier = b"the backup of an earlier run"
        # Held just after the truncation as well: a writer that goes in during
        # the rewrite may have its bytes overwritten or cut away by it, which
        # the run must not call a success.
        done = harness.BACKUP_PROGRESS + harness.BACKUP_DONE + "\n" + CANT_OPEN_OUTPUT
        holds = {"the copy's sync": (("fsync", 1), harness.BACKUP_PROGRESS + CANT_OPEN_OUTPUT, earlier),
                 "the folder's sync": (("fsync", 2), done, self.original),
                 "the truncation": (("ftruncate", 1), done, self.original)}
        for point, (call, refusal, backup) in holds.items():
            for access in ("rw", "r"):
                where = "held after %s, %s" % (point, access)
                with self.subTest(where):
                    self.setUp()
                    (self.folder / BAK).write_bytes(earlier)
                    result = self.outlast_the_lease(where, call, access)
                    if access == "rw":
                        self.assertEqual(result, (1, refusal), where)
                        # Once truncated, the image is what the rewrite made of the writer's sector.
                        if call[0] != "ftruncate":
                            self.assertEqual(self.image.read_bytes(), self.with_the_programs_sector(), where)
                        self.assertEqual((self.folder / BAK).read_bytes(), backup, where)
                        self.assertEqual(self.entries(), [NAME, BAK], where)
                    else:
                        self.assert_stripped(result, where)

    def test_a_lease_whose_listing_cannot_be_read_counts_as_taken_back(self):
        # Where /proc/self/fdinfo cannot be read (a container or chroot
        # without /proc), the run cannot tell a lease being broken, which
        # still keeps the writer out, from one the kernel took back: after
        # a writer that waited out the lease-break time went in, it must
        # refuse rather than strip under it.
        descriptor = next(re.match(r"fcntl\((\d+)<", line).group(1)
                          for name, _, line in harness.traced_calls(OPTIONS.exe, self.original)
                          if name == "fcntl" and "F_SETLEASE, F_WRLCK" in line)
        listing = "/proc/self/fdinfo/" + descriptor
        earlier = b"the backup of an earlier run"
        (self.folder / BAK).write_bytes(earlier)
        # The calls on the copy and on its descriptor's listing alone: the
        # first fsync is the copy's sync.
        result = self.outlast_the_lease("fdinfo unreadable", ("fsync", 1), "rw", injections=["inject=openat:error=EACCES"],
                                        paths=[self.folder / TEMPORARY, listing])
        self.assertEqual(result, (1, harness.BACKUP_PROGRESS + CANT_OPEN_OUTPUT))
        self.assertEqual(self.image.read_bytes(), self.with_the_programs_sector())
        self.assertEqual((self.folder / BAK).read_bytes(), earlier)
        self.assertEqual(self.entries(), [NAME, BAK])

    def test_a_writer_during_the_look_for_writers_is_seen(self):
        # The run looks for writers with a read lease of its own, given back at
        # once; held by strace while it holds it, a program's open for writing
        # waits for it and goes in once the run lets go. The run must neither
        # be ended by the kernel's signal nor go on to strip under the writer.
        probe = next(occurrence for name, occurrence, line in harness.traced_calls(OPTIONS.exe, self.original)
                     if name == "fcntl" and "F_SETLEASE, F_RDLCK" in line)
        held = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, "fcntl", probe)
        writer = self.hold(NAME, "rw")
        wait_until(lambda: harness.waits_in_kernel_for(writer.process.pid, ("__break_lease",)),
                   "the writer's open to wait for the run's read lease")
        held.release()
        writer.wait_for("held")
        status, output = held.run.finish()
        self.assertEqual(harness.Run(status, output), (1, CANT_OPEN_OUTPUT))
        self.assert_left_to(writer)


@harness.applies(lambda options: options.strace, "strace traces the native release build only")
class TracedRun(OthersCase):
    """Natively, strace fails or holds a chosen system call of the run."""

    def test_a_failed_fstat_of_the_descriptor_for_writing_refuses(self):
        calls = harness.traced_calls(OPTIONS.exe, self.original)
        opened = harness.index_of(calls, r'^openat\(.*"%s", O_RDWR' % re.escape(NAME))
        target = next(((name, occurrence) for name, occurrence, _ in calls[opened + 1:]
                       if re.match(r"(new)?fstat(at)?$|statx$", name)), None)
        self.assertIsNotNone(target, "no fstat after the open for writing")
        self.assert_refused_and_untouched(harness.run([NAME], self.folder,
                                                      prefix=harness.injected("inject=%s:error=EIO:when=%d" % target)))

    def test_a_flock_taken_as_the_run_moves_to_its_last_open_is_refused(self):
        # The run takes its flock again on the open it reads and writes through
        # to the end, once it has let go of its first. An emulator that opened
        # the image after the run's look for writers and waits in flock gets
        # it in between; the run must see that and leave the image to it.
        held = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, "dup", paths=[self.image])
        emulator = harness.start_holder(self, [sys.executable, HOLD_FILE, NAME, "rw", "--flock=ex"], self.folder)
        wait_until(lambda: harness.waits_for_lock(emulator.process.pid), "the emulator to wait for the run's flock")
        held.release()
        emulator.wait_for("held")
        status, output = held.finish()
        self.assertEqual(harness.Run(status, output), (1, CANT_OPEN_OUTPUT))
        self.assert_left_to(emulator)

    def test_no_flock_and_no_lease_beside_an_emulators_lock(self):
        # As on NFS: flock refused, no lease for someone who is not the owner;
        # the emulator's whole-file write lock still refuses the image at once.
        exe = self.exe_for_another_user()
        os.chmod(self.folder, 0o777)
        os.chmod(self.image, 0o666)
        holder = self.hold(NAME, "rw", "--lock")
        holder.wait_for("held")
        started = time.monotonic()
        # A session of its own, so that the cleanup ends strace's tracee too.
        run = harness.Started(self, [*harness.injected("inject=flock:error=ENOLCK"), *harness.as_user([exe, NAME])],
                              self.folder, own_session=True)
        try:
            run.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the run waits on the emulator's lock")
        status, output = run.finish()
        self.assert_refused_and_untouched(harness.Run(status, output))
        self.assertLess(time.monotonic() - started, 10)

    def test_an_emulator_that_locks_the_image_while_the_run_waits_for_another_run(self):
        # The first run, held at its copy's sync, holds the run byte; the
        # second waits for it. Meanwhile an emulator that had the image open
        # for reading (so that no lease keeps its open waiting) mounts it,
        # taking shared locks on single bytes as QEMU does. The first run
        # then ends before its strip, killed, the image whole: the second
        # must look again and refuse.
        emulator = self.hold(NAME, "r")
        emulator.wait_for("held")
        first = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, "fsync")
        second = harness.Started(self, [OPTIONS.exe, NAME], self.folder, own_session=True)

        def waiting():
            self.assertIsNone(second.process.poll(), "the second run did not wait for the first")
            return harness.waits_in_kernel_for(second.process.pid, ("fcntl_setlk",))

        wait_until(waiting, "the second run to wait for the first")
        emulator.send("lock r:100:1,r:101:1,r:201:1")
        emulator.wait_for("locked")
        first.run.stop()
        status, output = second.finish()
        self.assertEqual(harness.Run(status, output), (1, CANT_OPEN_OUTPUT))
        self.assertEqual(self.image.read_bytes(), self.original)
        # The killed run's copy stays, for the next run to remove.
        self.assertEqual(self.entries(), [NAME, TEMPORARY])

    def test_the_retries_start_again_after_a_wait_for_another_run(self):
        # Another program's whole-file flock keeps the run trying again,
        # through most of its retries (held after its fifth try); the
        # program then holds the run byte as well, as a run does, and the
        # run waits for its flock; once it has it, the run byte held
        # exclusively keeps it waiting while the program takes its flock
        # again. That brief lock must get a whole schedule of retries (the
        # run held after its fifth try since) and the image, free at last,
        # be stripped.
        def run_byte_lock(fd, kind):
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", kind, os.SEEK_SET, harness.RUN_BYTE, 1, 0))

        # The run byte's lock, exclusive, needs a descriptor for writing,
        # which the run's look for writers must not meet at the end.
        whole, run_byte = os.open(self.image, os.O_RDONLY), os.open(self.image, os.O_RDWR)
        opened = [whole, run_byte]

        def close_all():
            while opened:
                os.close(opened.pop())

        self.addCleanup(close_all)
        fcntl.flock(whole, fcntl.LOCK_EX)
        held = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, "flock", "5..12+7",
                                  paths=[self.image])

        def waits_in(words, what):
            def waiting():
                if held.run.process.poll() is not None:
                    self.fail("the run ended before %s: %r" % (what, held.run.finish()))
                return harness.waits_in_kernel_for(held.tracee, words)
            wait_until(waiting, what)

        run_byte_lock(run_byte, fcntl.F_RDLCK)
        held.release()
        waits_in(("lock_inode_wait",), "the run to wait for the other run's flock")
        run_byte_lock(run_byte, fcntl.F_WRLCK)
        fcntl.flock(whole, fcntl.LOCK_UN)
        waits_in(("fcntl_setlk",), "the run to wait for the run byte")
        fcntl.flock(whole, fcntl.LOCK_EX | fcntl.LOCK_NB)
        run_byte_lock(run_byte, fcntl.F_UNLCK)
        if not held.wait_held():
            self.fail("the run gave up on the program's second flock: %r" % (held.finish(),))
        close_all()
        held.release()
        status, output = held.finish()
        self.assert_stripped(harness.Run(status, output))

    def test_a_fifo_put_at_the_name_before_the_open_for_writing_does_not_hang(self):
        # strace stops the run after its flock, before it opens the image for
        # writing; meanwhile a FIFO without a reader takes the image's name.
        held = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], self.folder, "flock")
        os.rename(self.image, self.folder / "moved.image")
        os.mkfifo(self.image)
        held.release()
        try:
            held.run.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the run hangs on the FIFO at the image's name")
        status, output = held.finish()
        self.assertEqual(harness.Run(status, output), (1, CANT_OPEN_OUTPUT))
        self.assertEqual((self.folder / "moved.image").read_bytes(), self.original)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.image).st_mode))
        self.assertEqual(self.entries(), [NAME, "moved.image"])


if __name__ == "__main__":
    def add_arguments(parser):
        def absolute(path):
            return str(Path(path).resolve())

        parser.add_argument("--holder", type=absolute, help="the Windows holder helper (hullpeel_holder.exe)")
        parser.add_argument("--native-exe", type=absolute, help="the native build, run beside the Windows one")
        parser.add_argument("--strace", action="store_true", help="also fail and hold calls with strace")

    harness.main(globals(), __doc__, add_arguments)
