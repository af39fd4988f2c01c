#!/usr/bin/env python3
"""Interrupts at a run, grouped by what the run must do: before its new backup
has replaced the earlier one it ends at once, leaving the image whole, the
earlier backup and no temporary file; once the backup is renamed that backup
stays; from the strip on the run finishes and says so before it ends. An
earlier backup stands beside the image.

Natively strace delivers SIGINT and SIGHUP just after each call of the run
from the image's open on, and holds the run at its backup's sync and just
after the truncation while every other signal that would end it comes. Under
Wine, which hands a SIGINT sent to a Windows process to its console handler
as a Ctrl+C, strace holds the run at a chosen call on a chosen file, where the
signal comes. Each case of a table is a row for the builds it applies to."""
import functools
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import BACKUP_DONE, BAK, NAME, STRIPPED_WITH_TAGS, TEMPORARY  # noqa: E402

OPTIONS = None
EARLIER = b"the backup of an earlier run"

# Every signal that ends a process unless it is caught, as the terminal, the
# system and other programs send them, but for the faults of the run's own
# instructions; SIGINT and SIGHUP come after every call.
ENDING_SIGNALS = [signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU,
                  signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGPIPE, signal.SIGPWR, signal.SIGRTMIN,
                  signal.SIGRTMAX]


def under_wine():
    return harness.under_wine(OPTIONS)


@functools.lru_cache(maxsize=None)
def image():
    """The image of every case, written once: its checksums take a while."""
    return dc42.make(819200, 19200, trailing=100)


class WineHold:
    """Where strace holds a Windows run under Wine for its Ctrl+C: the calls
    it traces on the files `names` (in the scene's folder; `wine_names` as a
    Wine process names them), the injections that hold it, the condition
    under which it is held there, and what must be true while it is."""

    def __init__(self, what, names, calls, injections, wine_names=(), condition=None, while_held=None):
        self.what = what
        self.names, self.wine_names = names, wine_names
        self.calls, self.injections = calls, injections
        self.condition = condition or (lambda folder: True)
        self.while_held = while_held or (lambda test, scene: None)


def sync_of(name, injection="signal=SIGSTOP"):
    return dict(names=[name], calls=["fsync", "fdatasync"],
                injections=["fsync:%s:when=1" % injection, "fdatasync:%s:when=1" % injection])


def renamed_backup_in_place(test, scene):
    # The sync that makes the backup durable comes after its rename.
    test.assertEqual(scene.entries(), [NAME, BAK])
    test.assertEqual((scene.folder / BAK).read_bytes(), scene.original)


def earlier_backup_in_place(test, scene):
    test.assertEqual((scene.folder / BAK).read_bytes(), EARLIER)


WINE_HOLDS = {
    # The handler comes on a thread of its own: the run is then held for
    # seconds where it next lets go of a handle of the copy (its look at the
    # copy's name, before the rename), so that the handler acts first.
    "copy": WineHold("the run held at the sync of the copy", [TEMPORARY], ["fsync", "fdatasync", "close"],
                     ["fsync:signal=SIGSTOP:when=1", "fdatasync:signal=SIGSTOP:when=1",
                      "close:delay_enter=3000000:when=2"]),
    "renamed": WineHold("the run held at the sync of the renamed backup", while_held=renamed_backup_in_place,
                        **sync_of(BAK)),
    # Held where the rename looks up the backup's name, with interrupts held,
    # the run gets the signal; the handler then comes while the renamed
    # backup's sync is held for seconds.
    "rename": WineHold("the run held at the rename", [BAK], ["statx", "fsync", "fdatasync"],
                       ["statx:signal=SIGSTOP:when=1", "fsync:delay_exit=3000000:when=1",
                        "fdatasync:delay_exit=3000000:when=1"], wine_names=[BAK],
                       condition=lambda folder: (folder / TEMPORARY).exists(), while_held=earlier_backup_in_place),
}


