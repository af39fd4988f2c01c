"""What the end-to-end tests share: their command line, the environment the
tool runs in, and the mechanics of waiting for, holding and stopping runs."""
import argparse
import collections
import contextlib
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path


# The lines the tool prints, as it prints them: the tests take them from here.
BAD_ARGUMENT = "ERROR: Couldn't read command line argument!"
CANT_OPEN_INPUT = "ERROR: Can't open input file for reading!"
IO_ERROR = "ERROR: General I/O error during reading/writing!"
NOT_AN_IMAGE = "ERROR: This is not a Disk Copy image!"
BACKUP_FAILED = "FAILED! Exiting..."
OUT_OF_MEMORY = "ERROR: Out of memory!"
CANT_OPEN_OUTPUT = "ERROR: Can't open output file for writing!"
BACKUP_PROGRESS = "Creating backup of disk image... "
BACKUP_DONE = "OK."
STRIPPED_WITH_TAGS = "Disk Copy header and tag data were successfully stripped."
STRIPPED = "Disk Copy header was successfully stripped."
PAUSE_PROMPT = "Press any key to continue . . . "
# The Windows build's pause is cmd's PAUSE, whose prompt (Windows' or Wine's)
# begins the same and spaces its dots its own way.
PAUSE_START = PAUSE_PROMPT.split(" to ")[0]
# A whole run's lines after the title, the body of its Run.
STRIPPED_RUN = BACKUP_PROGRESS + BACKUP_DONE + "\n" + STRIPPED_WITH_TAGS + "\n"
BACKUP_FAILED_RUN = BACKUP_PROGRESS + BACKUP_FAILED + "\n\n"
CANT_OPEN_OUTPUT_RUN = CANT_OPEN_OUTPUT + "\n\n"
FAILURE_MESSAGES = (BAD_ARGUMENT, CANT_OPEN_INPUT, IO_ERROR, NOT_AN_IMAGE, BACKUP_FAILED, OUT_OF_MEMORY,
                    CANT_OPEN_OUTPUT)

# The names the tool writes beside the image: its backup, and the backup's
# temporary file while it is written (the first free number).
NAME = "Disk.image"
BAK = NAME + ".bak"
TEMPORARY_MARK = ".tmp-"
TEMPORARY = BAK + TEMPORARY_MARK + "0"
NOBODY = 65534
# A pipe this small fills before the tool's first lines are written.
PIPE_SIZE = 4096
# Generous for two loaded cores, and still a matter of seconds: a hold that is
# not reached, or a run that does not end, fails the test with its reason.
HOLD_DEADLINE = 30
RUN_DEADLINE = 60
SOURCE = Path(__file__).resolve().parent.parent


def _run_byte_offset():
    """The byte every build's runs lock, as the product's platform header
    states it: the tests hold it, or the bytes below it, as another run or an
    emulator would."""
    for header in sorted((SOURCE / "src" / "platform").rglob("*.h")):
        found = re.search(r"\bRUN_BYTE_OFFSET\s*=\s*(0[xX][0-9A-Fa-f]+|[0-9]+)", header.read_text())
        if found:
            return int(found.group(1), 0)
    raise RuntimeError("no RUN_BYTE_OFFSET in the headers of src/platform")


RUN_BYTE = _run_byte_offset()
# The options of the running test file, which main() parses.
OPTIONS = None


def parse_options(description, add_arguments=None, needs_exe=True):
    """Parses --exe and --runner (the command that starts the executable,
    ;-separated, empty for a native one) and whatever `add_arguments` adds;
    returns the options and the arguments left for unittest."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--exe", required=needs_exe, help="the hullpeel executable")
    parser.add_argument("--runner", default="", help="command that starts the executable (;-separated)")
    parser.add_argument("--list-entries", action="store_true",
                        help="list the classes (or cases) this build runs, one CTest entry each, and exit")
    if add_arguments is not None:
        add_arguments(parser)
    options, rest = parser.parse_known_args()
    if options.exe is not None:
        options.exe = str(Path(options.exe).resolve())
    options.runner = [part for part in options.runner.split(";") if part]
    return options, [sys.argv[0], *rest]


def applies(condition, reason):
    """Marks a test, or a class of them, that only some builds run: where
    `condition(options)` is false it is left out of the run, as another
    build's test, rather than counted as skipped. Skips are kept for what the
    machine lacks."""
    def mark(item):
        item.hullpeel_applies = (condition, reason)
        return item
    return mark


class _BuildLoader(unittest.TestLoader):
    def __init__(self, options):
        super().__init__()
        self.options = options

    def getTestCaseNames(self, case_class):
        def applies_here(name):
            for item in (case_class, getattr(case_class, name)):
                condition, reason = getattr(item, "hullpeel_applies", (None, None))
                if condition is not None and not condition(self.options):
                    print("not for this build: %s.%s (%s)" % (case_class.__name__, name, reason), file=sys.stderr)
                    return False
            return True
        return [name for name in super().getTestCaseNames(case_class) if applies_here(name)]


def one_entry_per_case(test_class):
    """Marks a class whose cases are slow enough to be CTest entries of their
    own, so that they run in parallel."""
    test_class.hullpeel_per_case = True
    return test_class


def _entries(loader, module):
    for name, item in vars(module).items():
        if isinstance(item, type) and issubclass(item, unittest.TestCase) and item.__module__ == module.__name__:
            cases = loader.getTestCaseNames(item)
            if getattr(item, "hullpeel_per_case", False):
                yield from (name + "." + case for case in cases)
            elif cases:
                yield name


def require(condition, what):
    """Skips the test where the machine lacks `what`, except under CI
    (CI=true), where that fails it: CI runs everything."""
    if condition:
        return
    if os.environ.get("CI") == "true":
        raise AssertionError("missing under CI: " + what)
    raise unittest.SkipTest("missing here: " + what)


def require_root(why):
    """Skips the test where it does not run as root, saying `why` it needs
    root: other users (setpriv), mounts and loop devices, another owner's
    files (chown), the machine's settings. Under CI, that fails it."""
    require(os.geteuid() == 0, "root, " + why)


