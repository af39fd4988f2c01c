#!/usr/bin/env python3
"""Ctrl+C at a Windows run under Wine, which hands a SIGINT sent to a Windows
process to its console handler as a Ctrl+C. strace holds the run at the sync
of a chosen file, where the signal comes; the test then looks at the run's
end, the image, the backup and the folder. An earlier backup stands beside
the image, which a finished copy replaces."""
import shutil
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

    def test_during_the_rename_and_its_sync_the_new_backup_stays(self):
        # Held where the rename looks up the backup's name, with interrupts
        # held, the run gets the signal; the handler then comes while the
        # renamed backup's sync is held for seconds. The two look-ups before
        # it ask, before the copy, whether the backup's name fits (Wine's stat
        # and lstat).
        run = harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], self.folder, self.env,
                                   [harness.wine_path_of(self.env, self.folder / BAK), self.folder / BAK],
                                   ["statx", "fsync", "fdatasync"],
                                   ["statx:signal=SIGSTOP:when=3", "fsync:delay_exit=3000000:when=1",
                                    "fdatasync:delay_exit=3000000:when=1"])
        pid = harness.wait_wine_stopped(run, "the run held at the rename",
                                        lambda: (self.folder / TEMPORARY).exists())
        self.assertEqual((self.folder / BAK).read_bytes(), EARLIER)
        harness.interrupt_stopped(pid)
        status, output = harness.wait_ended(self, run, "Ctrl+C at the rename")
        where = "status %s, %r" % (status, output)
        self.assertEqual(self.entries(), [NAME, BAK], where)
        self.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.assertIn(self.image.read_bytes(), (self.original, self.data), where)

    def test_a_failed_sync_of_the_renamed_backup_fails_the_run(self):
        run = self.start_held_at_sync_of(BAK, injection="error=EIO")
        status, output = run.finish()
        self.assertEqual((status, harness.body_of(output)), (1, harness.BACKUP_FAILED_RUN))
        self.assertEqual(self.image.read_bytes(), self.original)


if __name__ == "__main__":
    harness.main(globals(), __doc__)
