"""What the end-to-end tests share: their command line and the environment
the tool runs in."""
import argparse
import os
import subprocess
import sys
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
FAILURE_MESSAGES = (BAD_ARGUMENT, CANT_OPEN_INPUT, IO_ERROR, NOT_AN_IMAGE, BACKUP_FAILED, OUT_OF_MEMORY,
                    CANT_OPEN_OUTPUT)


def parse_options(description, add_arguments=None):
    """Parses --exe and --runner (the command that starts the executable,
    ;-separated, empty for a native one) and whatever `add_arguments` adds;
    returns the options and the arguments left for unittest."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--exe", required=True, help="the hullpeel executable")
    parser.add_argument("--runner", default="", help="command that starts the executable (;-separated)")
    if add_arguments is not None:
        add_arguments(parser)
    options, rest = parser.parse_known_args()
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


def require(condition, what):
    """Skips the test where the machine lacks `what`, except under CI
    (CI=true), where that fails it: CI runs everything."""
    if condition:
        return
    if os.environ.get("CI") == "true":
        raise AssertionError("missing under CI: " + what)
    raise unittest.SkipTest("missing here: " + what)


def main(test_module_globals, description, add_arguments=None):
    """Parses the options into the test module's OPTIONS and runs its tests."""
    options, unittest_arguments = parse_options(description, add_arguments)
    test_module_globals["OPTIONS"] = options
    unittest.main(argv=unittest_arguments, testLoader=_BuildLoader(options), verbosity=2)


def tool_environment():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    # Wine turns the arguments' bytes into UTF-16 by the locale's charset.
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    return env


def under_wine(options):
    return any("wine" in part for part in options.runner)


def run_without_input(command, cwd, timeout):
    """Runs `command` with no input; returns its status and what it printed
    after the title's three lines, up to the pause. A run that hangs (on a
    FIFO, say) fails the test after `timeout` seconds."""
    result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, env=tool_environment(),
                            timeout=timeout)
    output = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    body = output.split("\n", 3)[3] if output.count("\n") >= 3 else output
    return result.returncode, body.split("Press any key")[0]