def main(test_module_globals, description, add_arguments=None, needs_exe=True):
    """Parses the options into the test module's OPTIONS and runs its tests,
    or lists its CTest entries."""
    global OPTIONS
    options, unittest_arguments = parse_options(description, add_arguments, needs_exe)
    OPTIONS = test_module_globals["OPTIONS"] = options
    loader = _BuildLoader(options)
    if options.list_entries:
        print("\n".join(_entries(loader, sys.modules[test_module_globals["__name__"]])))
        return
    result = unittest.main(argv=unittest_arguments, testLoader=loader, verbosity=2, exit=False).result
    # An entry none of whose tests this build runs passes, as one that ran them.
    sys.exit(0 if result.wasSuccessful() else 1)


def tool_environment():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    # Wine turns the arguments' bytes into UTF-16 by the locale's charset.
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    return env


def under_wine(options=None):
    """Whether the executable runs under Wine (the runner names it): the
    test file's own options, or `options` where a build is being chosen."""
    return any("wine" in part for part in (options or OPTIONS).runner)


def command(*arguments, exe=None, runner=None):
    """The command line that runs the executable (or `exe`) through the
    runner (or `runner`) with `arguments`."""
    return list(OPTIONS.runner if runner is None else runner) + [exe or OPTIONS.exe, *arguments]


class Run(tuple):
    """A finished run: it unpacks and compares as (status, body), the body
    what it printed after the title up to the pause (body_of); `output` is
    all it printed."""

    def __new__(cls, status, output):
        run = super().__new__(cls, (status, body_of(output)))
        run.status, run.body, run.output = status, run[1], output
        return run

    @property
    def whole(self):
        """Its status and all it printed, the title included."""
        return self.status, self.output


def run(arguments, cwd, key=None, exe=None, runner=None, prefix=(), env=None, timeout=RUN_DEADLINE, preexec=None,
        stdout=None):
    """Runs the executable (or `exe`, through the runner or `runner`) in `cwd`
    with `arguments`, after `prefix` (strace, another user's setpriv), and
    returns its Run. Its input is empty, or with `key` a pipe that holds
    those bytes and stays open until it ends; its output goes to `stdout`
    if given (the Run's is empty then). A run that hangs (on a FIFO, say, or
    waiting for a key) fails the test after `timeout` seconds."""
    argv = list(prefix) + command(*arguments, exe=exe, runner=runner)
    # Its output into a file, not a pipe, and not its standard error: a
    # wineserver that this run starts keeps them open for as long as the
    # server lives, which beside other tests of the same prefix, or a holder
    # of a file, can be minutes.
    with tempfile.TemporaryFile() as output:
        process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL if key is None else subprocess.PIPE,
                                   stdout=stdout or output, stderr=subprocess.DEVNULL, env=env or tool_environment(),
                                   preexec_fn=preexec)
        try:
            if key is not None:
                try:
                    process.stdin.write(key)
                    process.stdin.flush()
                except BrokenPipeError:
                    pass
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise AssertionError("the run did not end within %d s (waiting for a key?): %r" % (timeout, argv))
        finally:
            if process.stdin is not None:
                try:
                    process.stdin.close()
                except BrokenPipeError:
                    pass
        output.seek(0)
        return Run(status, output.read().decode("utf-8", "replace").replace("\r\n", "\n"))


def body_of(output):
    """What a run printed (bytes or text) after the title's three lines, up to
    the pause."""
    if isinstance(output, bytes):
        output = output.decode("utf-8", "replace").replace("\r\n", "\n")
    body = output.split("\n", 3)[3] if output.count("\n") >= 3 else output
    return body.split(PAUSE_START)[0]


def entries(folder):
    """The names in `folder`, sorted."""
    return sorted(p.name for p in Path(folder).iterdir())


def remove_tree(path):
    """Removes `path` and all in it, folders a test took the rights of
    included."""
    for folder, names, _ in os.walk(path):
        for name in names:
            child = os.path.join(folder, name)
            if not os.path.islink(child):
                os.chmod(child, 0o755)
    shutil.rmtree(path, ignore_errors=True)


class Scope(contextlib.ExitStack):
    """Cleans up what one case of a test started as soon as the case ends,
    passed or not: a test's stand-in wherever a helper takes `test`."""

    def addCleanup(self, function, *args, **kwargs):
        self.callback(function, *args, **kwargs)


class Scene:
    """A folder of a test's own, removed when the test (or scope) ends
    however it ends; with `image`, an (original, data) pair from dc42.make,
    the original stands at NAME in it."""

    def __init__(self, test, name, image=None):
        self.folder = Path(tempfile.mkdtemp(prefix="hullpeel-%s-" % name))
        test.addCleanup(remove_tree, self.folder)
        self.image = self.folder / NAME
        if image is not None:
            self.original, self.data = image
            self.image.write_bytes(self.original)

    def entries(self):
        return entries(self.folder)


