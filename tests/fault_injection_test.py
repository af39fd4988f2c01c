#!/usr/bin/env python3
"""Proves on Linux that a run loses nothing whatever the system does to it.

From an strace of a normal run it takes every system call the program itself
makes (its stack passes through __libc_start_main; the dynamic loader's are
left out, a failure there only stops the program from starting) and, one run
per call, makes that call fail and, in a second pass, kills the process as it
enters that call. After each run the image's original bytes must survive,
unchanged at its path or whole in the .bak; a reported success must have left
the stripped image and a complete backup; a reported failure must have printed
exactly one failure message. The same trace shows the order of the syncs."""
import os
import re
import resource
import signal
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import BAK, NAME  # noqa: E402

OPTIONS = None
FAILURE_LINE = re.compile("^(%s)$" % "|".join(".*" + re.escape(line) for line in harness.FAILURE_MESSAGES), re.M)
WRITE_CALLS = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}


class Call:
    def __init__(self, name, occurrence, text, stack, written_fds):
        self.name = name
        self.occurrence = occurrence
        self.text = text
        self.stack = stack
        # The descriptors open for writing when the call was made.
        self.written_fds = written_fds

    def must_fail_the_run(self):
        """A failed sync, or a failed close of a file the run wrote, means the
        data may not be on the disk: the run must not go on as if it were.
        Returns the failure line it must end with, or None."""
        target = re.match(r"^\w+\((\d+)<([^>]*)>", self.text)
        if target is None:
            return None
        fd, path = int(target.group(1)), target.group(2)
        if self.name in ("fsync", "fdatasync") or (self.name == "close" and fd in self.written_fds):
            if path.endswith("/" + NAME):
                return harness.IO_ERROR
            return harness.BACKUP_FAILED
        return None

    def __repr__(self):
        return "%s #%d: %s" % (self.name, self.occurrence, self.text[:100])


# Where the file system keeps them, the image carries extended attributes, so
# that the calls that copy them are among those made to fail.
ATTRIBUTES = {"user.first": b"\x00\x01" * 300, "user.second": b"second"}


def give_attributes(path):
    try:
        for key, value in ATTRIBUTES.items():
            os.setxattr(path, key, value)
    except OSError as error:
        raise unittest.SkipTest("no user attributes here: %s" % error)


def attributes_of(path):
    return {key: os.getxattr(path, key) for key in os.listxattr(path)}


class Folder(harness.Scene):
    """A folder of the test's (or scope's) own holding one image with tag
    data, trailing bytes and extended attributes."""

    def __init__(self, test):
        super().__init__(test, "faults", dc42.make(819200, 19200, trailing=1000))
        self.path = self.folder
        self.reset()

    def reset(self):
        for entry in self.path.iterdir():
            entry.unlink()
        self.image.write_bytes(self.original)
        give_attributes(self.image)

    def backup(self):
        path = self.path / BAK
        return path.read_bytes() if path.exists() else None

    def others(self):
        return [name for name in self.entries() if name not in (NAME, BAK)]


def trace_normal_run(folder):
    trace = folder.path.parent / (folder.path.name + ".trace")
    try:
        prefix = ["strace", "-qq", "-k", "-y", "-s", "256", "-o", str(trace)]
        status, output = harness.run([NAME], folder.path, prefix=prefix).whole
        lines = trace.read_text().splitlines()
    finally:
        trace.unlink(missing_ok=True)
    assert status == 0, output
    calls, counts, written_fds = [], {}, set()
    for line in lines:
        if line.startswith(" > "):
            calls[-1].stack.append(line)
            continue
        match = re.match(r"^(\w+)\(", line)
        if match is None:
            continue
        name = match.group(1)
        counts[name] = counts.get(name, 0) + 1
        calls.append(Call(name, counts[name], line, [], frozenset(written_fds)))
        opened = re.match(r"^openat\(.*\) = (\d+)<", line)
        if opened and re.search(r"O_WRONLY|O_RDWR", line):
            written_fds.add(int(opened.group(1)))
        closed = re.match(r"^close\((\d+)", line)
        if closed:
            written_fds.discard(int(closed.group(1)))
    return calls


def is_program_call(call):
    return any("__libc_start_main" in frame for frame in call.stack)