@harness.applies(lambda options: options.strace or harness.under_wine(options),
                 "strace holds the native release build, and the Windows build under Wine")
@harness.one_entry_per_case
class Interrupts(unittest.TestCase):
    """Each table's rows: natively (signal, "after", (call, occurrence)),
    a signal strace delivers just after that call, and (signal, "held",
    (call, occurrence)), one sent to the run held there; under Wine (SIGINT,
    "wine", WineHold)."""

    @classmethod
    def setUpClass(cls):
        if under_wine():
            harness.require(shutil.which("strace") is not None, "strace")
            prefix = Path(tempfile.mkdtemp(prefix="hullpeel-interrupts-prefix-"))
            cls.env = harness.persistent_wine_prefix(cls.addClassCleanup, prefix)
            return
        # exit_group ends the run whatever comes with it.
        cls.calls = [call for call in harness.traced_calls(OPTIONS.exe, image()[0]) if call[0] != "exit_group"]
        cls.first = harness.index_of(cls.calls, r'^openat\(AT_FDCWD[^,]*, "%s"' % re.escape(NAME))
        cls.renamed = harness.index_of(cls.calls, r"^rename\(")
        # The interrupts are held from just after the data block is read,
        # which takes no call of its own: one delivered after the read still
        # ends the run, one after the truncation waits for the success line.
        cls.truncated = harness.index_of(cls.calls, r"^ftruncate\(")
        assert re.match(r"^read\(\d+<[^>]*/%s>" % re.escape(NAME), cls.calls[cls.truncated - 1][2]), cls.calls

    def native_rows(self, start, end, held_at=None):
        """SIGINT and SIGHUP after each call from `start` up to `end`, and
        every other ending signal at the run held after `held_at`."""
        rows = []
        for name, occurrence, line in self.calls[start:end]:
            for signal_number in (signal.SIGINT, signal.SIGHUP):
                rows.append(("%s after %s #%d %s" % (signal_number.name, name, occurrence, line[:70]),
                             (signal_number, "after", (name, occurrence))))
        for signal_number in ENDING_SIGNALS if held_at else ():
            rows.append(("%s at the run held after %s #%d" % (signal_number.name, *held_at),
                         (signal_number, "held", held_at)))
        return rows

    def interrupted(self, scope, scene, row, prefix=()):
        """The status and output of the run on `scene` that `row` interrupts."""
        signal_number, how, where = row
        if how == "after":
            injection = "inject=%s:signal=%s:when=%d" % (where[0], signal_number.name, where[1])
            argv = ["strace", "-qq", "-o", "/dev/null", *harness.strace_options([injection]), OPTIONS.exe, NAME]
            return harness.Started(scope, argv, scene.folder, own_session=True).finish()
        if how == "held":
            held = harness.HeldAtCall(scope, OPTIONS.exe, [OPTIONS.exe, NAME], scene.folder, *where, prefix=prefix)
            os.kill(held.tracee, signal_number)
            held.release()
            return held.finish()
        paths = [harness.wine_path_of(self.env, scene.folder / name) for name in where.wine_names]
        paths += [scene.folder / name for name in where.names]
        run = harness.start_traced(scope, OPTIONS.runner + [OPTIONS.exe, NAME], scene.folder, self.env, paths,
                                   where.calls, where.injections)
        pid = harness.wait_wine_stopped(run, where.what, lambda: where.condition(scene.folder))
        where.while_held(self, scene)
        harness.interrupt_stopped(pid)
        return harness.wait_ended(self, run, "Ctrl+C at " + where.what)

    def each_row(self, rows, check):
        for where, row in rows:
            with self.subTest(where), harness.Scope() as scope:
                scene = harness.Scene(scope, "interrupts", image())
                (scene.folder / BAK).write_bytes(EARLIER)
                status, output = self.interrupted(scope, scene, row)
                where += ": status %s, %r" % (status, output)
                if row[1] != "wine":
                    # Natively the run ends by the signal itself.
                    self.assertEqual(status, -row[0], where)
                self.assertEqual(scene.entries(), [NAME, BAK], where)
                check(scene, output, where)

    def test_before_the_new_backup_is_renamed_the_run_ends_with_the_earlier_one_kept(self):
        if under_wine():
            rows = [("Ctrl+C during the copy", (signal.SIGINT, "wine", WINE_HOLDS["copy"]))]
        else:
            rows = self.native_rows(self.first, self.renamed, held_at=("fsync", 1))

        def check(scene, output, where):
            self.assertNotIn(BACKUP_DONE, output, where)
            self.assertNotIn(STRIPPED_WITH_TAGS, output, where)
            self.assertEqual((scene.folder / BAK).read_bytes(), EARLIER, where)
            self.assertEqual(scene.image.read_bytes(), scene.original, where)

        self.each_row(rows, check)

    def test_once_the_new_backup_is_renamed_it_stays(self):
        if under_wine():
            rows = [("Ctrl+C at the sync after the rename", (signal.SIGINT, "wine", WINE_HOLDS["renamed"])),
                    ("Ctrl+C during the rename and its sync", (signal.SIGINT, "wine", WINE_HOLDS["rename"]))]
        else:
            rows = self.native_rows(self.renamed, self.truncated)

        def check(scene, output, where):
            self.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)
            if under_wine():
                # Ctrl+C's thread may come once the strip is under way.
                self.assertIn(scene.image.read_bytes(), (scene.original, scene.data), where)
            else:
                self.assertNotIn(STRIPPED_WITH_TAGS, output, where)
                self.assertEqual(scene.image.read_bytes(), scene.original, where)

        self.each_row(rows, check)

    @harness.applies(lambda options: not harness.under_wine(options), "the Linux build holds every signal")
    def test_from_the_strip_on_the_run_finishes_and_says_so_first(self):
        def check(scene, output, where):
            self.assertIn(STRIPPED_WITH_TAGS, output, where)
            self.assertEqual(scene.image.read_bytes(), scene.data, where)
            self.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)

        self.each_row(self.native_rows(self.truncated, len(self.calls), held_at=("ftruncate", 1)), check)

    @harness.applies(lambda options: not harness.under_wine(options), "the Linux build's signals")
    def test_a_hangup_ignored_from_the_start_stays_ignored(self):
        scene = harness.Scene(self, "interrupts", image())
        (scene.folder / BAK).write_bytes(EARLIER)
        status, output = self.interrupted(self, scene, (signal.SIGHUP, "held", ("fsync", 1)), prefix=["nohup"])
        where = "status %s, %r" % (status, output)
        self.assertEqual(status, 0, where)
        self.assertIn(STRIPPED_WITH_TAGS, output, where)
        self.assertEqual(scene.image.read_bytes(), scene.data, where)
        self.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)

    @harness.applies(harness.under_wine, "the Windows build under Wine; natively fault_injection's")
    def test_a_failed_sync_of_the_renamed_backup_fails_the_run(self):
        scene = harness.Scene(self, "interrupts", image())
        (scene.folder / BAK).write_bytes(EARLIER)
        failing = sync_of(BAK, injection="error=EIO")
        run = harness.start_traced(self, OPTIONS.runner + [OPTIONS.exe, NAME], scene.folder, self.env,
                                   [scene.folder / BAK], failing["calls"], failing["injections"])
        status, output = run.finish()
        self.assertEqual((status, harness.body_of(output)), (1, harness.BACKUP_FAILED_RUN))
        self.assertEqual(scene.image.read_bytes(), scene.original)


if __name__ == "__main__":
    harness.main(globals(), __doc__, lambda parser: parser.add_argument(
        "--strace", action="store_true", help="hold the native run under strace (a native build without sanitizers)"))