def assert_stripped(test, result, folder, original, data, name=NAME, image=None, success=STRIPPED_WITH_TAGS,
                    where="", alone=False):
    """That `result` (a Run, whose title is checked too, or a status and
    body) is a strip's, `success` its last line; that the image `name` in
    `folder` (or the file `image` that name leads to) now holds `data`; and
    that a plain file, not a link, at its backup's name beside it holds
    `original`. With `alone`, nothing else is in the folder."""
    backup = Path(folder) / (name + ".bak")
    test.assertEqual(tuple(result), (0, BACKUP_PROGRESS + BACKUP_DONE + "\n" + success + "\n"), where)
    if isinstance(result, Run):
        title, rule, empty = (result.output.split("\n", 3) + ["", "", ""])[:3]
        test.assertTrue(title.startswith("hullpeel v" + (getattr(OPTIONS, "version", None) or "")), where or title)
        test.assertEqual((rule, empty), ("=" * len(title), ""), where)
    test.assertEqual(Path(image or Path(folder) / name).read_bytes(), data, where)
    test.assertFalse(backup.is_symlink(), where)
    test.assertEqual(backup.read_bytes(), original, where)
    if alone:
        test.assertEqual(entries(folder), sorted([name, backup.name]), where)


def wait_until(condition, what, seconds=HOLD_DEADLINE):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %d s waiting for %s" % (seconds, what))
        time.sleep(0.01)


# A process that ends while its /proc entry is read is taken for gone, as one
# that has no entry.
def process_state(pid):
    """The kernel's state letter of `pid`, None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def thread_states(pid):
    """The kernel's (state, wait channel) of each thread of `pid`."""
    states = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as wchan:
                states.append((state, wchan.read()))
    except (FileNotFoundError, ProcessLookupError):
        pass
    return states


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as listed:
            return [int(child) for child in listed.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def tracee(tracer, exe):
    """The child of strace `tracer` that runs `exe`, or None: strace's first
    children may be its own short-lived probes of the kernel."""
    for pid in children(tracer):
        try:
            if os.readlink("/proc/%d/exe" % pid) == exe:
                return pid
        except OSError:
            pass
    return None


def descendant_running(pid, exe):
    """The first process below `pid`, however deep, that runs `exe`, or None."""
    waiting = children(pid)
    while waiting:
        child = waiting.pop(0)
        try:
            if os.readlink("/proc/%d/exe" % child) == exe:
                return child
        except OSError:
            pass
        waiting += children(child)
    return None


# Starts argv[1:] in a process group of its own, as a shell starts a job, and
# waits for it. Its session's leader is this process, in another group: the
# job's group is not orphaned, so the terminal's stop signals stop it as they
# stop a job (the kernel discards them for an orphaned group).
AS_A_JOB = [sys.executable, "-c",
            "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:], process_group=0).returncode)"]


def start_as_job(test, argv, cwd):
    """`argv` run as a job of a session of its own (see AS_A_JOB), its output collected."""
    return Started(test, AS_A_JOB + list(argv), cwd, own_session=True)


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def as_user(command, uid=NOBODY, gid=NOBODY, groups=(), wine_home=None):
    """`command` run as that user (root only: the test skips otherwise);
    under Wine with the user's own prefix, made in `wine_home`, since Wine
    refuses a prefix that belongs to another user."""
    require_root("to run as another user")
    membership = ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
    settings = []
    if wine_home is not None:
        settings = ["env", "HOME=%s" % wine_home, "WINEPREFIX=%s" % (Path(wine_home) / "prefix"), "WINEARCH=win32"]
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid] + membership + settings + list(command)


def reachable_copy(exe, folder):
    """A copy of `exe` in `folder`, which another user reaches, that every
    user may run: the build itself may live where another user cannot reach."""
    copy = Path(folder) / Path(exe).name
    shutil.copy2(exe, copy)
    os.chmod(copy, 0o755)
    return str(copy)


def wine_environment(prefix=None):
    env = tool_environment()
    if prefix is not None:
        env["WINEPREFIX"] = str(prefix)
        env["WINEARCH"] = "win32"
    return env


def make_wine_prefix(test, prefix):
    """Sets up a Wine prefix of its own at `prefix`; its wineserver is
    stopped and the prefix removed when the test ends."""
    env = wine_environment(prefix)
    test.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
    test.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, timeout=RUN_DEADLINE)
    subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, capture_output=True, check=True,
                   timeout=300)
    return env