class FaultInjection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with harness.Scope() as scope:
            folder = Folder(scope)
            cls.calls = trace_normal_run(folder)
            cls.traced_folder = str(folder.path)
        cls.points = [call for call in cls.calls if is_program_call(call)]

    def setUp(self):
        self.folder = Folder(self)

    def assert_nothing_lost(self, point, status, output, killed):
        image, backup = self.folder.image.read_bytes(), self.folder.backup()
        where = "%r, status %s, output %r" % (point, status, output[-300:])
        self.assertTrue(image == self.folder.original or backup == self.folder.original,
                        "original bytes lost at " + where)
        if killed:
            return
        self.assertIn(status, (0, 1), where)
        required_failure = None if killed else point.must_fail_the_run()
        if required_failure is not None:
            self.assertEqual(status, 1, "a failed sync or close was taken for success at " + where)
            self.assertIn(required_failure + "\n", output, where)
        if status == 0:
            self.assertEqual(image, self.folder.data, where)
            self.assertEqual(backup, self.folder.original, where)
        elif not (point.name in WRITE_CALLS and re.match(r"^\w+\(1<", point.text)):
            # A failed write to standard output takes its lines with it.
            self.assertEqual(len(FAILURE_LINE.findall(output)), 1, where)
        if point.name != "unlink":
            self.assertEqual(self.folder.others(), [], "temporary file left at " + where)

    def run_points(self, make_injection, skip=()):
        tried = held = 0
        failures = []
        for point in self.points:
            if point.name in skip:
                continue
            self.folder.reset()
            injection = make_injection(point)
            status, output = harness.run([NAME], self.folder.path, prefix=harness.injected(injection)).whole
            tried += 1
            try:
                self.assert_nothing_lost(point, status, output, killed="SIGKILL" in injection)
                held += 1
            except AssertionError as error:
                failures.append(str(error))
        return tried, held, failures

    def test_every_call_fails(self):
        def injection(point):
            error = "ENOSPC" if point.name in WRITE_CALLS else "EIO"
            return "inject=%s:error=%s:when=%d" % (point.name, error, point.occurrence)

        # A failing exit_group cannot be answered: the process has already ended
        # its work. The kernel's brk never fails with an error code (it answers
        # with the old break), so an injected one only corrupts the C library's
        # heap; allocation failure is tested for real below.
        tried, held, failures = self.run_points(injection, skip={"exit_group", "brk"})
        print("\nfailing calls: %d points tried, %d held" % (tried, held), file=sys.stderr)
        self.assertGreater(tried, 20)
        self.assertEqual(failures, [])

    def test_killed_at_every_call(self):
        def injection(point):
            return "inject=%s:signal=SIGKILL:when=%d" % (point.name, point.occurrence)

        tried, held, failures = self.run_points(injection)
        print("\nkilled at calls: %d points tried, %d held" % (tried, held), file=sys.stderr)
        self.assertGreater(tried, 20)
        self.assertEqual(failures, [])

    def test_syncs_come_before_the_image_is_truncated_and_before_success(self):
        folder = re.escape(self.traced_folder)
        temporary = folder + "/" + NAME + r"\.bak\.tmp-\d+"
        image = folder + "/" + re.escape(NAME)
        # Each step must come after the one before it.
        steps = [
            ("image locked", r"^flock\(\d+<%s>, LOCK_EX" % image),
            ("image opened for its rewrite", r'^openat\(.*"%s", O_RDWR' % NAME),
            ("backup written", r"^write\(\d+<%s>" % temporary),
            ("backup synced", r"^fsync\(\d+<%s>" % temporary),
            ("backup named", r'^rename\(".*%s\.bak\.tmp-\d+", ".*%s\.bak"\)' % (NAME, NAME)),
            ("folder synced", r"^fsync\(\d+<%s>\)" % folder),
            # Closed once named: until then its lock keeps other runs from its name.
            ("backup closed", r"^close\(\d+<.*%s\.bak>" % re.escape(NAME)),
            ("image truncated", r"^ftruncate\(\d+<%s>, 0\)" % image),
            ("image written", r"^write\(\d+<%s>" % image),
            ("image synced", r"^fsync\(\d+<%s>\)" % image),
            ("image closed", r"^close\(\d+<%s>\)" % image),
            ("success printed", r"^write\(1<.*%s" % re.escape(harness.STRIPPED_WITH_TAGS)),
        ]
        position = 0
        for step, pattern in steps:
            found = next((i for i in range(position, len(self.calls)) if re.search(pattern, self.calls[i].text)), None)
            self.assertIsNotNone(found, "%s does not follow the step before it" % step)
            position = found + 1
        # Truncated only by the rewrite, once the backup is whole; never created anew.
        image_opens = [call.text for call in self.calls if re.match(r'^openat\(.*"%s"' % NAME, call.text)]
        self.assertEqual(len(image_opens), 2, image_opens)
        for text in image_opens:
            self.assertNotRegex(text, r"O_TRUNC|O_CREAT")


