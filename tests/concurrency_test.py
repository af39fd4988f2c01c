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
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import tool_environment  # noqa: E402

OPTIONS = None
NAME = "Disk.image"
BAK = NAME + ".bak"
NOT_AN_IMAGE = "ERROR: This is not a Disk Copy image!"
CANT_OPEN_OUTPUT = "ERROR: Can't open output file for writing!"
STRIPPED = "Disk Copy header and tag data were successfully stripped."
PIPE_SIZE = 4096
HOLD_SECONDS = 2
TIMEOUT = 60


def under_wine():
    return harness.under_wine(OPTIONS)


def command(*arguments):
    return OPTIONS.runner + [OPTIONS.exe, *arguments]


def wait_until(condition, what, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def thread_states(pid):
    """The kernel's (state, wait channel) of each thread of `pid`."""
    states = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as wchan:
                states.append((state, wchan.read()))
    except FileNotFoundError:
        pass
    return states


def waits_for_lock(pid):
    return any("lock" in channel for _, channel in thread_states(pid))


class Started:
    """A run in the background whose output is collected as it comes."""

    def __init__(self, argv, cwd, stdout_fd=None):
        own_pipe = stdout_fd is None
        if own_pipe:
            reader, stdout_fd = os.pipe()
        else:
            reader = None
        self.process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout_fd,
                                        stderr=subprocess.DEVNULL, env=tool_environment())
        if own_pipe:
            os.close(stdout_fd)
            self.collect(reader)

    def collect(self, reader):
        self.chunks = []
        self.reader = threading.Thread(target=self.read_all, args=(reader,))
        self.reader.start()

    def read_all(self, reader):
        with os.fdopen(reader, "rb") as stream:
            self.chunks.append(stream.read())

    def finish(self):
        try:
            status = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        finally:
            self.reader.join(TIMEOUT)
        return status, b"".join(self.chunks).decode("utf-8", "replace").replace("\r\n", "\n")


def start_held_at_progress(cwd, prefix_length):
    """Starts a run whose progress line cannot be written until release() is
    called: the pipe it writes to is filled but for fewer bytes than the title
    and that line, which its standard output hands over in one write."""
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    filler = b"f" * (PIPE_SIZE - prefix_length + 1)
    os.write(writer, filler)
    run = Started(command(NAME), cwd, stdout_fd=writer)
    os.close(writer)

    # Wine's threads also wait on pipes, for its server's replies: only a
    # write to a full pipe is the hold.
    def blocked():
        return any("pipe_write" in channel for _, channel in thread_states(run.process.pid))

    wait_until(blocked, "the held run to reach its progress line")

    def release():
        taken = b""
        while len(taken) < len(filler):
            taken += os.read(reader, len(filler) - len(taken))
        run.collect(reader)

    return run, release


class Scene:
    """A folder with the image, and what a run must leave there."""

    def __init__(self, test):
        self.test = test
        self.folder = Path(tempfile.mkdtemp(prefix="hullpeel-concurrency-"))
        test.addCleanup(shutil.rmtree, self.folder)
        self.original, self.data = dc42.make(819200, 19200, trailing=100)
        (self.folder / NAME).write_bytes(self.original)

    def entries(self):
        return sorted(p.name for p in self.folder.iterdir())

    def assert_one_strip_and_one_refusal(self, results):
        outputs = [output for _, output in results]
        where = repr(results)
        self.test.assertEqual(sorted(status for status, _ in results), [0, 1], where)
        self.test.assertTrue(any(STRIPPED in output for output in outputs), where)
        self.test.assertTrue(any(NOT_AN_IMAGE in output for output in outputs), where)
        self.test.assertEqual((self.folder / NAME).read_bytes(), self.data, where)
        self.test.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.test.assertEqual(self.entries(), [NAME, BAK], where)

    def replace_name(self, replacement):
        """Moves the image aside and puts `replacement` ("link" or "image") at
        its name; returns the bytes of what now stands there."""
        os.rename(self.folder / NAME, self.folder / "moved.image")
        if replacement == "link":
            other = self.folder / "other.file"
            other.write_bytes(b"somebody else's file")
            (self.folder / NAME).symlink_to(other.name)
            return other.read_bytes()
        other = dc42.make(409600, 0, seed=9)[0]
        (self.folder / NAME).write_bytes(other)
        return other

    def assert_replacement_untouched(self, result, replacement, other):
        status, output = result
        where = "%s: status %s, %r" % (replacement, status, output)
        at_name = (self.folder / NAME).read_bytes()
        self.test.assertEqual(at_name, other, "the file now at the image's name changed; " + where)
        if replacement == "link":
            self.test.assertEqual((self.folder / "other.file").read_bytes(), other, where)
        moved = (self.folder / "moved.image").read_bytes()
        if status == 0:
            self.test.assertIn(STRIPPED, output, where)
            self.test.assertEqual(moved, self.data, "success without a strip; " + where)
            self.test.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        else:
            self.test.assertEqual(moved, self.original, where)
            if (self.folder / BAK).exists():
                self.test.assertEqual((self.folder / BAK).read_bytes(), self.original, where)
        self.test.assertEqual([n for n in self.entries() if ".tmp-" in n], [], where)


