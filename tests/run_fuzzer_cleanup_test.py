#!/usr/bin/env python3
"""The whole-run fuzzer's temporary folder must not outlive it: an interrupted
fuzzer leaves its folder behind (libFuzzer ends it with _Exit), and the next
one removes it, but never the folder of a fuzzer still running."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

OPTIONS = None
PREFIX = "hullpeel-run-fuzz-"


class Cleanup(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="hullpeel-fuzz-cleanup-")
        self.addCleanup(folder.cleanup)
        self.base = Path(folder.name)
        self.env = dict(os.environ, TMPDIR=str(self.base))

    def fuzz(self, runs):
        return subprocess.Popen([OPTIONS.fuzzer, "-runs=%d" % runs, "-seed=1", OPTIONS.corpus], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def folders(self):
        return sorted(p.name for p in self.base.iterdir() if p.name.startswith(PREFIX))

    def test_an_interrupted_fuzzers_folder_goes_with_the_next_one(self):
        # A fuzzer still running: its folder stays.
        alive = self.base / ("%s%d-alive" % (PREFIX, os.getpid()))
        alive.mkdir()
        interrupted = self.fuzz(10 ** 9)
        try:
            deadline = time.monotonic() + 30
            mine = PREFIX + "%d-" % interrupted.pid
            while not any(name.startswith(mine) for name in self.folders()) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any(name.startswith(mine) for name in self.folders()), "the fuzzer made no folder")
            # Mid-run, so that the image it works on is in there too.
            folder = self.base / next(name for name in self.folders() if name.startswith(mine))
            while not any(folder.iterdir()) and time.monotonic() < deadline:
                time.sleep(0.01)
            interrupted.send_signal(signal.SIGINT)
            interrupted.wait(timeout=30)
        finally:
            if interrupted.poll() is None:
                interrupted.kill()
                interrupted.wait()
        left = [name for name in self.folders() if name.startswith(mine)]
        self.assertEqual(len(left), 1, "an interrupted fuzzer should leave its folder: %s" % self.folders())
        second = self.fuzz(1)
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertEqual(self.folders(), [alive.name])


if __name__ == "__main__":
    def add_arguments(parser):
        parser.add_argument("--fuzzer", required=True)
        parser.add_argument("--corpus", required=True)

    harness.main(globals(), __doc__, add_arguments, needs_exe=False)