class Started:
    """A program in the background whose output is collected as it comes; or,
    `talks`, one the test talks to (a helper that holds a file): send()
    writes a line to its input, line() reads the next one it prints.
    Whatever happens to the test, its cleanup stops it: a talking one by the
    end of its input first, so that it lets go by itself; then a kill (and,
    in a session of its own, of everything it started: strace's tracee too),
    and the reader ends."""

    def __init__(self, test, argv, cwd, stdout_fd=None, env=None, own_session=False, talks=False, umask=-1):
        own_pipe = stdout_fd is None and not talks
        if own_pipe:
            reader, stdout_fd = os.pipe()
        self.reader = None
        self.chunks = []
        self.pending = b""
        self.own_session = own_session
        self.process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE if talks else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE if talks else stdout_fd, stderr=subprocess.DEVNULL,
                                        env=env or tool_environment(), start_new_session=own_session,
                                        umask=umask)
        test.addCleanup(self.stop)
        if own_pipe:
            os.close(stdout_fd)
            self.collect(reader)

    def line(self, seconds=RUN_DEADLINE):
        """The next line a talking program prints, or None once it has ended
        or `seconds` have passed."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = max(deadline - time.monotonic(), 0)
            if not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode().strip()

    def wait_for(self, word, seconds=RUN_DEADLINE):
        line = self.line(seconds)
        if line != word:
            raise AssertionError("the program printed %r instead of %r" % (line, word))

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def collect(self, reader):
        self.reader = threading.Thread(target=self.read_all, args=(reader,), daemon=True)
        self.reader.start()

    def read_all(self, reader):
        with os.fdopen(reader, "rb") as stream:
            self.chunks.append(stream.read())

    def stop(self):
        if self.process.stdin is not None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            try:
                if self.own_session:
                    os.killpg(self.process.pid, signal.SIGKILL)
                else:
                    self.process.kill()
            except ProcessLookupError:
                pass
            self.process.wait(RUN_DEADLINE)
        if self.reader is not None:
            self.reader.join(RUN_DEADLINE)
        if self.process.stdout is not None:
            self.process.stdout.close()

    def finish(self):
        try:
            status = self.process.wait(timeout=RUN_DEADLINE)
        except subprocess.TimeoutExpired:
            raise AssertionError("the run did not end within %d s: %r" % (RUN_DEADLINE, self.process.args))
        if self.reader is not None:
            self.reader.join(RUN_DEADLINE)
            if self.reader.is_alive():
                raise AssertionError("the run's output did not end within %d s" % RUN_DEADLINE)
        return status, b"".join(self.chunks).decode("utf-8", "replace").replace("\r\n", "\n")


def start_holder(test, argv, cwd, env=None):
    """A helper holding a file (tests/hold_file.py natively, the
    hullpeel_holder executable under Wine), talked to by line: it prints a
    line such as "held" once it holds it."""
    return Started(test, argv, cwd, env=env, talks=True)


def start_held_at_progress(test, argv, cwd, prefix_length, env=None, own_session=False):
    """Starts a run whose progress line cannot be written until release() is
    called: it has opened, locked and checked the image and not begun the
    backup. The pipe it writes to is filled but for fewer bytes than the
    title and that line, which its standard output hands over in one write."""
    reader, writer = os.pipe()
    handed_over = []

    def close_unless_handed_over():
        if not handed_over:
            os.close(reader)

    test.addCleanup(close_unless_handed_over)
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    filler = b"f" * (PIPE_SIZE - prefix_length + 1)
    os.write(writer, filler)
    run = Started(test, argv, cwd, stdout_fd=writer, env=env, own_session=own_session)
    os.close(writer)

    # Wine's threads also wait on pipes, for its server's replies: only a
    # write to a full pipe is the hold.
    def blocked():
        if run.process.poll() is not None:
            raise AssertionError("the run ended before it was held at its progress line")
        return any("pipe_write" in channel for _, channel in thread_states(run.process.pid))

    wait_until(blocked, "the held run to reach its progress line")

    def release():
        taken = b""
        while len(taken) < len(filler):
            taken += os.read(reader, len(filler) - len(taken))
        handed_over.append(True)
        run.collect(reader)

    return run, release


# Who may read a file, asked of the kernel as each user.
def may_read(path, uid=NOBODY, gid=NOBODY, groups=()):
    """Whether the kernel lets that user read a byte of `path`."""
    return subprocess.run(as_user(["head", "-c", "1", str(path)], uid, gid, groups), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30).returncode == 0


def readers(path, users):
    """The names in `users` (name: (uid, gid, groups)) that may read `path`."""
    return {name for name, user in users.items() if may_read(path, *user)}


OPEN_MODES = (("read", os.O_RDONLY), ("write", os.O_WRONLY), ("both", os.O_RDWR))


def opens_allowed(paths, users):
    """The opens the kernel lets each of `users` (name: (uid, gid, groups))
    make of each of `paths`: {name: frozenset of (path index, "read",
    "write" or "both")}. Each user's opens are tried in a child process that
    takes on that user alone, without running a program: fast enough to ask
    many users at every moment a run is held."""
    require_root("to open files as other users")
    allowed = {}
    for name, (uid, gid, groups) in users.items():
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(reader)
                os.setgroups(list(groups))
                os.setresgid(gid, gid, gid)
                os.setresuid(uid, uid, uid)
                answer = bytearray()
                for path in paths:
                    for _, flags in OPEN_MODES:
                        try:
                            os.close(os.open(str(path), flags | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW))
                            answer.append(1)
                        except OSError:
                            answer.append(0)
                os.write(writer, bytes(answer))
                status = 0
            finally:
                os._exit(status)
        os.close(writer)
        with os.fdopen(reader, "rb") as answers:
            answer = answers.read()
        _, status = os.waitpid(pid, 0)
        if status != 0 or len(answer) != len(paths) * len(OPEN_MODES):
            raise AssertionError("the opens of %s could not be tried" % name)
        allowed[name] = frozenset((index, mode) for index in range(len(paths))
                                  for position, (mode, _) in enumerate(OPEN_MODES)
                                  if answer[index * len(OPEN_MODES) + position])
    return allowed


# Runs held by strace at a chosen system call, and what waits for them.

def traced_calls(exe, image, injections=()):
    """The system calls of a whole native run of `exe` on a folder holding
    `image` (its bytes) at NAME, as strace -y shows them: (name, occurrence
    of that name, text), in order. strace traces every call, and injects
    `injections` (its inject= values) as it goes."""
    with Scope() as scope:
        folder = Scene(scope, "trace").folder
        (folder / NAME).write_bytes(image)
        handle, trace = tempfile.mkstemp(prefix="hullpeel-trace-")
        os.close(handle)
        scope.addCleanup(os.unlink, trace)
        arguments = [part for injection in injections for part in ("-e", injection)]
        subprocess.run(["strace", "-qq", "-y", "-o", trace, *arguments, exe, NAME], cwd=folder,
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=RUN_DEADLINE)
        calls, counts = [], {}
        with open(trace) as lines:
            for line in lines.read().splitlines():
                name = line.split("(", 1)[0]
                if not name.isidentifier():
                    continue
                counts[name] = counts.get(name, 0) + 1
                calls.append((name, counts[name], line))
        return calls


def index_of(calls, pattern):
    """Where the first of `calls` (traced_calls) whose text matches `pattern` is."""
    return next(i for i, call in enumerate(calls) if re.search(pattern, call[2]))


def sleeping_in(pid, task):
    """The kernel functions the thread `task` of `pid` sleeps in: every frame
    of its kernel stack where that can be read (root), else its wait channel.
    The wait channel is the innermost frame alone, and which that is depends
    on what the kernel inlined: Wine's sleep between tries of a lock shows as
    do_select on one kernel and as poll_schedule_timeout under it on another."""
    base = "/proc/%d/task/%s/" % (pid, task)
    try:
        with open(base + "stack") as stack:
            frames = [line.split()[1].split("+")[0] for line in stack if len(line.split()) > 1]
        if frames:
            return frames
    except PermissionError:
        pass
    with open(base + "wchan") as wchan:
        return [wchan.read()]


def waits_in_kernel_for(pid, words):
    """Whether a thread of `pid` sleeps in a kernel function whose name holds
    one of `words`. Name them whole enough to match no other frame: a
    thread in clock_nanosleep holds "lock", one closing a file "lease"."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except (FileNotFoundError, ProcessLookupError):
        return False
    for task in tasks:
        try:
            if any(word in frame for frame in sleeping_in(pid, task) for word in words):
                return True
        except (FileNotFoundError, ProcessLookupError):
            pass
    return False


