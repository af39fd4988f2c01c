#!/usr/bin/env python3
"""Two runs on one image at overlapping times, and the image's name replaced
while a run is under way: neither may lose the original or write anywhere but
into the image and its backup.

One run (the held run) is stopped at a chosen point while the other runs, or
while the name is replaced, and then let go. Natively strace stops it as it
makes a system call, for every kind of call from the image's open to its
truncation. Any executable, the Windows one under Wine included, can be held
where it writes its progress line: its standard output is a pipe with no room
left for that line until the test reads."""
import functools
import os
import re
import signal
import stat
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import (BACKUP_FAILED, BACKUP_PROGRESS, CANT_OPEN_INPUT, CANT_OPEN_OUTPUT, NOT_AN_IMAGE,  # noqa: E402
                     STRIPPED, STRIPPED_WITH_TAGS)
from harness import (BAK, NAME, PIPE_SIZE, TEMPORARY, TEMPORARY_MARK,  # noqa: E402
                     wait_until)

OPTIONS = None
HOLD_SECONDS = 2


def started(test, argv, cwd):
    # Natively a session of its own, so that one signal reaches the run and
    # its children; Wine's server must outlive a run it started.
    return harness.Started(test, argv, cwd, own_session=not harness.under_wine())


def start_held_at_progress(test, cwd, prefix_length):
    return harness.start_held_at_progress(test, harness.command(NAME), cwd, prefix_length,
                                          own_session=not harness.under_wine())


def held_run(test, folder, point, injections=(), prefix=()):
    """The run in `folder` held by strace just after the call `point` (name,
    occurrence) returns."""
    return harness.HeldAtCall(test, OPTIONS.exe, [OPTIONS.exe, NAME], folder, point[0], point[1], injections, prefix)


@functools.lru_cache(maxsize=None)
def images():
    """The image of the scene and another one, each with its data block;
    written once, since their checksums take a while."""
    return {"own": dc42.make(819200, 19200, trailing=100), "other": dc42.make(409600, 0, seed=9)}


def scene_of(test):
    """A scene of `test` (or a scope) with the image at its name (another
    image, images()["other"], may take the name)."""
    return harness.Scene(test, "concurrency", images()["own"])


def assert_one_strip_and_one_refusal(test, scene, results):
    outputs = [output for _, output in results]
    where = repr(results)
    test.assertEqual(sorted(status for status, _ in results), [0, 1], where)
    test.assertTrue(any(STRIPPED_WITH_TAGS in output for output in outputs), where)
    test.assertTrue(any(NOT_AN_IMAGE in output for output in outputs), where)
    test.assertEqual((scene.folder / NAME).read_bytes(), scene.data, where)
    test.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)
    test.assertEqual(scene.entries(), [NAME, BAK], where)


def replace_name(scene, replacement):
    """Moves the image aside and puts `replacement` ("link" or "image") at
    its name; returns the bytes of what now stands there."""
    os.rename(scene.folder / NAME, scene.folder / "moved.image")
    if replacement == "link":
        other = scene.folder / "other.file"
        other.write_bytes(b"somebody else's file")
        (scene.folder / NAME).symlink_to(other.name)
        return other.read_bytes()
    (scene.folder / NAME).write_bytes(images()["other"][0])
    return images()["other"][0]


def assert_replacement_untouched(test, scene, result, replacement, other):
    status, output = result
    where = "%s: status %s, %r" % (replacement, status, output)
    at_name = (scene.folder / NAME).read_bytes()
    test.assertEqual(at_name, other, "the file now at the image's name changed; " + where)
    if replacement == "link":
        test.assertEqual((scene.folder / "other.file").read_bytes(), other, where)
    moved = (scene.folder / "moved.image").read_bytes()
    if status == 0:
        test.assertIn(STRIPPED_WITH_TAGS, output, where)
        test.assertEqual(moved, scene.data, "success without a strip; " + where)
        test.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)
    else:
        test.assertEqual(moved, scene.original, where)
        if (scene.folder / BAK).exists():
            test.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)
    test.assertEqual([n for n in scene.entries() if TEMPORARY_MARK in n], [], where)


