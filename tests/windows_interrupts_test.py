#!/usr/bin/env python3
"""Ctrl+C at a Windows run under Wine, which hands a SIGINT sent to a Windows
process to its console handler as a Ctrl+C, on a thread of its own. strace
holds the run at a chosen call (a sync, the rename's look-up of the backup's
name, a seek of the image), where the signal comes; where the run holds
interrupts, it then holds the run's thread for seconds while the handler
comes, confirmed waiting beside it. The test then looks at the run's end, the
image, the backup and the folder. An earlier backup stands beside the image,
which a finished copy replaces."""
import os
import shutil
import signal
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import BAK, NAME, TEMPORARY  # noqa: E402

OPTIONS = None
EARLIER = b"an earlier run's backup"


@harness.applies(harness.under_wine, "the Windows build under Wine")
class CtrlC(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require(shutil.which("strace") is not None, "strace")
        prefix = Path(tempfile.mkdtemp(prefix="hullpeel-ctrl-c-prefix-"))
        cls.env = harness.persistent_wine_prefix(cls.addClassCleanup, prefix)

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="hullpeel-ctrl-c-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.original, self.data = dc42.make(819200, 19200)
        self.image = self.folder / NAME
        self.image.write_bytes(self.original)
        (self.folder / BAK).write_bytes(EARLIER)

    def entries(self):
        return sorted(p.name for p in self.folder.iterdir())

    def start_held_at_sync_of(self, name, injection="signal=SIGSTOP"):
        return harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], self.folder, self.env,
                                    [self.folder / name], ["fsync", "fdatasync"],
                                    ["fsync:%s:when=1" % injection, "fdatasync:%s:when=1" % injection])

    def test_during_the_copy_the_run_ends_and_removes_the_copy(self):
        # The handler comes on a thread of its own: the run is then held for
        # seconds where it next lets go of a handle of the copy (its look at
        # the copy's name, before the rename), so that the handler acts first.
        run = harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], self.folder, self.env,
                                   [self.folder / TEMPORARY], ["fsync", "fdatasync", "close"],
                                   ["fsync:signal=SIGSTOP:when=1", "fdatasync:signal=SIGSTOP:when=1",
                                    "close:delay_enter=3000000:when=2"])
        pid = harness.wait_wine_stopped(run, "the run held at the sync of the copy")
        harness.interrupt_stopped(pid)
        status, output = harness.wait_ended(self, run, "Ctrl+C during the copy")
        where = "status %s, %r" % (status, output)
        self.assertNotIn(harness.BACKUP_DONE, output, where)
        self.assertEqual(self.entries(), [NAME, BAK], where)
        self.assertEqual((self.folder / BAK).read_bytes(), EARLIER, where)
        self.assertEqual(self.image.read_bytes(), self.original, where)

    def test_at_the_sync_after_the_rename_the_new_backup_stays(self):
        run = self.start_held_at_sync_of(BAK)
        pid = harness.wait_wine_stopped(run, "the run held at the sync of the renamed backup")
        # The sync that makes the backup durable comes after its rename.
        self.assertEqual(self.entries(), [NAME, BAK])
        self.assertEqual((self.folder / BAK).read_bytes(), self.original)
        harness.interrupt_stopped(pid)
        status, output = harness.wait_ended(self, run, "Ctrl+C at the sync of the renamed backup")
        where = "status %s, %r" % (status, output)
        self.assertEqual(self.entries(), [NAME, BAK], where)
        self.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.assertIn(self.image.read_bytes(), (self.original, self.data), where)

    def test_while_the_rename_waits_for_a_scanner_the_new_backup_stays(self):
        # A scanner holds the earlier backup, so that the rename is refused and
        # tried again, interrupts held all the while. Held at its second try,
        # the run gets the signal, and the handler comes while the third try
        # is held: it must wait for the rename. The two look-ups before the
        # first try ask, before the copy, whether the backup's name fits
        # (Wine's stat and lstat).
        scanner = harness.Holder(self, OPTIONS.runner + [OPTIONS.holder, BAK, "r", "rw", "0"], self.folder,
                                 env=self.env)
        scanner.wait_for("held")
        run = harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], self.folder, self.env,
                                   [harness.wine_path_of(self.env, self.folder / BAK), self.folder / BAK],
                                   ["statx"], ["statx:%s:when=4..5" % harness.WINE_DELAY])
        pid = harness.wait_wine_delayed(run, "statx", 4, "the run held at the rename's second try")
        self.assertIsNotNone(pid, "the run ended before its rename was tried again")
        self.assertEqual((self.folder / BAK).read_bytes(), EARLIER)
        os.kill(pid, signal.SIGINT)
        if harness.wait_wine_delayed(run, "statx", 5, "the run held at the rename's third try") is not None:
            harness.wait_wine_handler_while_delayed(run, pid, "Ctrl+C during the rename")
        scanner.stop()
        status, output = harness.wait_ended(self, run, "Ctrl+C during the rename")
        where = "status %s, %r" % (status, output)
        self.assertEqual(self.entries(), [NAME, BAK], where)
        self.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.assertEqual(self.image.read_bytes(), self.original, where)

    def last_seek_before_the_rewrite(self):
        """The name and count of the image's seek calls up to the last one
        before the rewrite's write, from a whole run traced in this folder,
        which is then set up again."""
        paths = [harness.wine_path_of(self.env, self.image), self.image]
        run = harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], self.folder, self.env, paths,
                                   ["lseek", "_llseek", "write"], [])
        self.assertEqual(run.finish()[0], 0)
        with open(run.trace) as trace:
            calls = [(line.split(None, 1) + [""])[1].split("(", 1)[0] for line in trace]
        seeks = calls[:calls.index("write")]
        seek = next(name for name in reversed(seeks) if name in ("lseek", "_llseek"))
        self.setUp()
        return seek, seeks.count(seek)

    def test_during_the_rewrite_the_strip_finishes(self):
        # Held at the image's last seek before the rewrite's write, the image
        # truncated, the run gets the signal; the handler comes while that
        # write is held, and must wait for the strip.
        seek, count = self.last_seek_before_the_rewrite()
        run = harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], self.folder, self.env,
                                   [harness.wine_path_of(self.env, self.image), self.image], [seek, "write"],
                                   ["%s:signal=SIGSTOP:when=%d" % (seek, count),
                                    "write:%s:when=1" % harness.WINE_DELAY])
        pid = harness.wait_wine_stopped(run, "the run held before the rewrite's write")
        self.assertEqual(self.image.stat().st_size, 0)
        harness.interrupt_stopped(pid)
        if harness.wait_wine_delayed(run, "write", 1, "the run held at the rewrite's write") is not None:
            harness.wait_wine_handler_while_delayed(run, pid, "Ctrl+C during the rewrite")
        status, output = harness.wait_ended(self, run, "Ctrl+C during the rewrite")
        where = "status %s, %r" % (status, output)
        self.assertIn(harness.STRIPPED_WITH_TAGS, output, where)
        self.assertEqual(self.image.read_bytes(), self.data, where)
        self.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.assertEqual(self.entries(), [NAME, BAK], where)

    def test_a_failed_sync_of_the_renamed_backup_fails_the_run(self):
        run = self.start_held_at_sync_of(BAK, injection="error=EIO")
        status, output = run.finish()
        self.assertEqual((status, harness.body_of(output)), (1, harness.BACKUP_FAILED_RUN))
        self.assertEqual(self.image.read_bytes(), self.original)


if __name__ == "__main__":
    harness.main(globals(), __doc__, lambda parser: parser.add_argument(
        "--holder", type=lambda path: str(Path(path).resolve()),
        help="the Windows holder helper (hullpeel_holder.exe), a scanner at the backup"))
