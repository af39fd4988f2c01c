#!/usr/bin/env python3
"""Strips images that programs nobody here wrote have made: HFS volumes from
hfsutils, Disk Copy 4.2 images from MAME's floptool, images wrapped by
macutils, and checks the results with those programs again."""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402
import harness  # noqa: E402
from harness import tool_environment  # noqa: E402

OPTIONS = None
FILES = {
    "ReadMe": b"Kept alive since 1987.\r" * 40,
    "Numbers": bytes(range(256)) * 300,
}


def check_output(*command, cwd=None, env=None):
    return subprocess.run(command, cwd=cwd, env=env, check=True, capture_output=True).stdout


class IndependentImages(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="hullpeel-tools-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        # hfsutils keeps its current volume in $HOME/.hcwd.
        self.hfs_env = dict(os.environ, HOME=str(self.folder))

    def hfs_volume(self, size):
        volume = self.folder / ("hfs%d.raw" % size)
        volume.write_bytes(bytes(size))
        check_output("hformat", "-l", "hullpeel %dK" % (size // 1024), str(volume), env=self.hfs_env)
        check_output("hmount", str(volume), env=self.hfs_env)
        for name, contents in FILES.items():
            source = self.folder / name
            source.write_bytes(contents)
            check_output("hcopy", "-r", str(source), ":" + name, env=self.hfs_env)
            source.unlink()
        check_output("humount", env=self.hfs_env)
        return volume.read_bytes()

    def floptool_image(self, volume):
        raw = self.folder / "floptool-in.raw"
        image = self.folder / "floptool-out.image"
        raw.write_bytes(volume)
        check_output("floptool", "flopconvert", "apple_gcr", "dc42", str(raw), str(image))
        contents = image.read_bytes()
        raw.unlink()
        image.unlink()
        return contents

    def strip(self, image, name):
        path = self.folder / name
        path.write_bytes(image)
        result = subprocess.run(OPTIONS.runner + [OPTIONS.exe, name], cwd=self.folder, env=tool_environment(),
                                stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual((self.folder / (name + ".bak")).read_bytes(), image)
        return path

    def assert_files_read_back(self, stripped):
        check_output("hmount", str(stripped), env=self.hfs_env)
        listing = check_output("hls", "-1", env=self.hfs_env).decode().split()
        self.assertEqual(sorted(listing), sorted(FILES))
        for name, contents in FILES.items():
            copy = self.folder / ("back-" + name)
            check_output("hcopy", "-r", ":" + name, str(copy), env=self.hfs_env)
            self.assertEqual(copy.read_bytes(), contents, name)
        check_output("humount", env=self.hfs_env)

    def assert_floptool_agrees(self, image_path, stripped_bytes):
        back = self.folder / "floptool-back.raw"
        check_output("floptool", "flopconvert", "dc42", "apple_gcr", str(image_path), str(back))
        self.assertEqual(back.read_bytes(), stripped_bytes)

    def assert_strips_to_volume(self, image, name, volume, is_hfs):
        """Strips `image` as `name`; the result must be `volume`, and an HFS one must still read."""
        stripped = self.strip(image, name)
        self.assertEqual(stripped.read_bytes(), volume)
        if is_hfs:
            self.assert_files_read_back(stripped)
        return stripped

    def test_floptool_images(self):
        cases = [
            ("plain 400K", dc42.pattern(409600, 40), False),
            ("HFS 800K", None, True),
        ]
        for name, volume, is_hfs in cases:
            with self.subTest(name):
                if volume is None:
                    volume = self.hfs_volume(819200)
                image_name = "floptool %s.image" % name.split()[1]
                stripped = self.assert_strips_to_volume(self.floptool_image(volume), image_name, volume, is_hfs)
                self.assert_floptool_agrees(self.folder / (image_name + ".bak"), stripped.read_bytes())

    def test_our_writer_matches_floptool(self):
        volume = dc42.pattern(819200, 80)
        ours = dc42.wrap(volume, tags=bytes(19200), name="Unnamed", format_byte=0x22)
        self.assertEqual(ours, self.floptool_image(volume))

    def test_images_with_tag_data(self):
        cases = [
            ("plain 720K", dc42.pattern(737280, 72), False),
            ("HFS 1440K", None, True),
        ]
        for name, volume, is_hfs in cases:
            with self.subTest(name):
                if volume is None:
                    volume = self.hfs_volume(1474560)
                tags = dc42.pattern(len(volume) // 512 * 12, 7)
                image_name = "tagged %s.image" % name.split()[1]
                self.assert_strips_to_volume(dc42.wrap(volume, tags=tags), image_name, volume, is_hfs)
    def test_wrapped_images_are_refused_and_strip_once_unwrapped_with_macutils(self):
        image, data = dc42.make(819200, 19200)
        (self.folder / "Disk.image").write_bytes(image)
        # binhex makes BinHex of the plain file, hexbin turns that into MacBinary.
        hqx = check_output("binhex", "-d", "-t", "dImg", "-c", "dCpy", "Disk.image", cwd=self.folder)
        (self.folder / "Disk.image").unlink()
        (self.folder / "Disk.image.hqx").write_bytes(hqx)
        made = self.folder / "made"
        made.mkdir()
        check_output("hexbin", str(self.folder / "Disk.image.hqx"), cwd=made)
        (made / "Disk.image.bin").rename(self.folder / "Disk.image.bin")
        cases = [("MacBinary", "Disk.image.bin", "macunpack"), ("BinHex", "Disk.image.hqx", "hexbin")]
        for name, wrapped, unwrapper in cases:
            with self.subTest(name):
                contents = (self.folder / wrapped).read_bytes()
                result = subprocess.run(OPTIONS.runner + [OPTIONS.exe, wrapped], cwd=self.folder,
                                        env=tool_environment(), stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual(result.returncode, 1)
                self.assertIn(harness.NOT_AN_IMAGE.encode(), result.stdout)
                self.assertEqual((self.folder / wrapped).read_bytes(), contents)
                unwrapped = self.folder / name
                unwrapped.mkdir()
                check_output(unwrapper, "-3", str(self.folder / wrapped), cwd=unwrapped)
                fork = unwrapped / "Disk.image.data"
                self.assertEqual(fork.read_bytes(), image)
                self.strip(image, name + "/Disk.image.data")
                self.assertEqual(fork.read_bytes(), data)

    def test_the_sample_image_strips_into_a_disk_hfsutils_lists(self):
        writer = [sys.executable, str(Path(__file__).resolve().parent.parent / "scripts" / "sample-image.py")]
        made = subprocess.run(writer + ["Sample.image"], cwd=self.folder, env=self.hfs_env, capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        sample = (self.folder / "Sample.image").read_bytes()
        self.assertEqual(len(sample), dc42.HEADER_SIZE + 819200 + 19200)
        self.assertEqual(sample[64:72], bytes.fromhex("000c800000004b00"))
        # What the Quick start does, on the stripped sample.
        stripped = self.strip(sample, "Sample.image")
        check_output("hmount", str(stripped), env=self.hfs_env)
        listing = check_output("hls", "-l", env=self.hfs_env).decode()
        self.assertRegex(listing, r"(?m)^f  TEXT/ttxt +0 +\d+ .* ReadMe$")
        text = check_output("hcopy", "-t", ":ReadMe", "-", env=self.hfs_env).decode()
        self.assertIn("came through the strip intact", text)
        check_output("humount", env=self.hfs_env)


if __name__ == "__main__":
    harness.main(globals(), __doc__)