# A thread waiting for a lock: flock waits in locks_lock_inode_wait (older
# kernels: flock_lock_inode_wait), an fcntl lock in fcntl_setlk; a run's lease
# keeps an open of the image waiting in __break_lease.
LOCK_WAITS = ("lock_inode_wait", "fcntl_setlk", "__break_lease")


def waits_for_lock(pid):
    return waits_in_kernel_for(pid, LOCK_WAITS)


def injected(*injections, traced=()):
    """The prefix that runs a program under strace, which traces the calls
    `traced` and injects `injections` (strace_options), its trace thrown away."""
    return ["strace", "-qq", "-o", "/dev/null", *strace_options(injections, traced)]


def strace_options(injections=(), traced=()):
    """strace's options that trace the calls `traced` and those that
    `injections` (its inject= values, "inject=name:...") name, and inject
    those: strace injects only into the calls it traces."""
    names = set(traced) | {injection.split("=", 1)[1].split(":", 1)[0] for injection in injections}
    options = ["-e", "trace=" + ",".join(sorted(names))]
    for injection in injections:
        options += ["-e", injection]
    return options


def has_open(pid, path):
    """Whether the process `pid` has a descriptor on the file at `path`."""
    target = str(Path(path).resolve())
    try:
        descriptors = os.listdir("/proc/%d/fd" % pid)
    except (FileNotFoundError, ProcessLookupError):
        return False
    for descriptor in descriptors:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, descriptor)) == target:
                return True
        except OSError:
            pass
    return False


class HeldAtCall:
    """A native run of `argv` (ending in the executable `exe` and its
    argument) that strace stops with SIGSTOP just after the `occurrence`-th
    call `name` returns (which then fails with `error`, an errno name, if
    one is given; `occurrence` may be strace's when= expression, "5..12+7",
    for a hold after each of those); or, `name` a list of calls, just after the first of each,
    in the order the run makes them. With `paths` (strace's -P) only
    the calls that name one of them count. strace injects `injections` too;
    `prefix` comes before it (nohup, another user's setpriv), and the run
    has the umask `umask` if given. Each hold is confirmed before the test
    acts: the first before the constructor returns (and `ready()` true then,
    if given), unless `wait` is false; the next by wait_held(). release()
    lets the run go on from the hold; the test's cleanup kills it on every
    path."""

    def __init__(self, test, exe, argv, cwd, name, occurrence=1, injections=(), prefix=(), ready=None, paths=(),
                 umask=-1, wait=True, error=None):
        names = [name] if isinstance(name, str) else list(name)
        self.where = "%s #%s" % ("/".join(names), occurrence)
        descriptor, trace = tempfile.mkstemp(prefix="hullpeel-held-", suffix=".trace")
        os.close(descriptor)
        self.trace = Path(trace)
        test.addCleanup(self.trace.unlink, missing_ok=True)
        # Written by strace, which may run as another user.
        os.chmod(trace, 0o666)
        failure = ":error=" + error if error else ""
        stops = ["inject=%s%s:signal=SIGSTOP:when=%s" % (call, failure, occurrence) for call in names]
        selected = [part for path in paths for part in ("-P", str(path))]
        self.run = Started(test, [*prefix, "strace", "-qq", "-o", trace, *selected,
                                  *strace_options([*stops, *injections]), *argv], cwd, own_session=True, umask=umask)
        self.exe = exe
        self.ready = ready
        self.tracee = None
        self.holds = 0
        if wait and not self.wait_held():
            status, output = self.run.finish()
            raise AssertionError("the run ended (status %s) before it was held after %s: %r"
                                 % (status, self.where, output))

    def stops(self):
        return self.trace.read_text().count("--- stopped by SIGSTOP ---")

    def held(self):
        if self.run.process.poll() is not None:
            return True
        if self.tracee is None:
            self.tracee = tracee(self.run.process.pid, self.exe)
            if self.tracee is None:
                return False
        # strace reports the stop once the tracee has stopped; the tracee's
        # state confirms it is stopped now, not passing through a traced call.
        states = thread_states(self.tracee)
        return (self.stops() > self.holds and bool(states) and states[0] == ("t", "ptrace_stop")
                and (self.ready is None or self.ready()))

    def wait_held(self):
        """Waits for the next hold; False if the run ended first."""
        try:
            wait_until(self.held, "the run to be held after %s, hold %d" % (self.where, self.holds + 1))
        except AssertionError as error:
            raise AssertionError("%s; tracee %s in %s; strace wrote %r" % (
                error, self.tracee, thread_states(self.tracee) if self.tracee else None,
                self.trace.read_text()[-300:])) from None
        if self.stops() <= self.holds:
            return False
        self.holds += 1
        return True

    def release(self):
        """Sends SIGCONT until strace shows the tracee got it: one that comes
        while strace is still taking in the stop can be lost."""
        def continued():
            if self.run.process.poll() is not None:
                return True
            if "--- SIGCONT" in self.trace.read_text().split("--- stopped by SIGSTOP ---")[self.holds]:
                return True
            os.kill(self.tracee, signal.SIGCONT)
            time.sleep(0.05)
            return False

        wait_until(continued, "the run held after %s to go on" % self.where)

    def finish(self):
        return self.run.finish()