class FolderSync(unittest.TestCase):
    def test_the_folder_that_holds_the_new_backup_is_synced(self):
        image, data = dc42.make(819200, 19200)
        with harness.Scope() as scope:
            top = str(harness.Scene(scope, "folder-sync").folder)
            (Path(top) / "sub").mkdir()
            in_root = Path("/hullpeel-folder-sync-%d.image" % os.getpid())
            cases = [
                ("a folder below the current one", Path(top), "sub/" + NAME, Path(top) / "sub" / NAME, top + "/sub"),
                ("the root folder", Path(top), str(in_root), in_root, "/"),
            ]
            for name, cwd, argument, path, folder in cases:
                with self.subTest(name):
                    if folder == "/":
                        harness.require_root("to write an image in the root folder")
                    path.write_bytes(image)
                    backup = Path(str(path) + ".bak")
                    trace = Path(top) / "trace"
                    try:
                        status, output = harness.run(
                            [argument], cwd, prefix=["strace", "-qq", "-y", "-o", str(trace), "-e",
                                                     "trace=rename,renameat,renameat2,fsync"]).whole
                        self.assertEqual(status, 0, output)
                        self.assertEqual(path.read_bytes(), data)
                        self.assertEqual(backup.read_bytes(), image)
                        calls = trace.read_text().splitlines()
                    finally:
                        path.unlink(missing_ok=True)
                        backup.unlink(missing_ok=True)
                    renamed = next(i for i, call in enumerate(calls) if call.startswith("rename"))
                    synced = [call for call in calls[renamed:] if call.startswith("fsync(") and "<%s>" % folder in call]
                    self.assertTrue(synced, calls)
                    self.assertRegex(synced[0], r"= 0$")

    def test_a_folder_that_cannot_be_opened_is_made_durable_through_its_file_system(self):
        # A drop-box folder, which its users may write and search but not
        # read: the sync of the whole file system makes the backup's new name
        # durable before the image is truncated, and one that fails fails the
        # backup, the image left whole.
        harness.require_root("to run the tool as another user")
        image, data = dc42.make(819200, 19200)
        with harness.Scope() as scope:
            top = str(harness.Scene(scope, "drop-box-sync").folder)
            os.chmod(top, 0o755)
            exe = harness.reachable_copy(OPTIONS.exe, top)
            box = Path(top) / "box"
            box.mkdir()
            os.chmod(box, 0o1733)
            trace = Path(top) / "trace"
            for failing in (False, True):
                with self.subTest(failing=failing):
                    for entry in box.iterdir():
                        entry.unlink()
                    (box / NAME).write_bytes(image)
                    os.chown(box / NAME, harness.NOBODY, harness.NOBODY)
                    options = harness.strace_options(["inject=syncfs:error=EIO"] if failing else [],
                                                     traced=["rename", "renameat", "renameat2", "syncfs", "fsync",
                                                             "ftruncate"])
                    prefix = ["strace", "-qq", "-y", "-o", str(trace), *options, *harness.as_user([])]
                    result = harness.run([NAME], box, exe=exe, prefix=prefix)
                    output = result.body
                    calls = trace.read_text().splitlines()
                    where = "status %s, %r, %s" % (result.status, output, calls)
                    entries = harness.entries(box)
                    if failing:
                        self.assertEqual((result.status, output), (1, harness.BACKUP_FAILED_RUN), where)
                        self.assertEqual((box / NAME).read_bytes(), image, where)
                        self.assertEqual(entries, [NAME, BAK], where)
                        self.assertEqual((box / BAK).read_bytes(), image, where)
                        continue
                    self.assertEqual((result.status, output), (0, harness.STRIPPED_RUN), where)
                    self.assertEqual(((box / NAME).read_bytes(), (box / BAK).read_bytes()), (data, image), where)
                    renamed = next(i for i, call in enumerate(calls) if call.startswith("rename"))
                    truncated = next(i for i, call in enumerate(calls) if call.startswith("ftruncate"))
                    synced = [call for call in calls[renamed:truncated] if call.startswith("syncfs(")]
                    self.assertEqual(len(synced), 1, where)
                    self.assertRegex(synced[0], r"= 0$")


