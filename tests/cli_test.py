#!/usr/bin/env python3
"""End-to-end tests of the hullpeel executable: every line it prints, its exit
status and what it leaves on disk. The same tests run the native executable and
the Windows one under Wine: --runner names the command that starts it."""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import tool_environment  # noqa: E402

OPTIONS = None

from harness import (BACKUP_FAILED, BACKUP_PROGRESS, IO_ERROR, NOT_AN_IMAGE, STRIPPED,  # noqa: E402
                     STRIPPED_WITH_TAGS)
from harness import CANT_OPEN_INPUT as CANT_OPEN  # noqa: E402
USAGE = (
    "Usage: hullpeel <filename.image>\n"
    "       (or drag and drop the file onto this executable)\n"
    "\n"
    "Strips Disk Copy 4.2 data from Macintosh floppy disk images.\n"
    "Note: Does not support compressed disk images!\n"
    "\n"
)
# Our own pause on POSIX, and the PAUSE of Windows' cmd and of Wine's.
PAUSE = re.compile(re.escape(harness.PAUSE_PROMPT.rstrip()).replace(r"\ \.", r" ?\.") + r" ?\n?\Z")
WRONG_COUNT_STATUS = 255  # -1, as a POSIX shell and Wine show it


def start(arguments, cwd, stdout=subprocess.PIPE):
    return subprocess.Popen(harness.command(*arguments), cwd=cwd, stdin=subprocess.PIPE, stdout=stdout,
                            stderr=subprocess.DEVNULL, env=tool_environment())