def held_after_each(test, exe, argv, cwd, first, every, injections=(), **options):
    """A HeldAtCall (its `options` too) held just after the first call of each
    of `first` and after every call of each of `every`, in the order the run
    makes them; one of `injections` for a call of `every` is made together
    with its hold."""
    def call_of(injection):
        return injection.split("=", 1)[1].split(":", 1)[0]

    stops = ["inject=%s:signal=SIGSTOP:when=1+" % call for call in every
             if not any(call_of(injection) == call for injection in injections)]
    merged = [injection + ":signal=SIGSTOP" if call_of(injection) in every else injection
              for injection in injections]
    held = HeldAtCall(test, exe, argv, cwd, list(first), injections=stops + merged, **options)
    held.where = "each of %s" % "/".join(list(first) + list(every))
    return held


def small_block_ext4(test, folder):
    """A new ext4 file system of 1 KiB blocks and 128-byte inodes, which hold
    no attributes of their own, mounted through a loop device at `folder`
    (made here) and unmounted on every path: a file's extended attributes
    and access list share one block of 1 KiB (root only)."""
    for tool in ("mkfs.ext4", "mount", "umount"):
        require(shutil.which(tool) is not None, tool)
    volume = folder.parent / (folder.name + ".ext4")
    with open(volume, "wb") as out:
        out.truncate(32 * 1024 * 1024)
    test.addCleanup(volume.unlink, missing_ok=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", "-I", "128", str(volume)], check=True,
                   capture_output=True)
    folder.mkdir()
    mounted = subprocess.run(["mount", "-o", "loop", str(volume), str(folder)], capture_output=True, text=True)
    require(mounted.returncode == 0, "a loop device (%s)" % mounted.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
    os.chmod(folder, 0o755)
    return folder


LEASE_BREAK_TIME = Path("/proc/sys/fs/lease-break-time")


def lower_lease_break_time(test, seconds):
    """Sets the kernel's lease-break time, a setting of the whole machine, to
    `seconds` (root only); returns restore(), which puts the setting back and
    which the test's cleanup calls too, so that it is back on every path. A
    break takes its time from the setting as the breaking open begins, so a
    test restores it as soon as that open waits."""
    require_root("to change " + str(LEASE_BREAK_TIME))
    require(LEASE_BREAK_TIME.exists(), str(LEASE_BREAK_TIME))
    before = LEASE_BREAK_TIME.read_text().strip()
    restored = []

    def restore():
        if not restored:
            LEASE_BREAK_TIME.write_text(before + "\n")
            restored.append(True)

    test.addCleanup(restore)
    LEASE_BREAK_TIME.write_text("%d\n" % seconds)
    return restore


# Wine runs held by strace. Tracing follows every process the run starts, so
# the prefix's server and its services must already be running: a prefix of
# the class's own whose server stays up until the class ends, and whose
# processes then hold no test's pipe either.
def persistent_wine_prefix(add_cleanup, prefix):
    """Sets up a Wine prefix at `prefix` with its server and services running
    until the cleanups that `add_cleanup` registers stop them; returns the
    environment for it."""
    env = wine_environment(prefix)
    add_cleanup(shutil.rmtree, prefix, ignore_errors=True)
    add_cleanup(subprocess.run, ["wineserver", "-k"], env=env, timeout=RUN_DEADLINE)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    subprocess.run(["wineboot", "-i"], check=True, timeout=300, **quiet)
    # The server that set the prefix up ends a moment later; one that stays
    # takes its place.
    subprocess.run(["wineserver", "-w"], timeout=RUN_DEADLINE, **quiet)
    subprocess.run(["wineserver", "-p"], check=True, timeout=RUN_DEADLINE, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], check=True, timeout=RUN_DEADLINE, **quiet)
    return env


def wine_path_of(env, path):
    """How a Wine process names `path` in its own system calls: through its
    prefix's drive Z:."""
    return env["WINEPREFIX"] + "/dosdevices/z:" + str(Path(path).resolve())


# What strace traces of every Wine run that a test holds, and of the whole
# run its moment is chosen from: the same calls on the same files in both, so
# that strace's counts (of each call of each thread, of the calls it traces
# only) mean the same call in both.
WINE_TRACED_CALLS = ("statx", "fsync", "fdatasync", "close", "lseek", "_llseek", "write")
WINE_TRACED_FILES = (NAME, BAK, TEMPORARY)