class AnsweredOddly(unittest.TestCase):
    """Answers a file system may give that a run must take in its stride, or
    must not take for a copy: an interrupted call (EINTR, from a FUSE daemon
    that honours interrupts, even for a signal the run only notes), a folder
    that cannot be synced, a read that finds the image ended in the middle of
    its copy (it shrank), an interrupt held through a failed rewrite, a close
    that a signal interrupts."""

    @classmethod
    def setUpClass(cls):
        with harness.Scope() as scope:
            cls.calls = trace_normal_run(Folder(scope))

    def setUp(self):
        self.folder = Folder(self)
        self.earlier = b"the backup of an earlier run"

    def point(self, pattern, after=None):
        """The first call matching `pattern`, after the call `after` if given."""
        start = 0 if after is None else self.calls.index(after) + 1
        return next(call for call in self.calls[start:] if re.search(pattern, call.text))

    def run_injected(self, *injections, stdout=None, timeout=60):
        self.folder.reset()
        (self.folder.path / BAK).write_bytes(self.earlier)
        return harness.run([NAME], self.folder.path, prefix=harness.injected(*injections), stdout=stdout,
                           timeout=timeout).whole

    def test_interrupted_calls_are_retried_and_an_unsyncable_folder_is_no_failure(self):
        image = r"<[^>]*/%s>" % re.escape(NAME)
        temporary = r"<[^>]*/%s\.bak\.tmp-\d+>" % re.escape(NAME)
        truncation = self.point(r"^ftruncate\(\d+%s, 0\)" % image)
        syncs = [call for call in self.calls if call.name == "fsync"]
        folder_sync = next(call for call in syncs if not re.search(r"%s|%s" % (image, temporary), call.text))
        # The opens of the image, for reading and for its rewrite, and the
        # creation of the copy.
        cases = [(self.point(r'^openat\(AT_FDCWD[^,]*, "%s", O_RDONLY' % re.escape(NAME)), "EINTR"),
                 (self.point(r'^openat\(AT_FDCWD[^,]*, "%s", O_RDWR' % re.escape(NAME)), "EINTR"),
                 (self.point(r'^openat\(AT_FDCWD[^,]*, "%s\.bak\.tmp-0", .*O_CREAT' % re.escape(NAME)), "EINTR")]
        cases += [(self.point(r"^read\(\d+%s, .*, %d\) = %d" % (image, 0x8000, 0x8000)), "EINTR"),
                  (self.point(r"^write\(\d+%s" % temporary), "EINTR"),
                  (truncation, "EINTR"),
                  (self.point(r"^write\(\d+%s" % image, after=truncation), "EINTR"),
                  (folder_sync, "EINVAL"), (folder_sync, "EOPNOTSUPP"),
                  # Linux has closed the descriptor whatever close answers.
                  (self.point(r"^close\(\d+<[^>]*/%s>" % re.escape(BAK)), "EINTR"),
                  (self.point(r"^close\(\d+%s" % image, after=truncation), "EINTR")]
        cases += [(sync, "EINTR") for sync in syncs]
        self.assertEqual(len(syncs), 3, syncs)
        for point, error in cases:
            with self.subTest("%s at %r" % (error, point)):
                status, output = self.run_injected("inject=%s:error=%s:when=%d" % (point.name, error, point.occurrence))
                where = "%s at %r: status %s, %r" % (error, point, status, output[-200:])
                self.assertEqual(status, 0, where)
                self.assertIn(harness.STRIPPED_WITH_TAGS, output, where)
                self.assertEqual(self.folder.image.read_bytes(), self.folder.data, where)
                self.assertEqual(self.folder.backup(), self.folder.original, where)
                self.assertEqual(self.folder.others(), [], where)

    def test_an_image_that_ends_during_its_copy_is_not_backed_up(self):
        first = self.point(r"^read\(\d+<[^>]*/%s>, .*, %d\) = %d" % (re.escape(NAME), 0x8000, 0x8000))
        status, output = self.run_injected("inject=read:retval=0:when=%d" % (first.occurrence + 1))
        where = "status %s, %r" % (status, output)
        self.assertEqual(status, 1, where)
        self.assertIn(harness.BACKUP_FAILED_RUN, output, where)
        self.assertEqual(self.folder.image.read_bytes(), self.folder.original, where)
        self.assertEqual(self.folder.backup(), self.earlier, where)
        self.assertEqual(self.folder.others(), [], where)

    def assert_failed_with_the_image_whole(self, status, output, image=None):
        where = "status %s, %r" % (status, output)
        self.assertEqual(status, 1, where)
        self.assertIn(harness.BACKUP_FAILED_RUN, output, where)
        self.assertEqual(self.folder.image.read_bytes(), image or self.folder.original, where)
        self.assertEqual(self.folder.backup(), self.earlier, where)
        self.assertEqual(self.folder.others(), [], where)

    def test_a_read_that_fails_for_good_fails_the_copy_within_seconds(self):
        # A bad sector answers EIO to every read of it: only an interrupted
        # read is tried again.
        first = self.point(r"^read\(\d+<[^>]*/%s>, .*, %d\) = %d" % (re.escape(NAME), 0x8000, 0x8000))
        # A run that still reads the failing image after 20 s fails the test.
        status, output = self.run_injected("inject=read:error=EIO:when=%d+" % (first.occurrence + 1), timeout=20)
        self.assert_failed_with_the_image_whole(status, output)

    def test_an_image_that_shrinks_after_an_interrupted_read_fails_the_copy_within_seconds(self):
        # The run held just after a read of its copy that a signal
        # interrupted; meanwhile the image is cut short. The read tried again
        # finds the end: the run must fail the copy, not take the interrupted
        # read's mark for the end's. Run by another user, the run holds no
        # lease that would keep the truncation waiting.
        harness.require(os.geteuid() == 0, "root, to run the tool as another user")
        self.folder.reset()
        (self.folder.path / BAK).write_bytes(self.earlier)
        os.chmod(self.folder.path, 0o777)
        os.chmod(self.folder.image, 0o666)
        reachable = harness.Scene(self, "faults-exe").folder
        os.chmod(reachable, 0o755)
        exe = harness.reachable_copy(OPTIONS.exe, reachable)
        reads = [call for call in self.calls if call.name == "read" and re.match(r"^read\(\d+<[^>]*/%s>" % re.escape(NAME), call.text)]
        second_block = [i for i, call in enumerate(reads) if call.text.endswith("= %d" % 0x8000)][1]
        held = harness.HeldAtCall(self, exe, [exe, NAME], self.folder.path, "read", second_block + 1,
                                  prefix=harness.as_user([]), paths=[self.folder.image], error="EINTR")
        os.truncate(self.folder.image, 0x8000)
        held.release()
        status, output = harness.wait_ended(self, held.run, "the image shrank after an interrupted read")
        self.assert_failed_with_the_image_whole(status, harness.body_of(output), self.folder.original[:0x8000])

    def test_an_interrupt_held_through_a_failed_rewrite_ends_the_run_once_it_has_said_so(self):
        image_sync = [call for call in self.calls if call.name == "fsync"][-1]
        self.assertRegex(image_sync.text, r"^fsync\(\d+<[^>]*/%s>" % re.escape(NAME))
        # Into a file, where the lines wait in the stream's buffer.
        log = self.folder.path.parent / (self.folder.path.name + ".log")
        self.addCleanup(log.unlink, missing_ok=True)
        with open(log, "wb") as out:
            status, _ = self.run_injected("inject=ftruncate:signal=SIGINT:when=1",
                                          "inject=fsync:error=EIO:when=%d" % image_sync.occurrence, stdout=out)
        output = harness.body_of(log.read_bytes())
        where = "status %s, %r" % (status, output)
        self.assertEqual(status, -signal.SIGINT, where)
        self.assertEqual(output, harness.BACKUP_PROGRESS + harness.BACKUP_DONE + "\n" + harness.IO_ERROR + "\n", where)
        self.assertEqual(self.folder.backup(), self.folder.original, where)