class HeldAtProgressLine(unittest.TestCase):
    """Works for every executable: the held run has checked the image, locked
    it and opened it for its rewrite, and has not begun the backup."""

    def setUp(self):
        scene = scene_of(self)
        status, output = started(self, harness.command(NAME), scene.folder).finish()
        self.assertEqual(status, 0, output)
        encoded = output.encode("utf-8")
        if harness.under_wine():
            encoded = encoded.replace(b"\n", b"\r\n")
        self.prefix_length = encoded.index(BACKUP_PROGRESS.encode()) + len(BACKUP_PROGRESS)
        self.assertLess(self.prefix_length, PIPE_SIZE)

    def test_a_second_run_meanwhile_waits_and_then_finds_the_image_stripped(self):
        scene = scene_of(self)
        held, release = start_held_at_progress(self, scene.folder, self.prefix_length)
        other = started(self, harness.command(NAME), scene.folder)
        if not harness.under_wine():
            wait_until(lambda: harness.waits_for_lock(other.process.pid), "the second run to wait for the lock")
        else:
            # Wine's wait for a lock shows nowhere; a second run that has not
            # got that far yet only makes the case weaker, never wrong.
            time.sleep(HOLD_SECONDS)
        release()
        assert_one_strip_and_one_refusal(self, scene, [held.finish(), other.finish()])

    def test_the_name_replaced_meanwhile(self):
        for replacement in ("link", "image"):
            with self.subTest(replacement), harness.Scope() as scope:
                if replacement == "link" and harness.under_wine():
                    continue  # Windows keeps the name of an open file from being replaced
                scene = scene_of(scope)
                held, release = start_held_at_progress(scope, scene.folder, self.prefix_length)
                other = replace_name(scene, replacement)
                release()
                assert_replacement_untouched(self, scene, held.finish(), replacement, other)


def native_trace(test_class):
    return harness.applies(lambda options: options.strace, "strace holds the native release build only")(test_class)


def traced_scene_calls(injections=()):
    return harness.traced_calls(OPTIONS.exe, images()["own"][0], injections)


@native_trace
class HeldAtSystemCalls(unittest.TestCase):
    """Natively, strace holds the run just after each kind of system call it
    makes from the image's open to its truncation."""

    @classmethod
    def setUpClass(cls):
        # One point for each kind of call and what it acts on.
        seen, cls.points = set(), []
        inside = False
        for name, occurrence, line in traced_scene_calls():
            if not inside and name == "openat" and '"%s"' % NAME in line:
                inside = True
            target = re.search(r'<[^>]*>|"[^"]*"', line)
            kind = (name, target.group(0) if target else "", "O_RDWR" in line)
            if inside and kind not in seen:
                seen.add(kind)
                cls.points.append((name, occurrence, line))
            if name == "ftruncate" and inside:
                break
        assert cls.points and cls.points[-1][0] == "ftruncate", cls.points

    def test_a_second_run_while_the_first_is_held(self):
        for point in self.points:
            with self.subTest(point[2][:80]), harness.Scope() as scope:
                scene = scene_of(scope)
                held = held_run(scope, scene.folder, point)
                other = started(scope, harness.command(NAME), scene.folder)
                wait_until(lambda: other.process.poll() is not None or harness.waits_for_lock(other.process.pid),
                           "the second run to end or to wait for the lock")
                held.release()
                assert_one_strip_and_one_refusal(self, scene, [held.finish(), other.finish()])

    def test_the_name_replaced_while_the_run_is_held(self):
        for point in self.points[1:]:
            for replacement in ("link", "image"):
                with self.subTest(point[2][:80], replacement=replacement), harness.Scope() as scope:
                    scene = scene_of(scope)
                    held = held_run(scope, scene.folder, point)
                    other = replace_name(scene, replacement)
                    held.release()
                    assert_replacement_untouched(self, scene, held.finish(), replacement, other)


NO_LOCKS = "inject=flock:error=ENOLCK"