def start_traced(test, env, folder, injections=()):
    """Starts a Wine run on NAME in `folder` under strace, which traces
    WINE_TRACED_CALLS on WINE_TRACED_FILES (each by its Wine name and its own;
    a descriptor counts by the file it names now, shown with -y) and injects
    `injections` (strace's inject= values, a WineMoment's injection())."""
    handle, trace = tempfile.mkstemp(prefix="hullpeel-trace-")
    os.close(handle)
    test.addCleanup(os.unlink, trace)
    argv = ["strace", "-f", "-y", "-qq", "-o", trace]
    for name in WINE_TRACED_FILES:
        argv += ["-P", wine_path_of(env, Path(folder) / name), "-P", str(Path(folder).resolve() / name)]
    argv += ["-e", "trace=" + ",".join(WINE_TRACED_CALLS)]
    for injection in injections:
        argv += ["-e", "inject=" + injection]
    run = Started(test, argv + command(NAME), folder, env=env, own_session=True)
    run.trace = trace
    return run


WineCall = collections.namedtuple("WineCall", "pid name count text")


def wine_calls(trace):
    """The calls in strace -f's `trace`, each as the thread entered it:
    (pid, name, which call of that name of that thread it is, its text), in
    order; and the pids stopped by an injected SIGSTOP, each with the calls
    traced until then."""
    calls, stops, counts = [], [], collections.Counter()
    with open(trace) as lines:
        for line in lines:
            pid, _, text = line.partition(" ")
            text = text.lstrip()
            if text.startswith("--- stopped by SIGSTOP ---"):
                stops.append((int(pid), len(calls)))
                continue
            name = text.split("(", 1)[0]
            if not name.isidentifier():
                continue
            counts[pid, name] += 1
            calls.append(WineCall(int(pid), name, counts[pid, name], text))
    return calls, stops


def call_on(names, file):
    """A pattern for the text of a call `names` (one, or a tuple) that names
    `file` of the scene, by its path or by a descriptor on it."""
    names = (names,) if isinstance(names, str) else names
    return r"^(%s)\(.*/%s[\">]" % ("|".join(names), re.escape(file))


class WineMoment(collections.namedtuple("WineMoment", "what name count at after position")):
    """A call of a Wine run: the call `name` that is the `count`-th of its
    thread (what strace's when= counts), found as the `position`-th call
    matching `at` after the first matching `after` (None: from the start)."""

    def injection(self, action, calls=1):
        """strace's inject= value that does `action` at this call and the
        `calls` - 1 of its name after it."""
        last = self.count + calls - 1
        return "%s:%s:when=%s" % (self.name, action, self.count if calls == 1 else "%d..%d" % (self.count, last))

    def later(self, calls, what):
        """The moment `calls` calls of the same name later, itself matching
        `at`: the same look made again."""
        return self._replace(what=what, count=self.count + calls, position=self.position + calls)

    def where(self, calls, index):
        """Why calls[index] (wine_calls) is not this moment, or None if it is."""
        call = calls[index]
        if call.name != self.name or not re.search(self.at, call.text):
            return "held at %s #%d, %s" % (call.name, call.count, call.text[:160])
        start = 0
        if self.after:
            start = next((i for i, c in enumerate(calls) if re.search(self.after, c.text)), len(calls))
        position = sum(1 for c in calls[start:index + 1] if re.search(self.at, c.text))
        if index < start or position != self.position:
            return "held at %s #%d, the %s call like it after %s" % (call.name, call.count,
                                                                     "first" if index < start else position,
                                                                     self.after)
        return None


def wine_moment(calls, what, at, after=None, before=None, position=1):
    """The moment (WineMoment) `what` in a whole run's `calls` (wine_calls):
    the `position`-th call matching the pattern `at` after the first matching
    `after`, or with `before` the last one before the first call matching
    that (a pattern too)."""
    start = 0
    if after:
        start = next(i for i, call in enumerate(calls) if re.search(after, call.text)) + 1
    end = len(calls)
    if before:
        end = next(i for i in range(start, len(calls)) if re.search(before, calls[i].text))
    found = [call for call in calls[start:end] if re.search(at, call.text)]
    if not found:
        raise AssertionError("a whole run made no call for %s: %r" % (what, [c.text[:80] for c in calls]))
    call = found[-1] if before else found[position - 1]
    return WineMoment(what, call.name, call.count, at, after, len(found) if before else position)


def whole_wine_run(env, image, earlier=None):
    """The calls (wine_calls) of a whole Wine run traced as start_traced
    traces a held one, on a scene of its own with `image` and, if given,
    `earlier` at the backup's name; `image` is dc42.make's (original, data)."""
    with Scope() as scope:
        scene = Scene(scope, "wine-trace", image)
        if earlier is not None:
            (scene.folder / BAK).write_bytes(earlier)
        run = start_traced(scope, env, scene.folder)
        status, output = run.finish()
        if status != 0:
            raise AssertionError("the whole traced run failed: %s, %r" % (status, output))
        return wine_calls(run.trace)[0]


# A sync, as Wine makes it.
SYNCS = ("fsync", "fdatasync")


class WineMoments:
    """Where the tests of one Wine prefix (`env`) hold their runs: moments
    chosen from a whole run (whole_wine_run) of a scene like the held run's,
    traced once for each image and earlier backup, and the held runs started
    under strace at them."""

    def __init__(self, env):
        self.env = env
        self.whole_runs = {}

    def moment(self, image, what, at, earlier=None, **where):
        """The moment `what` (wine_moment) of a whole run on `image`
        (dc42.make's (original, data)) with `earlier` at the backup's name."""
        if (image, earlier) not in self.whole_runs:
            self.whole_runs[image, earlier] = whole_wine_run(self.env, image, earlier)
        return wine_moment(self.whole_runs[image, earlier], what, at, **where)

    def copy_synced(self, image, earlier=None):
        return self.moment(image, "the sync of the copy", call_on(SYNCS, TEMPORARY), earlier)

    def start(self, test, folder, *moments):
        """The run on NAME in `folder` under strace, which injects each
        (moment, action, calls) of `moments` (WineMoment.injection)."""
        return start_traced(test, self.env, folder,
                            [moment.injection(action, *calls) for moment, action, *calls in moments])