class NoLocks(unittest.TestCase):
    def test_a_file_system_without_locks_is_stripped_all_the_same(self):
        # As file systems that keep no locks answer, and NFS for a descriptor open for reading.
        cases = [("ENOLCK", 0), ("EOPNOTSUPP", 0), ("EINVAL", 0), ("EBADF", 0), ("EIO", 1)]
        for error, status in cases:
            with self.subTest(error):
                folder = Folder(self)
                result = harness.run([NAME], folder.path, prefix=harness.injected("inject=flock:error=%s" % error))
                result = result.whole
                self.assertEqual(result[0], status, result[1])
                if status == 0:
                    self.assertEqual(folder.image.read_bytes(), folder.data)
                    self.assertEqual(folder.backup(), folder.original)
                else:
                    self.assertIn("=\n\n" + harness.IO_ERROR + "\n\n", result[1])
                    self.assertEqual(folder.image.read_bytes(), folder.original)
                    self.assertIsNone(folder.backup())

    def test_each_answer_of_the_run_bytes_lock_calls(self):
        # As a file system that keeps no locks answers them (NFS without its
        # lock daemon: ENOLCK), and as one answers that fails them. strace
        # takes one range of calls for each system call: the lock calls
        # before the wait and after it are two cases.
        folder = Folder(self)
        fcntls = [call for call in trace_normal_run(folder) if call.name == "fcntl"]

        def occurrences(pattern):
            return [call.occurrence for call in fcntls if re.search(pattern, call.text)]

        looks = occurrences(r"F_OFD_GETLK, \{l_type=F_UNLCK, l_whence=SEEK_SET, l_start=0,")
        shared = occurrences(r"F_OFD_SETLKW, \{l_type=F_RDLCK")
        let_go = occurrences(r"F_OFD_SETLK, \{l_type=F_UNLCK")
        exclusive = occurrences(r"F_OFD_SETLKW, \{l_type=F_WRLCK")
        # Two looks before the wait and after it, one before the backup's
        # rename, one before the truncation and one after the rewrite.
        self.assertEqual([len(looks), len(shared), len(let_go), len(exclusive)], [5, 1, 1, 1], fcntls)
        later = looks[2:]
        self.assertEqual(later[1] - later[0], later[2] - later[1], fcntls)
        before_the_wait = (looks[0], looks[1])
        for_the_rewrite = (let_go[0], exclusive[0])
        for first, last in (before_the_wait, for_the_rewrite):
            self.assertTrue(all("F_OFD_" in call.text for call in fcntls[first - 1:last]), fcntls[first - 1:last])
        no_locks = "inject=flock:error=ENOLCK"
        cases = [
            ("no locks before the wait", [no_locks, "inject=fcntl:error=ENOLCK:when=%d..%d" % before_the_wait],
             0, harness.STRIPPED_RUN),
            ("no locks for the rewrite", [no_locks, "inject=fcntl:error=ENOLCK:when=%d..%d" % for_the_rewrite],
             0, harness.STRIPPED_RUN),
            ("no locks at the looks before the rename and the truncation and after the rewrite",
             [no_locks, "inject=fcntl:error=ENOLCK:when=%d..%d+%d" % (later[0], later[2], later[1] - later[0])],
             0, harness.STRIPPED_RUN),
            # Not held against other runs, the run must not strip at all.
            ("the shared lock fails", ["inject=fcntl:error=EIO:when=%d" % shared[0]], 1, harness.IO_ERROR + "\n\n"),
            ("the exclusive lock fails", ["inject=fcntl:error=EIO:when=%d" % exclusive[0]], 1,
             harness.CANT_OPEN_OUTPUT_RUN),
        ]
        for name, injections, expected_status, expected in cases:
            with self.subTest(name):
                folder.reset()
                prefix = harness.injected(*injections, traced=["fcntl", "flock"])
                status, output = harness.run([NAME], folder.path, prefix=prefix).whole
                where = "%s: status %s, %r" % (name, status, output)
                self.assertEqual((status, harness.body_of(output)), (expected_status, expected), where)
                if status == 0:
                    self.assertEqual(folder.image.read_bytes(), folder.data, where)
                    self.assertEqual(folder.backup(), folder.original, where)
                else:
                    self.assertEqual(folder.image.read_bytes(), folder.original, where)
                    self.assertIsNone(folder.backup(), where)
                self.assertEqual(folder.others(), [], where)


