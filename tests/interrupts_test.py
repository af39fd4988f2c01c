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
as a Ctrl+C on a thread of its own, strace holds the run at a chosen call (a
sync, the rename's look-up of the backup's name, a seek of the image), where
the signal comes; where the run holds interrupts, it then holds the run's
thread for seconds while the handler comes, confirmed waiting beside it. Each
case of a table is a row for the builds it applies to."""
import functools
import itertools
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


@functools.lru_cache(maxsize=None)
def image():
    """The image of every case, written once: its checksums take a while."""
    return dc42.make(819200, 19200, trailing=100)


@harness.applies(lambda options: options.strace or harness.under_wine(options),
                 "strace holds the native release build, and the Windows build under Wine")
@harness.one_entry_per_case
class Interrupts(unittest.TestCase):
    """Each table's rows: natively (signal, "after", (call, occurrence)),
    a signal strace delivers just after that call, and (signal, "held",
    (call, occurrence)), one sent to the run held there; under Wine (SIGINT,
    "wine", method), the method that holds the run and sends Ctrl+C."""

    @classmethod
    def setUpClass(cls):
        if harness.under_wine():
            harness.require(shutil.which("strace") is not None, "strace")
            prefix = Path(tempfile.mkdtemp(prefix="hullpeel-interrupts-prefix-"))
            cls.env = harness.persistent_wine_prefix(cls.addClassCleanup, prefix)
            cls.wine = harness.WineMoments(cls.env)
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
            argv = harness.injected(injection) + [OPTIONS.exe, NAME]
            return harness.Started(scope, argv, scene.folder, own_session=True).finish()
        if how == "held":
            held = harness.HeldAtCall(scope, OPTIONS.exe, [OPTIONS.exe, NAME], scene.folder, *where, prefix=prefix)
            os.kill(held.tracee, signal_number)
            held.release()
            return held.finish()
        return where(scope, scene)

    # Under Wine each row is a method that holds the run where strace lets
    # it, sends Ctrl+C and returns how the run ended; Wine's handler comes on
    # a thread of its own while the run's thread goes on or is held. Each
    # hold is at a moment chosen from a whole run of the same scene, traced
    # alike, and confirmed there before the test acts.

    def moment(self, what, at, **where):
        """The moment `what` of a run beside an earlier backup, as every row's is."""
        return self.wine.moment(image(), what, at, EARLIER, **where)

    def start_traced(self, scope, scene, *moments):
        return self.wine.start(scope, scene.folder, *moments)

    def wine_during_the_copy(self, scope, scene):
        # The run is held for seconds where it next lets go of a handle of
        # the copy (its look at the copy's name, before the rename), so that
        # the handler acts first.
        synced = self.wine.copy_synced(image(), EARLIER)
        let_go = self.moment("the first close of the copy after its sync", harness.call_on("close", TEMPORARY),
                             after=synced.at)
        run = self.start_traced(scope, scene, (synced, "signal=SIGSTOP"), (let_go, harness.WINE_DELAY))
        pid = harness.wait_wine_stopped(run, synced)
        harness.interrupt_stopped(pid)
        return harness.wait_ended(self, run, "Ctrl+C during the copy")

    def wine_at_the_sync_of_the_renamed_backup(self, scope, scene):
        synced = self.moment("the sync of the renamed backup", harness.call_on(harness.SYNCS, BAK))
        run = self.start_traced(scope, scene, (synced, "signal=SIGSTOP"))
        pid = harness.wait_wine_stopped(run, synced)
        # The sync that makes the backup durable comes after its rename.
        self.assertEqual(scene.entries(), [NAME, BAK])
        self.assertEqual((scene.folder / BAK).read_bytes(), scene.original)
        harness.interrupt_stopped(pid)
        return harness.wait_ended(self, run, "Ctrl+C at the sync of the renamed backup")

    def wine_while_the_rename_waits_for_a_scanner(self, scope, scene):
        # A scanner holds the earlier backup, so that the rename is refused
        # and tried again, interrupts held all the while. Each try first
        # looks up the backup's name. Held at its second try, the run gets
        # the signal, and the handler comes while the third try is held: it
        # must wait for the rename.
        first = self.moment("the rename's first try, its look-up of the backup after the copy's sync",
                            harness.call_on("statx", BAK), after=self.wine.copy_synced(image(), EARLIER).at)
        second = first.later(1, "the rename's second try")
        third = first.later(2, "the rename's third try")
        scanner = harness.start_holder(scope, OPTIONS.runner + [OPTIONS.holder, BAK, "r", "rw", "0"],
                                       scene.folder, env=self.env)
        scanner.wait_for("held")
        run = self.start_traced(scope, scene, (second, harness.WINE_DELAY, 2))
        pid = harness.wait_wine_delayed(run, second)
        self.assertIsNotNone(pid, "the run ended before its rename was tried again")
        self.assertEqual((scene.folder / BAK).read_bytes(), EARLIER)
        os.kill(pid, signal.SIGINT)
        if harness.wait_wine_delayed(run, third) is not None:
            harness.wait_wine_handler_while_delayed(run, pid, "Ctrl+C during the rename")
        scanner.stop()
        return harness.wait_ended(self, run, "Ctrl+C during the rename")

    def inside_the_truncation(self):
        """The image's last seek before its truncation and the seek just
        after it: Wine's server truncates the file at the run's request, so the
        run makes no call of its own for it, and the seek after it is still
        inside the run's truncation (the file position put back). Found from a
        run on a scene of its own, traced alike, stopped at each seek of the
        image until the image is empty."""
        seeks = ("lseek", "_llseek")
        at = harness.call_on(seeks, NAME)
        with harness.Scope() as scope:
            scene = harness.Scene(scope, "interrupts-trace", image())
            (scene.folder / BAK).write_bytes(EARLIER)
            run = harness.start_traced(scope, self.env, scene.folder,
                                       ["%s:signal=SIGSTOP:when=1+" % seek for seek in seeks])
            for count in itertools.count(1):
                if not harness.wait_wine_stopped_or_ended(run, count, "the run held at seek %d" % count):
                    raise AssertionError("the image was never seen empty at a seek of it")
                calls, stops = harness.wine_calls(run.trace)
                pid, seen = stops[count - 1]
                if scene.image.stat().st_size == 0:
                    position = sum(1 for call in calls[:seen] if re.search(at, call.text))
                    break
                harness.continue_stopped(run, pid, count)
        before = self.moment("the image's last seek before its truncation", at, position=position - 1)
        inside = self.moment("the image's first seek inside its truncation", at, position=position)
        # One injection makes both holds, on calls of one name of one thread.
        self.assertEqual((inside.name, inside.count), (before.name, before.count + 1))
        return before, inside

    def wine_inside_the_truncation(self, scope, scene):
        # A signal reaches Wine's handler only once the thread that strace
        # stops goes on: the run gets the signal stopped just after the
        # image's last seek before its truncation, then is held for seconds
        # just after the seek that follows it, inside the truncation, while
        # the handler comes; it must wait for the strip. Each hold is a delay
        # and then a stop.
        before, inside = self.inside_the_truncation()
        run = self.start_traced(scope, scene, (before, harness.WINE_DELAY_AFTER + ":signal=SIGSTOP", 2))
        pid = harness.wait_wine_stopped(run, before)
        self.assertEqual(scene.image.read_bytes(), scene.original)
        harness.interrupt_stopped(pid)
        if harness.wait_wine_delayed(run, inside) is not None:
            self.assertEqual(scene.image.stat().st_size, 0)
            harness.wait_wine_handler_while_delayed(run, pid, "Ctrl+C inside the truncation")
            if harness.wait_wine_stopped_or_ended(run, 2, "the run held after its truncation"):
                harness.continue_stopped(run, pid, 2)
        return harness.wait_ended(self, run, "Ctrl+C inside the truncation")

    def wine_during_the_rewrite(self, scope, scene):
        # Held at the image's last seek before the rewrite's write, the image
        # truncated, the run gets the signal; the handler comes while that
        # write is held, and must wait for the strip.
        written = self.moment("the rewrite's write", harness.call_on("write", NAME))
        sought = self.moment("the image's last seek before the rewrite's write",
                             harness.call_on(("lseek", "_llseek"), NAME), before=written.at)
        run = self.start_traced(scope, scene, (sought, "signal=SIGSTOP"), (written, harness.WINE_DELAY))
        pid = harness.wait_wine_stopped(run, sought)
        self.assertEqual(scene.image.stat().st_size, 0)
        harness.interrupt_stopped(pid)
        if harness.wait_wine_delayed(run, written) is not None:
            harness.wait_wine_handler_while_delayed(run, pid, "Ctrl+C during the rewrite")
        return harness.wait_ended(self, run, "Ctrl+C during the rewrite")

    def each_row(self, rows, check):
        """Runs each row (where, row) on a scene of its own; check(scene,
        output, where, case) looks at what the run left, `case` the row's
        where."""
        for case, row in rows:
            where = case
            with self.subTest(where), harness.Scope() as scope:
                scene = harness.Scene(scope, "interrupts", image())
                (scene.folder / BAK).write_bytes(EARLIER)
                status, output = self.interrupted(scope, scene, row)
                where += ": status %s, %r" % (status, output)
                if row[1] != "wine":
                    # Natively the run ends by the signal itself.
                    self.assertEqual(status, -row[0], where)
                self.assertEqual(scene.entries(), [NAME, BAK], where)
                check(scene, output, where, case)

    def test_before_the_new_backup_is_renamed_the_run_ends_with_the_earlier_one_kept(self):
        if harness.under_wine():
            rows = [("Ctrl+C during the copy", (signal.SIGINT, "wine", self.wine_during_the_copy))]
        else:
            rows = self.native_rows(self.first, self.renamed, held_at=("fsync", 1))

        def check(scene, output, where, case):
            self.assertNotIn(BACKUP_DONE, output, where)
            self.assertNotIn(STRIPPED_WITH_TAGS, output, where)
            self.assertEqual((scene.folder / BAK).read_bytes(), EARLIER, where)
            self.assertEqual(scene.image.read_bytes(), scene.original, where)

        self.each_row(rows, check)

    def test_once_the_new_backup_is_renamed_it_stays(self):
        if harness.under_wine():
            # Ctrl+C's thread may come once the strip is under way, unless
            # the run waits for a scanner before it.
            rows = [("Ctrl+C at the sync after the rename",
                     (signal.SIGINT, "wine", self.wine_at_the_sync_of_the_renamed_backup), True),
                    ("Ctrl+C while the rename waits for a scanner",
                     (signal.SIGINT, "wine", self.wine_while_the_rename_waits_for_a_scanner), False)]
        else:
            rows = [(where, row, False) for where, row in self.native_rows(self.renamed, self.truncated)]
        stripped_may_begin = {where: may for where, _, may in rows}

        def check(scene, output, where, case):
            self.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)
            if stripped_may_begin[case]:
                self.assertIn(scene.image.read_bytes(), (scene.original, scene.data), where)
            else:
                self.assertNotIn(STRIPPED_WITH_TAGS, output, where)
                self.assertEqual(scene.image.read_bytes(), scene.original, where)

        self.each_row([(where, row) for where, row, _ in rows], check)

    def test_from_the_strip_on_the_run_finishes_and_says_so_first(self):
        if harness.under_wine():
            rows = [("Ctrl+C inside the truncation", (signal.SIGINT, "wine", self.wine_inside_the_truncation)),
                    ("Ctrl+C during the rewrite", (signal.SIGINT, "wine", self.wine_during_the_rewrite))]
        else:
            rows = self.native_rows(self.truncated, len(self.calls), held_at=("ftruncate", 1))

        def check(scene, output, where, case):
            self.assertIn(STRIPPED_WITH_TAGS, output, where)
            self.assertEqual(scene.image.read_bytes(), scene.data, where)
            self.assertEqual((scene.folder / BAK).read_bytes(), scene.original, where)

        self.each_row(rows, check)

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

    @harness.applies(lambda options: not harness.under_wine(options), "the Linux build's signals")
    def test_ctrl_z_during_the_rewrite_stops_the_run_once_it_is_done(self):
        # Run as a shell's job, whose group the terminal's stop signals stop.
        # strace holds the run for seconds in its truncation of the image,
        # where Ctrl+Z (SIGTSTP) comes; let go, the run must finish the
        # strip, say so, and only then stop, until it is continued.
        scene = harness.Scene(self, "interrupts", image())
        (scene.folder / BAK).write_bytes(EARLIER)
        handle, trace = tempfile.mkstemp(prefix="hullpeel-stopped-", suffix=".trace")
        os.close(handle)
        self.addCleanup(os.unlink, trace)
        delay = "inject=ftruncate:delay_exit=%d" % (harness.WINE_DELAY_SECONDS * 1000000)
        run = harness.start_as_job(self, ["strace", "-qq", "-o", trace, "-P", str(scene.image),
                                          *harness.strace_options([delay]), OPTIONS.exe, NAME], scene.folder)
        found = []

        def held_in_the_truncation():
            if run.process.poll() is not None:
                raise AssertionError("the run ended before it was held in its truncation")
            found[:] = [harness.descendant_running(run.process.pid, OPTIONS.exe)]
            return (found[0] is not None and scene.image.stat().st_size == 0
                    and harness.process_state(found[0]) == "t")

        harness.wait_until(held_in_the_truncation, "the run held in its truncation")
        os.kill(found[0], signal.SIGTSTP)

        def stopped():
            if run.process.poll() is not None:
                raise AssertionError("the run ended without stopping: %r" % (run.finish(),))
            return "--- stopped by SIGTSTP ---" in Path(trace).read_text()

        harness.wait_until(stopped, "the run to stop")
        self.assertEqual(scene.image.read_bytes(), scene.data)
        self.assertEqual((scene.folder / BAK).read_bytes(), scene.original)
        os.kill(found[0], signal.SIGCONT)
        status, output = run.finish()
        self.assertEqual((status, harness.body_of(output)), (0, harness.STRIPPED_RUN))

    @harness.applies(harness.under_wine, "the Windows build under Wine; natively fault_injection's")
    def test_a_failed_sync_of_the_renamed_backup_fails_the_run(self):
        scene = harness.Scene(self, "interrupts", image())
        (scene.folder / BAK).write_bytes(EARLIER)
        synced = self.moment("the sync of the renamed backup", harness.call_on(harness.SYNCS, BAK))
        run = self.start_traced(self, scene, (synced, "error=EIO"))
        status, output = run.finish()
        calls, _ = harness.wine_calls(run.trace)
        # The failed call is the one meant.
        failed = [i for i, call in enumerate(calls) if re.search(r"= -1 EIO .*\(INJECTED\)$", call.text)]
        self.assertEqual(len(failed), 1, calls)
        self.assertIsNone(synced.where(calls, failed[0]))
        self.assertEqual((status, harness.body_of(output)), (1, harness.BACKUP_FAILED_RUN))
        self.assertEqual(scene.image.read_bytes(), scene.original)


if __name__ == "__main__":
    def add_arguments(parser):
        parser.add_argument("--strace", action="store_true",
                            help="hold the native run under strace (a native build without sanitizers)")
        parser.add_argument("--holder", type=lambda path: str(Path(path).resolve()),
                            help="the Windows holder helper (hullpeel_holder.exe), a scanner at the backup")

    harness.main(globals(), __doc__, add_arguments)