class HeldAtProgressLine(unittest.TestCase):
    """Works for every executable: the held run has checked the image, locked
    it and opened it for its rewrite, and has not begun the backup."""

    def setUp(self):
        scene = Scene(self)
        status, output = Started(command(NAME), scene.folder).finish()
        self.assertEqual(status, 0, output)
        encoded = output.encode("utf-8")
        if under_wine():
            encoded = encoded.replace(b"\n", b"\r\n")
        self.prefix_length = encoded.index(b"Creating backup") + len("Creating backup of disk image... ")
        self.assertLess(self.prefix_length, PIPE_SIZE)

    def test_a_second_run_meanwhile_waits_and_then_finds_the_image_stripped(self):
        scene = Scene(self)
        held, release = start_held_at_progress(scene.folder, self.prefix_length)
        other = Started(command(NAME), scene.folder)
        if not under_wine():
            wait_until(lambda: waits_for_lock(other.process.pid), "the second run to wait for the lock")
        else:
            time.sleep(HOLD_SECONDS)
        release()
        scene.assert_one_strip_and_one_refusal([held.finish(), other.finish()])

    def test_the_name_replaced_meanwhile(self):
        for replacement in ("link", "image"):
            with self.subTest(replacement):
                if replacement == "link" and under_wine():
                    continue  # Windows keeps the name of an open file from being replaced
                scene = Scene(self)
                held, release = start_held_at_progress(scene.folder, self.prefix_length)
                other = scene.replace_name(replacement)
                release()
                scene.assert_replacement_untouched(held.finish(), replacement, other)


@harness.applies(lambda options: options.strace, "strace holds the native release build only")
class HeldAtSystemCalls(unittest.TestCase):
    """Natively, strace holds the run on entry to each kind of system call it
    makes from the image's open to its truncation."""

    @classmethod
    def setUpClass(cls):
        scene_folder = Path(tempfile.mkdtemp(prefix="hullpeel-concurrency-trace-"))
        try:
            (scene_folder / NAME).write_bytes(dc42.make(819200, 19200)[0])
            trace = scene_folder / "trace"
            subprocess.run(["strace", "-qq", "-y", "-o", str(trace), OPTIONS.exe, NAME], cwd=scene_folder,
                           stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=TIMEOUT)
            lines = trace.read_text().splitlines()
        finally:
            shutil.rmtree(scene_folder)
        # One point for each kind of call and what it acts on.
        counts, seen, cls.points = {}, set(), []
        inside = False
        for line in lines:
            name = line.split("(", 1)[0]
            if not name.isidentifier():
                continue
            counts[name] = counts.get(name, 0) + 1
            if not inside and name == "openat" and '"%s"' % NAME in line:
                inside = True
            target = re.search(r'<[^>]*>|"[^"]*"', line)
            kind = (name, target.group(0) if target else "", "O_WRONLY" in line)
            if inside and kind not in seen:
                seen.add(kind)
                cls.points.append((name, counts[name], line))
            if name == "ftruncate" and inside:
                break
        assert cls.points and cls.points[-1][0] == "ftruncate", cls.points

    def start_held(self, folder, point):
        """Starts a run that strace stops with SIGSTOP as it makes the call
        `point`; returns it and the function that lets it go on."""
        name, occurrence, _ = point
        argv = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e",
                "inject=%s:signal=SIGSTOP:when=%d" % (name, occurrence), OPTIONS.exe, NAME]
        run = Started(argv, folder)
        # The held run is strace's child; it is held once it stays stopped.
        # strace first forks children of its own to probe what ptrace can do:
        # only the child that runs the tool is the run.
        tracee = []

        def held():
            if not tracee:
                try:
                    with open("/proc/%d/task/%d/children" % (run.process.pid, run.process.pid)) as children:
                        for pid in children.read().split():
                            if os.readlink("/proc/%s/exe" % pid) == os.path.realpath(OPTIONS.exe):
                                tracee.append(int(pid))
                except (FileNotFoundError, ProcessLookupError):
                    pass
                return False
            for _ in range(10):
                states = thread_states(tracee[0])
                if not states or states[0] != ("t", "ptrace_stop"):
                    return False
                time.sleep(0.01)
            return True

        try:
            wait_until(held, "the run to be held at %s #%d" % (name, occurrence))
        except AssertionError:
            # The tool, held or not, and strace go, and with them the reader thread.
            for pid in tracee:
                os.kill(pid, signal.SIGKILL)
            run.process.kill()
            run.process.wait(timeout=TIMEOUT)
            run.reader.join(TIMEOUT)
            raise
        return run, lambda: os.kill(tracee[0], signal.SIGCONT)

    def test_a_second_run_while_the_first_is_held(self):
        for point in self.points:
            with self.subTest(point[2][:80]):
                scene = Scene(self)
                held, release = self.start_held(scene.folder, point)
                other = Started(command(NAME), scene.folder)
                wait_until(lambda: other.process.poll() is not None or waits_for_lock(other.process.pid),
                           "the second run to end or to wait for the lock")
                release()
                scene.assert_one_strip_and_one_refusal([held.finish(), other.finish()])

    def test_the_name_replaced_while_the_run_is_held(self):
        for point in self.points[1:]:
            for replacement in ("link", "image"):
                with self.subTest(point[2][:80], replacement=replacement):
                    scene = Scene(self)
                    held, release = self.start_held(scene.folder, point)
                    other = scene.replace_name(replacement)
                    release()
                    scene.assert_replacement_untouched(held.finish(), replacement, other)


if __name__ == "__main__":
    harness.main(globals(), __doc__, lambda parser: parser.add_argument(
        "--strace", action="store_true", help="also hold the run under strace (a native build without sanitizers)"))