class Attributes(unittest.TestCase):
    def test_what_the_file_system_refuses_is_left_out_and_what_grew_is_read_again(self):
        # (call made to fail, its error, at which occurrence, attributes the backup keeps);
        # the image's access list is asked for before the values.
        cases = [
            ("fsetxattr", "E2BIG", 1, 1),
            ("fsetxattr", "EPERM", 2, 1),
            ("flistxattr", "EOPNOTSUPP", 1, 0),
            ("flistxattr", "ERANGE", 2, 2),
            ("fgetxattr", "ERANGE", 3, 2),
            ("fgetxattr", "ENODATA", 2, 1),
        ]
        for call, error, occurrence, kept in cases:
            with self.subTest("%s %s #%d" % (call, error, occurrence)):
                folder = Folder(self)
                injection = "inject=%s:error=%s:when=%d" % (call, error, occurrence)
                status, output = harness.run([NAME], folder.path, prefix=harness.injected(injection)).whole
                self.assertEqual(status, 0, output)
                self.assertEqual(folder.image.read_bytes(), folder.data)
                self.assertEqual(folder.backup(), folder.original)
                backup = attributes_of(folder.path / BAK)
                self.assertEqual(len(backup), kept, sorted(backup))
                for key, value in backup.items():
                    self.assertEqual(value, ATTRIBUTES[key])


    def test_an_empty_value_is_copied_empty_whatever_a_read_of_size_zero_answers(self):
        # A read into a buffer of size zero answers the value's length then,
        # filling nothing: here 40, as if the value had grown since its size
        # was asked, at the question for the size and at the call after it.
        for occurrence in (1, 2):
            with self.subTest("fgetxattr #%d answers 40" % occurrence):
                folder = Folder(self)
                for key in ATTRIBUTES:
                    os.removexattr(folder.path / NAME, key)
                os.setxattr(folder.path / NAME, "user.empty", b"")
                injection = "inject=fgetxattr:retval=40:when=%d" % occurrence
                status, output = harness.run([NAME], folder.path, prefix=harness.injected(injection)).whole
                self.assertEqual(status, 0, output)
                self.assertEqual(folder.backup(), folder.original)
                self.assertEqual(attributes_of(folder.path / BAK), {"user.empty": b""})