def confirm_moment(run, moment, pid):
    """Fails unless the last call of the thread `pid` that strace `run` traces
    is `moment`."""
    calls, _ = wine_calls(run.trace)
    index = max((i for i, call in enumerate(calls) if call.pid == pid), default=None)
    why = "no call" if index is None else moment.where(calls, index)
    if why:
        raise AssertionError("the run was to be held at %s (%s #%d), but was %s"
                             % (moment.what, moment.name, moment.count, why))


def wait_wine_stopped(run, moment, condition=lambda: True, count=1):
    """Waits until an injected SIGSTOP has stopped the process that strace
    `run` traces for the `count`-th time and `condition()` holds; confirms it
    stopped just after `moment` and returns the stopped process's pid. strace
    writes a line for each such stop as it sees it, which tells it from the
    stops of its own at every traced call."""
    found = []

    def held():
        if run.process.poll() is not None:
            raise AssertionError("the run ended before it was held at %s" % moment.what)
        calls, stops = wine_calls(run.trace)
        if len(stops) < count or not condition():
            return False
        found.append(stops[count - 1][0])
        return True

    wait_until(held, "the run held at " + moment.what)
    confirm_moment(run, moment, found[0])
    return found[0]


def wait_wine_stopped_or_ended(run, count, what):
    """Waits until strace `run` has stopped its Wine process for the
    `count`-th time (True) or the run has ended (False)."""
    def decided():
        return run.process.poll() is not None or len(wine_calls(run.trace)[1]) >= count

    wait_until(decided, what)
    return run.process.poll() is None


def continue_stopped(run, pid, count):
    """Lets the Wine process `pid` that strace `run` holds go on from its
    `count`-th injected stop: SIGCONT until strace shows that many, as one
    that comes while strace is still taking in the stop can be lost."""
    def continued():
        if run.process.poll() is not None:
            return True
        with open(run.trace) as trace:
            if sum("--- SIGCONT" in line for line in trace) >= count:
                return True
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.05)
        return False

    wait_until(continued, "the run held at stop %d to go on" % count)


# How long an injected delay holds one thread of a Wine run while the others
# go on (strace counts its delays in microseconds).
WINE_DELAY_SECONDS = 3
WINE_DELAY = "delay_enter=%d" % (WINE_DELAY_SECONDS * 1000000)
# The same once the call is made, which an injected signal then follows
# (strace drops a signal injected together with a delay on entry).
WINE_DELAY_AFTER = "delay_exit=%d" % (WINE_DELAY_SECONDS * 1000000)


def wait_wine_delayed(run, moment):
    """Waits until a thread of the process that strace `run` traces has
    entered `moment`'s call and is held there by an injected WINE_DELAY;
    confirms it is that moment and returns its pid, or None if the run ended
    first. strace writes each call as the thread enters it, and the thread
    stays in its tracing stop until the delay is up, while the process's other
    threads run."""
    found = []

    def held():
        if run.process.poll() is not None:
            return True
        calls, _ = wine_calls(run.trace)
        entered = [call.pid for call in calls if (call.name, call.count) == (moment.name, moment.count)]
        if not entered or process_state(entered[0]) != "t":
            return False
        found.append(entered[0])
        return True

    wait_until(held, "the run held at " + moment.what)
    if found:
        confirm_moment(run, moment, found[0])
    return found[0] if found else None


def wine_handler_waits(pid):
    """Whether a Ctrl+C handler's thread, which Wine starts in the process
    `pid` beside the thread the signal came to, sleeps in a futex: Wine's
    critical sections wait there, as the handler does while the run holds
    interrupts."""
    try:
        threads = [int(task) for task in os.listdir("/proc/%d/task" % pid) if int(task) != pid]
    except (FileNotFoundError, ProcessLookupError):
        return False
    for thread in threads:
        try:
            with open("/proc/%d/task/%d/wchan" % (pid, thread)) as wchan:
                if "futex" in wchan.read():
                    return True
        except (FileNotFoundError, ProcessLookupError):
            pass
    return False


def wait_wine_handler_while_delayed(run, pid, what):
    """Waits, while the thread `pid` of strace `run`'s Wine process is held by
    a delay, until the Ctrl+C handler's thread waits beside it or the run has
    ended (the handler ended it); fails if the held thread went on first."""
    def decided():
        if run.process.poll() is not None or wine_handler_waits(pid):
            return True
        state = process_state(pid)
        # A thread that the handler's end of the process ends is a zombie, then gone.
        if state in (None, "Z", "X"):
            return True
        if state != "t":
            raise AssertionError("the run went on before the Ctrl+C handler came: %s" % what)
        return False

    wait_until(decided, what, seconds=WINE_DELAY_SECONDS * 2)


def interrupt_stopped(pid):
    """Sends a stopped Wine process SIGINT, which Wine hands to the program
    as a Ctrl+C, and lets it go on."""
    os.kill(pid, signal.SIGINT)
    os.kill(pid, signal.SIGCONT)


INTERRUPT_DEADLINE = 20


def wait_ended(test, run, what, seconds=INTERRUPT_DEADLINE):
    """The status and output of `run` once it has ended; fails the test if it
    is still there after `seconds`."""
    try:
        run.process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        test.fail("the run was still there %d s after %s" % (seconds, what))
    return run.finish()