@native_trace
@harness.one_entry_per_case
class TwoRunsInOneFolder(unittest.TestCase):
    """The first run is held after each of its calls from the image's lock to
    its end; meanwhile the image is moved aside and another image put at its
    name, and a second run strips that one, whole or held after its first sync
    until the first has ended. The second strips its image and the name's
    backup is its image as it was; the first strips its own image only if it
    was past its last look at the name when the name changed, and otherwise
    refuses it. Again where the file system keeps no locks."""

    @classmethod
    def setUpClass(cls):
        cls.calls = {}
        for locks, injections in ((True, ()), (False, (NO_LOCKS,))):
            calls = traced_scene_calls(injections)
            first = harness.index_of(calls, r"^fcntl\(\d+<[^>]*/%s>, F_OFD_SETLKW" % re.escape(NAME))
            # The run looks at the image's name last just before its truncation:
            # held after that, it strips its image whatever the name holds.
            def last_look_before(pattern):
                end = harness.index_of(calls, pattern)
                return max(i for i, call in enumerate(calls[:end]) if re.match(
                    r'^newfstatat\(AT_FDCWD[^,]*, "%s", .*, 0\) = 0' % re.escape(NAME), call[2]))

            looked = last_look_before(r"^ftruncate\(")
            # Between its look before the backup's rename and the rename, the
            # first run cannot see the name change hands: the look and the
            # rename are two calls. There a second run that strips the other
            # image meanwhile has its backup replaced by the first run's.
            renamed = harness.index_of(calls, r"^rename\(")
            unseen = range(last_look_before(r"^rename\("), renamed)
            points = [(call, i >= looked, i in unseen) for i, call in enumerate(calls)
                      if i >= first and call[0] != "exit_group"]
            # strace takes one injection for each call: a file system without
            # locks is held just after its flock calls, at the next call.
            cls.calls[locks] = [point for point in points if locks or point[0][0] != "flock"]

    def assert_as_one_after_the_other(self, scene, first_result, second_result, first_opened, backup, where):
        where = "%s: first %r, second %r" % (where, first_result, second_result)
        folder = scene.folder
        self.assertEqual(second_result[0], 0, where)
        self.assertIn(STRIPPED, second_result[1], where)
        self.assertEqual((folder / NAME).read_bytes(), images()["other"][1], where)
        if first_opened:
            self.assertEqual(first_result[0], 0, where)
            self.assertIn(STRIPPED_WITH_TAGS, first_result[1], where)
            self.assertEqual((folder / "moved.image").read_bytes(), scene.data, where)
        else:
            self.assertEqual(first_result[0], 1, where)
            self.assertIn(CANT_OPEN_OUTPUT, first_result[1], where)
            self.assertEqual((folder / "moved.image").read_bytes(), scene.original, where)
        self.assertEqual((folder / BAK).read_bytes(), backup, where)
        self.assertEqual(scene.entries(), sorted([NAME, BAK, "moved.image"]), where)

    def run_points(self, locks, second_held):
        injections = () if locks else (NO_LOCKS,)
        for (name, occurrence, line), first_opened, unseen in self.calls[locks]:
            where = "first held after %s #%d %s" % (name, occurrence, line[:70])
            with self.subTest(where), harness.Scope() as scope:
                scene = scene_of(scope)
                first = held_run(scope, scene.folder, (name, occurrence), injections)
                replace_name(scene, "image")
                if second_held:
                    second = held_run(scope, scene.folder, ("fsync", 1), injections)
                    first.release()
                    first_result = first.finish()
                    second.release()
                    second_result = second.finish()
                else:
                    argv = harness.command(NAME)
                    if not locks:
                        argv = harness.injected(NO_LOCKS) + argv
                    second_result = started(scope, argv, scene.folder).finish()
                    first.release()
                    first_result = first.finish()
                # The name's backup is the other image's, which the second run
                # stripped, but where the first could not see the name change.
                backup = scene.original if unseen and not second_held else images()["other"][0]
                self.assert_as_one_after_the_other(scene, first_result, second_result, first_opened, backup, where)

    def test_the_second_run_whole(self):
        self.run_points(locks=True, second_held=False)

    def test_the_second_run_held_at_its_first_sync(self):
        self.run_points(locks=True, second_held=True)

    def test_the_second_run_whole_without_locks(self):
        self.run_points(locks=False, second_held=False)

    def test_the_second_run_held_at_its_first_sync_without_locks(self):
        self.run_points(locks=False, second_held=True)


@native_trace
class ImageChangedBeforeItsCopy(unittest.TestCase):
    """A run held between its checks and its copy while another run, whose
    locks do not reach it (another system sharing the folder), strips the
    image: the first must not make the stripped image the backup."""

    def test_the_good_backup_is_kept(self):
        calls = traced_scene_calls()
        points = [calls[harness.index_of(calls, r"^read\(\d+<[^>]*/%s>, .*, 84\) = 84" % re.escape(NAME))],
                  calls[harness.index_of(calls, r'^openat\(AT_FDCWD[^,]*, "%s", .*O_CREAT' % re.escape(TEMPORARY))]]
        # Neither run's locks nor the first's lease or open for writing reach
        # the other, as on a file system that keeps none of them: flock fails
        # for both, the first's lock on the run's byte for writing and its
        # lease fail, and the second's lease probe.
        alone = [call for call in traced_scene_calls((NO_LOCKS,)) if call[0] == "fcntl"]
        lock = next(call[1] for call in alone if "F_OFD_SETLKW" in call[2] and "F_WRLCK" in call[2])
        lease = next(call[1] for call in alone if "F_SETLEASE, F_WRLCK" in call[2])
        probe = next(call[1] for call in alone if "F_SETLEASE, F_RDLCK" in call[2])
        first_unreached = "inject=fcntl:error=EINVAL:when=%d..%d+%d" % (lock, lease, lease - lock)
        for name, occurrence, line in points:
            with self.subTest(line[:80]), harness.Scope() as scope:
                scene = scene_of(scope)
                first = held_run(scope, scene.folder, (name, occurrence), (NO_LOCKS, first_unreached))
                argv = harness.injected(NO_LOCKS, "inject=fcntl:error=EINVAL:when=%d" % probe) + harness.command(NAME)
                second = started(scope, argv, scene.folder).finish()
                self.assertEqual(second[0], 0, second)
                first.release()
                status, output = first.finish()
                self.assertEqual(status, 1, output)
                self.assertIn(BACKUP_PROGRESS + BACKUP_FAILED + "\n", output)
                self.assertEqual((scene.folder / BAK).read_bytes(), scene.original)
                self.assertEqual((scene.folder / NAME).read_bytes(), scene.data)
                self.assertEqual(scene.entries(), [NAME, BAK])