def finish(process, close_input=False):
    """Waits for the tool to end and returns its Run; a tool that does not end
    in time is killed and fails the test."""
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(process.stdout.read()))
    reader.start()
    if close_input:
        process.stdin.close()
    try:
        status = process.wait(timeout=harness.RUN_DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("the tool did not end within %d s (waiting for a key?)" % harness.RUN_DEADLINE)
    finally:
        reader.join()
        process.stdout.close()
        if not process.stdin.closed:
            process.stdin.close()
    return harness.Run(status, decode(chunks[0]))


def decode(output):
    return output.decode("utf-8").replace("\r\n", "\n")


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.scene = harness.Scene(self, "cli")
        self.folder = self.scene.folder

    def entries(self):
        return self.scene.entries()

    def split_title(self, output):
        """Checks the title, its rule and the empty line; returns the rest."""
        title, rule, empty, rest = output.split("\n", 3)
        self.assertTrue(title.startswith("hullpeel v" + OPTIONS.version), title)
        self.assertEqual(rule, "=" * len(title))
        self.assertEqual(empty, "")
        return rest

    def assert_paused_after(self, run, expected_text, status):
        body = self.split_title(run.output)
        pause = PAUSE.search(body)
        self.assertIsNotNone(pause, "no pause at the end of %r" % body)
        self.assertEqual(body[:pause.start()], expected_text)
        self.assertEqual(run.status, status)

    def assert_failed_with(self, run, expected_lines):
        """After the title: `expected_lines`, an empty line, the pause; status 1."""
        self.assert_paused_after(run, expected_lines + "\n\n", 1)


class Usage(CliTestCase):
    def test_wrong_argument_counts_show_usage_and_pause(self):
        for arguments in ([], ["a.image", "b.image"], ["a", "b", "c"]):
            with self.subTest(arguments=arguments):
                result = harness.run(arguments, self.folder, key=b"k")
                self.assert_paused_after(result, USAGE, WRONG_COUNT_STATUS)
                self.assertEqual(self.entries(), [])


class Refused(CliTestCase):
    def test_inputs_refused_before_anything_is_written(self):
        short_header = dc42.make(819200)[0][:81]
        cases = [
            ("missing file", None, CANT_OPEN),
            ("empty file", b"", IO_ERROR),
            ("80 bytes", bytes(80), IO_ERROR),
            ("encoding 4", short_header[:80] + b"\x04", NOT_AN_IMAGE),
            ("encoding 3, cut before the signature", short_header[:80] + b"\x03", IO_ERROR),
            ("swapped signature", dc42.make(819200)[0][:82] + b"\x00\x01", NOT_AN_IMAGE),
            ("signature 0x0101", dc42.make(819200)[0][:82] + b"\x01\x01", NOT_AN_IMAGE),
            ("data size below 400K", dc42.wrap(bytes(409599)), NOT_AN_IMAGE),
            ("data size above 1440K", dc42.wrap(bytes(1474561)), NOT_AN_IMAGE),
        ]
        for name, contents, message in cases:
            with self.subTest(name):
                image = self.folder / "Disk.image"
                if contents is not None:
                    image.write_bytes(contents)
                result = harness.run(["Disk.image"], self.folder, key=b"k")
                self.assert_failed_with(result, message)
                self.assertEqual(self.entries(), [] if contents is None else ["Disk.image"])
                if contents is not None:
                    self.assertEqual(image.read_bytes(), contents)
                    image.unlink()

    def test_a_folder_as_the_image(self):
        (self.folder / "Disk.image").mkdir()
        self.assert_failed_with(harness.run(["Disk.image"], self.folder, key=b"k"), CANT_OPEN)
        self.assertEqual(self.entries(), ["Disk.image"])


class Strip(CliTestCase):
    def test_valid_images_are_stripped_and_backed_up(self):
        multiple_of_chunk = 13 * 32768 - dc42.HEADER_SIZE - 409600
        cases = [
            ("Disk.image", dict(data_size=409600), STRIPPED),
            ("Disk.image", dict(data_size=819200, tag_size=19200), STRIPPED_WITH_TAGS),
            ("Disk.image", dict(data_size=737280), STRIPPED),
            ("Disk.image", dict(data_size=1474560), STRIPPED),
            ("Disk.image", dict(data_size=819200, tag_size=19200, trailing=777), STRIPPED_WITH_TAGS),
            ("Disk.image", dict(data_size=409600, tag_size=multiple_of_chunk), STRIPPED_WITH_TAGS),
            ("Dïsk ☃ 日本.image", dict(data_size=819200, tag_size=19200), STRIPPED_WITH_TAGS),
            ("floppy", dict(data_size=409600, tag_size=9600), STRIPPED_WITH_TAGS),
            ("two.dots.img", dict(data_size=500001), STRIPPED),
        ]
        for name, shape, success_line in cases:
            with self.subTest(name=name, **shape):
                image, data = dc42.make(**shape)
                (self.folder / name).write_bytes(image)
                harness.assert_stripped(self, harness.run([name], self.folder), self.folder, image, data, name=name,
                                        success=success_line, alone=True)
                for path in self.folder.iterdir():
                    path.unlink()

    def test_the_sample_image_writer(self):
        # A tree of its own, with the two files it needs, to see what it leaves there.
        source = Path(__file__).resolve().parent.parent
        tree = harness.Scene(self, "sample-tree").folder
        for relative in ("scripts/sample-image.py", "tests/dc42.py"):
            (tree / relative).parent.mkdir(exist_ok=True)
            shutil.copy(source / relative, tree / relative)
        writer = [sys.executable, str(tree / "scripts" / "sample-image.py")]
        # As a user's Python runs it: one that writes the bytecode of what it imports.
        environment = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
        made = subprocess.run(writer + ["Sample.image"], cwd=self.folder, capture_output=True, env=environment)
        self.assertEqual(made.returncode, 0, made.stderr)
        sample = (self.folder / "Sample.image").read_bytes()
        self.assertEqual(len(sample), dc42.HEADER_SIZE + 819200 + 19200)
        harness.assert_stripped(self, harness.run(["Sample.image"], self.folder), self.folder, sample,
                                sample[dc42.HEADER_SIZE:][:819200], name="Sample.image", alone=True)
        # It never writes over a file that is there.
        again = subprocess.run(writer + ["Sample.image"], cwd=self.folder, capture_output=True)
        self.assertEqual(again.returncode, 1)
        self.assertEqual(len((self.folder / "Sample.image").read_bytes()), 819200)
        # Unless told to: the Quick start line runs again and strips a new sample.
        forced = subprocess.run(writer + ["--force", "Sample.image"], cwd=self.folder, capture_output=True)
        self.assertEqual(forced.returncode, 0, forced.stderr)
        # (hfsutils date the volume, so only its size is the same.)
        self.assertEqual(len((self.folder / "Sample.image").read_bytes()), len(sample))
        self.assertEqual(self.entries(), ["Sample.image", "Sample.image.bak"])
        resampled = (self.folder / "Sample.image").read_bytes()
        harness.assert_stripped(self, harness.run(["Sample.image"], self.folder), self.folder, resampled,
                                resampled[dc42.HEADER_SIZE:][:819200], name="Sample.image", alone=True)
        # Asked for, the usage is an answer; given wrongly, an error.
        for arguments, status, answer in ((["--help"], 0, "stdout"), ([], 2, "stderr"), (["a", "b"], 2, "stderr")):
            with self.subTest(arguments=arguments):
                usage = subprocess.run(writer + arguments, cwd=self.folder, capture_output=True, text=True)
                self.assertEqual(usage.returncode, status)
                self.assertIn("scripts/sample-image.py [--force] NAME", getattr(usage, answer))
        self.assertEqual(self.entries(), ["Sample.image", "Sample.image.bak"])
        self.assertEqual(sorted(str(path.relative_to(tree)) for path in tree.rglob("*")),
                         ["scripts", "scripts/sample-image.py", "tests", "tests/dc42.py"])

    def test_an_existing_backup_is_replaced(self):
        image, data = dc42.make(819200, 19200)
        (self.folder / "Disk.image").write_bytes(image)
        (self.folder / "Disk.image.bak").write_bytes(b"older backup" * 100000)
        harness.assert_stripped(self, harness.run(["Disk.image"], self.folder), self.folder, image, data, alone=True)

    def test_a_folder_at_the_backup_name_fails_the_backup(self):
        image, _ = dc42.make(819200, 19200)
        (self.folder / "Disk.image").write_bytes(image)
        (self.folder / "Disk.image.bak").mkdir()
        (self.folder / "Disk.image.bak" / "kept").write_bytes(b"kept")
        result = harness.run(["Disk.image"], self.folder, key=b"k")
        self.assert_failed_with(result, BACKUP_PROGRESS + BACKUP_FAILED)
        self.assertEqual((self.folder / "Disk.image").read_bytes(), image)
        self.assertEqual((self.folder / "Disk.image.bak" / "kept").read_bytes(), b"kept")
        self.assertEqual(self.entries(), ["Disk.image", "Disk.image.bak"])

    def test_an_image_short_of_its_data_fails_before_the_backup(self):
        image, _ = dc42.make(819200)
        good_backup = image + b"the good backup of an earlier run"
        for name, earlier_backup in (("no backup yet", None), ("a good backup beside it", good_backup)):
            with self.subTest(name):
                (self.folder / "Disk.image").write_bytes(image[:-1])
                if earlier_backup is not None:
                    (self.folder / "Disk.image.bak").write_bytes(earlier_backup)
                result = harness.run(["Disk.image"], self.folder, key=b"k")
                self.assert_failed_with(result, IO_ERROR)
                self.assertEqual((self.folder / "Disk.image").read_bytes(), image[:-1])
                if earlier_backup is None:
                    self.assertEqual(self.entries(), ["Disk.image"])
                else:
                    self.assertEqual((self.folder / "Disk.image.bak").read_bytes(), earlier_backup)
                    self.assertEqual(self.entries(), ["Disk.image", "Disk.image.bak"])
                for path in self.folder.iterdir():
                    path.unlink()

    def test_leftovers_of_a_killed_backup_are_removed(self):
        image, data = dc42.make(819200, 19200)
        (self.folder / "Disk.image").write_bytes(image)
        (self.folder / "Disk.image.bak.tmp-0").write_bytes(image[:5000])
        (self.folder / "Disk.image.bak.tmp-1").write_bytes(image[:7000])
        (self.folder / "Other.image.bak.tmp-0").write_bytes(b"not ours")
        harness.assert_stripped(self, harness.run(["Disk.image"], self.folder), self.folder, image, data)
        self.assertEqual(self.entries(), ["Disk.image", "Disk.image.bak", "Other.image.bak.tmp-0"])


def readme_scripting():
    """The Scripting section of the README: its two loops and the lines it
    shows the first print on its sample folder, as printed there."""
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = readme.split("\n## Scripting\n")[1].split("\n## ")[0]
    blocks = [re.sub(r"(?m)^    ", "", block).strip("\n") + "\n"
              for block in re.findall(r"(?m)(?:^    .*\n|^\n)+", section) if block.strip()]
    loops = [block for block in blocks if block.startswith("find . ")]
    shown = [block for block in blocks if block.startswith("stripped: ")]
    return loops, shown


class Scripting(CliTestCase):
    def sample_folder(self, folder):
        """Fills `folder` as the README's folder of good and bad files, with
        the backup of an image stripped before. Returns each file's contents
        once stripped (None for one that must stay as it is)."""
        (folder / "sub").mkdir()
        expected = {}
        for name, shape in (("One.image", (819200, 19200)), ("Two Disk.img", (409600,)), ("Three.dsk", (737280,)),
                            ("Four.dc42", (1474560,)), ("Five", (819200, 19200)), ("sub/Six.image", (409600, 9600))):
            image, expected[name] = dc42.make(*shape)
            (folder / name).write_bytes(image)
        done, data = dc42.make(819200, 19200)
        (folder / "Done.image").write_bytes(data)
        (folder / "Done.image.bak").write_bytes(done)
        (folder / "Short.image").write_bytes(done[:500000])
        (folder / "Locked.image").write_bytes(done)
        (folder / "Notes.txt").write_bytes(b"Disks to strip.\n")
        for name in ("Done.image", "Done.image.bak", "Short.image", "Locked.image", "Notes.txt"):
            expected[name] = None
        # Held as `flock -s Locked.image command` holds it.
        lock = open(folder / "Locked.image", "rb")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_SH)
        return expected

    @harness.applies(lambda options: not options.runner, "the loops run the native program by its name")
    def test_the_readme_loops_as_printed(self):
        loops, shown = readme_scripting()
        self.assertEqual(len(loops), 2, loops)
        self.assertEqual(len(shown), 1, shown)
        shown = shown[0].splitlines()
        # As after the Quick start: the built program on the PATH by its name.
        self.assertEqual(Path(OPTIONS.exe).name, "hullpeel")
        environment = dict(tool_environment(), PATH=str(Path(OPTIONS.exe).resolve().parent) + os.pathsep +
                           os.environ["PATH"])
        for number, loop in enumerate(loops, 1):
            for folder in ("the sample folder", "only good images"):
                with self.subTest(loop=number, folder=folder):
                    place = self.folder / ("loop %d, %s" % (number, folder))
                    place.mkdir()
                    if folder == "the sample folder":
                        expected = self.sample_folder(place)
                    else:
                        image, data = dc42.make(819200, 19200)
                        (place / "Good.image").write_bytes(image)
                        (place / "Also good").write_bytes(image)
                        expected = {"Good.image": data, "Also good": data}
                    before = {name: (place / name).read_bytes() for name in expected}
                    done = subprocess.run(["sh", "-c", loop], cwd=place, env=environment, capture_output=True,
                                          stdin=subprocess.DEVNULL, text=True, timeout=harness.RUN_DEADLINE)
                    lines = done.stdout.splitlines()
                    if folder == "the sample folder":
                        self.assertEqual(sorted(lines[:-1]), sorted(shown[:-1]), done.stdout)
                        self.assertEqual(lines[-1], shown[-1])
                        self.assertEqual(done.returncode, 1)
                    else:
                        self.assertEqual(sorted(lines), ["0 of 2 failed", "stripped: ./Also good",
                                                         "stripped: ./Good.image"])
                        self.assertEqual(lines[-1], "0 of 2 failed")
                        self.assertEqual(done.returncode, 0)
                    self.assertEqual(done.stderr, "")
                    for name, data in expected.items():
                        self.assertEqual((place / name).read_bytes(), before[name] if data is None else data, name)