class OutOfMemory(unittest.TestCase):
    def test_lowered_data_limit_gives_out_of_memory(self):
        folder = Folder(self)
        # Room for the program and its small allocations, not for the 800K data block.
        limit = 600 * 1024
        status, output = harness.run([NAME], folder.path,
                                     preexec=lambda: resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))).whole
        self.assertEqual(status, 1, output)
        self.assertIn("=\n\n" + harness.OUT_OF_MEMORY + "\n\n", output)
        self.assertEqual(folder.image.read_bytes(), folder.original)
        self.assertIsNone(folder.backup())


class Memcheck(unittest.TestCase):
    """valgrind memcheck on the success path and on every failure path it can
    reach (it cannot run under the lowered limit that gives out of memory)."""

    def memcheck(self, arguments, folder, as_nobody=False):
        exe = harness.reachable_copy(OPTIONS.exe, folder) if as_nobody else OPTIONS.exe
        command = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
                   "--errors-for-leak-kinds=all", exe, *arguments]
        if as_nobody:
            command = harness.as_user(command)
        result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def test_every_path_is_clean(self):
        original, _ = dc42.make(819200, 19200)
        cases = [
            ("success", original, [NAME], 0, harness.STRIPPED_WITH_TAGS),
            ("usage", None, [], 255, "Usage: hullpeel"),
            ("missing file", None, [NAME], 1, harness.CANT_OPEN_INPUT),
            ("not an image", original[:80] + b"\x09" + original[81:], [NAME], 1, harness.NOT_AN_IMAGE),
            ("short header", original[:40], [NAME], 1, harness.IO_ERROR),
            ("short data", original[:500000], [NAME], 1, harness.IO_ERROR),
            ("backup fails", original, [NAME], 1, harness.BACKUP_FAILED),
            ("output cannot be opened", original, [NAME], 1, harness.CANT_OPEN_OUTPUT),
        ]
        for name, contents, arguments, status, expected in cases:
            with self.subTest(name):
                with harness.Scope() as scope:
                    folder = str(harness.Scene(scope, "memcheck").folder)
                    os.chmod(folder, 0o777)
                    if contents is not None:
                        (Path(folder) / NAME).write_bytes(contents)
                        give_attributes(Path(folder) / NAME)
                    if name == "backup fails":
                        (Path(folder) / BAK).mkdir()
                    if name == "output cannot be opened":
                        os.chmod(Path(folder) / NAME, 0o444)
                    result = self.memcheck(arguments, folder, as_nobody=name == "output cannot be opened")
                self.assertEqual(result[0], status, result[2])
                self.assertIn(expected, result[1])
                self.assertEqual(result[2], "")


if __name__ == "__main__":
    harness.main(globals(), __doc__)