@native_trace
class OpenedPastAnotherRunsLease(unittest.TestCase):
    """A run whose first open of the image meets another run's lease opens it
    again, waiting for the lease to go: a FIFO put at the name between the two
    opens must neither be opened nor keep the run waiting."""

    def test_a_fifo_put_at_the_name_between_the_two_opens(self):
        calls = traced_scene_calls()
        first_open = calls[harness.index_of(calls, r'^openat\(AT_FDCWD[^,]*, "%s"' % re.escape(NAME))][1]
        scene = scene_of(self)
        # Held at its copy's sync, the first run holds its lease.
        first = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], scene.folder, "fsync")
        second = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], scene.folder, "openat", first_open)
        self.assertRegex(second.trace.read_text(), r'"%s", O_RDONLY.* = -1 EAGAIN' % re.escape(NAME))
        os.rename(scene.folder / NAME, scene.folder / "moved.image")
        os.mkfifo(scene.folder / NAME)
        second.release()
        status, output = harness.wait_ended(self, second.run, "the FIFO took the image's name")
        self.assertEqual((status, harness.body_of(output)), (1, CANT_OPEN_INPUT + "\n\n"))
        # The first run's image no longer has the name: its backup would take
        # the name's .bak, which is no longer the image's to take.
        first.release()
        status, output = first.run.finish()
        self.assertEqual((status, harness.body_of(output)), (1, harness.BACKUP_PROGRESS + CANT_OPEN_OUTPUT + "\n\n"))
        self.assertEqual((scene.folder / "moved.image").read_bytes(), scene.original)
        self.assertTrue(stat.S_ISFIFO(os.lstat(scene.folder / NAME).st_mode))
        self.assertEqual(scene.entries(), sorted([NAME, "moved.image"]))


@native_trace
class InterruptedOnceRenamed(unittest.TestCase):
    """Ctrl+C just after a run renamed its copy, when the copy's former name is
    another run's already: the image moved aside and another put at its name,
    whose run has written its own copy there. The interrupt must remove only
    what is the interrupted run's own."""

    def test_the_other_runs_copy_at_the_name_stays(self):
        scene = scene_of(self)
        first = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], scene.folder, "rename")
        replace_name(scene, "image")
        # Held at its copy's sync, before its rename.
        second = harness.HeldAtCall(self, OPTIONS.exe, [OPTIONS.exe, NAME], scene.folder, "fsync")
        self.assertEqual((scene.folder / TEMPORARY).stat().st_size, len(images()["other"][0]))
        os.kill(first.tracee, signal.SIGINT)
        first.release()
        status, output = harness.wait_ended(self, first.run, "SIGINT")
        self.assertEqual(status, -signal.SIGINT, output)
        self.assertTrue((scene.folder / TEMPORARY).exists(), "the interrupt removed the other run's copy")
        second.release()
        status, output = second.run.finish()
        where = "the second run: status %s, %r" % (status, output)
        self.assertEqual((status, harness.body_of(output)), (0, BACKUP_PROGRESS + harness.BACKUP_DONE + "\n" +
                                                             STRIPPED + "\n"), where)
        self.assertEqual((scene.folder / NAME).read_bytes(), images()["other"][1], where)
        self.assertEqual((scene.folder / BAK).read_bytes(), images()["other"][0], where)
        self.assertEqual((scene.folder / "moved.image").read_bytes(), scene.original, where)
        self.assertEqual(scene.entries(), sorted([NAME, BAK, "moved.image"]), where)


if __name__ == "__main__":
    harness.main(globals(), __doc__, lambda parser: parser.add_argument(
        "--strace", action="store_true", help="also hold the run under strace (a native build without sanitizers)"))