class Pause(CliTestCase):
    def test_waits_for_a_key(self):
        process = start(["missing.image"], self.folder)
        time.sleep(2)
        still_waiting = process.poll() is None
        process.stdin.write(b"k")
        process.stdin.flush()
        result = finish(process)
        self.assertTrue(still_waiting, "ended without waiting for a key")
        self.assert_failed_with(result, CANT_OPEN)

    def test_end_of_input_ends_the_wait(self):
        self.assert_failed_with(finish(start(["missing.image"], self.folder), close_input=True), CANT_OPEN)

    def key_at_the_terminal_prompt(self, key):
        """Runs a failing run on a terminal of its own, which is its
        controlling terminal, as in a shell; types `key` at the prompt, all
        its bytes at once as a terminal sends them. Returns its status, what
        the terminal showed, the terminal's settings before and after, and
        what the run left unread for the shell that comes next."""
        controller, terminal = pty.openpty()
        before = termios.tcgetattr(terminal)

        def take_the_terminal():
            # A session of its own, with the terminal as its controlling one:
            # Ctrl+C typed there interrupts it.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(harness.command("missing.image"), cwd=self.folder, stdin=terminal, stdout=terminal,
                                   stderr=subprocess.DEVNULL, env=tool_environment(), start_new_session=True,
                                   preexec_fn=take_the_terminal)
        shown = b""
        try:
            # The prompt must be on the screen before the key is pressed, and
            # the key goes in once the tool has taken echo off: a key typed
            # earlier would be echoed by the terminal, whatever the tool does.
            deadline = time.monotonic() + 10
            while harness.PAUSE_START.encode() not in shown and time.monotonic() < deadline:
                if select.select([controller], [], [], 0.1)[0]:
                    shown += os.read(controller, 1000)
            prompt_shown = harness.PAUSE_START.encode() in shown
            while termios.tcgetattr(terminal)[3] & termios.ECHO and time.monotonic() < deadline:
                time.sleep(0.01)
            os.write(controller, key)
            status = process.wait(timeout=harness.RUN_DEADLINE)
            after = termios.tcgetattr(terminal)
            while select.select([controller], [], [], 0.2)[0]:
                shown += os.read(controller, 1000)
            # Read as the next program would: without line editing, so that
            # an unfinished line shows too.
            reading = termios.tcgetattr(terminal)
            reading[3] &= ~(termios.ICANON | termios.ECHO)
            reading[6][termios.VMIN] = 0
            reading[6][termios.VTIME] = 0
            termios.tcsetattr(terminal, termios.TCSANOW, reading)
            left = b""
            while select.select([terminal], [], [], 0.3)[0]:
                chunk = os.read(terminal, 1000)
                if not chunk:
                    break
                left += chunk
        finally:
            if process.poll() is None:
                process.kill()
            os.close(controller)
            os.close(terminal)
        self.assertTrue(prompt_shown, "the prompt did not show before the key press: %r" % shown)
        return status, shown, before, after, left

    @harness.applies(lambda options: not options.runner, "the Windows pause is cmd's own")
    def test_a_terminal_key_press_needs_no_enter_is_not_echoed_and_is_taken_whole(self):
        keys = [
            ("a letter", b"q"),
            ("an arrow key", b"\x1b[A"),
            ("a function key", b"\x1b[15~"),
            ("Escape alone", b"\x1b"),
            ("a letter outside ASCII", "é".encode()),
        ]
        for name, key in keys:
            with self.subTest(name):
                status, shown, before, after, left = self.key_at_the_terminal_prompt(key)
                self.assert_failed_with(harness.Run(status, decode(shown)), CANT_OPEN)
                self.assertEqual(after, before)
                self.assertNotIn(key.decode()[-1], decode(shown).split(harness.PAUSE_START)[1])
                self.assertEqual(left, b"", "left for the shell")

    @harness.applies(lambda options: not options.runner, "the Windows pause is cmd's own")
    def test_ctrl_c_at_the_prompt_gives_the_terminal_back_as_it_was(self):
        status, shown, before, after, _ = self.key_at_the_terminal_prompt(b"\x03")
        self.assertEqual(status, -signal.SIGINT, shown)
        self.assertEqual(after, before, "echo and line editing not given back")

    @harness.applies(lambda options: not options.runner, "the Windows pause is cmd's own")
    def test_a_terminal_without_the_prompt_on_it_is_not_waited_on(self):
        # Typed at a terminal, with the messages going to a log: nobody sees
        # the prompt, so nobody would press the key it waits for.
        controller, terminal = pty.openpty()
        log = self.folder / "log"
        try:
            with open(log, "wb") as out:
                process = subprocess.Popen(harness.command("missing.image"), cwd=self.folder, stdin=terminal,
                                           stdout=out, stderr=subprocess.DEVNULL, env=tool_environment())
            try:
                status = process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise AssertionError("waited for a key with its output in a file")
        finally:
            os.close(controller)
            os.close(terminal)
        self.assert_failed_with(harness.Run(status, decode(log.read_bytes())), CANT_OPEN)

    @harness.applies(lambda options: options.without_comspec, "Windows only: the pause there runs the command interpreter")
    def test_without_comspec_a_cmd_beside_the_image_is_not_run(self):
        shutil.copy(OPTIONS.planted_cmd, self.folder / "cmd.exe")
        for name, arguments in (("unset", []), ("set but empty", ["--empty"])):
            with self.subTest(COMSPEC=name):
                process = subprocess.Popen(
                    OPTIONS.runner + [OPTIONS.without_comspec, *arguments, OPTIONS.exe, "missing.image"],
                    cwd=self.folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    env=tool_environment())
                process.stdin.write(b"k")
                process.stdin.flush()
                self.assert_failed_with(finish(process), CANT_OPEN)
                self.assertEqual(self.entries(), ["cmd.exe"])

    def test_a_run_waiting_for_a_key_keeps_no_other_run_waiting(self):
        image = dc42.make(819200)[0][:-1]
        (self.folder / "Disk.image").write_bytes(image)
        first = start(["Disk.image"], self.folder)
        self.addCleanup(first.kill)
        shown = []
        reader = threading.Thread(target=lambda: shown.append(first.stdout.read()), daemon=True)
        # The prompt comes after the message and the releases; only then may
        # the second run start, so that it meets the first in its pause.
        prompt = bytearray()
        deadline = time.monotonic() + harness.RUN_DEADLINE
        while harness.PAUSE_START.encode() not in prompt:
            self.assertLess(time.monotonic(), deadline, "the first run never paused: %r" % bytes(prompt))
            if select.select([first.stdout], [], [], 0.1)[0]:
                chunk = os.read(first.stdout.fileno(), 1000)
                self.assertNotEqual(chunk, b"", "the first run ended without pausing: %r" % bytes(prompt))
                prompt += chunk
        reader.start()
        try:
            # Were the lock still held, this run would wait until it is killed.
            second = harness.run(["Disk.image"], self.folder)
        finally:
            first.stdin.write(b"k")
            first.stdin.close()
            first.wait(timeout=harness.RUN_DEADLINE)
            reader.join(harness.RUN_DEADLINE)
        self.assert_failed_with(second, IO_ERROR)
        self.assert_failed_with(harness.Run(first.returncode, decode(bytes(prompt) + b"".join(shown))), IO_ERROR)
        self.assertEqual(self.entries(), ["Disk.image"])

    def test_prompt_follows_the_messages_in_a_file(self):
        log = self.folder / "output.txt"
        with open(log, "wb") as out:
            process = start(["missing.image"], self.folder, stdout=out)
            process.stdin.write(b"k")
            process.stdin.close()
            status = process.wait(timeout=harness.RUN_DEADLINE)
        self.assert_failed_with(harness.Run(status, decode(log.read_bytes())), CANT_OPEN)


def add_arguments(parser):
    parser.add_argument("--version", required=True, help="the version the title must show")
    parser.add_argument("--without-comspec", help="Windows: runs a command line with COMSPEC unset")
    parser.add_argument("--planted-cmd", help="Windows: a cmd.exe that leaves a file behind when it runs")


if __name__ == "__main__":
    harness.main(globals(), __doc__, add_arguments)
