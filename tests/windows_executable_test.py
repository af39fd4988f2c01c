#!/usr/bin/env python3
"""Checks what the Windows executable is made of: a 32-bit x86 console program
that needs no DLL beyond Windows' own, with its icon and version record."""
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

OPTIONS = None
WINDOWS_DLLS = {"kernel32.dll", "shell32.dll", "advapi32.dll", "msvcrt.dll"}


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True).stdout


class WindowsExecutable(unittest.TestCase):
    def test_is_a_32_bit_console_program(self):
        headers = output_of(OPTIONS.objdump, "-p", OPTIONS.exe).decode()
        self.assertIn("file format pei-i386", headers)
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        self.assertTrue(dlls, "no imports found")
        self.assertLessEqual(dlls, WINDOWS_DLLS)

    def test_icon_group_holds_a_48_pixel_image(self):
        with tempfile.TemporaryDirectory() as folder:
            icon = Path(folder) / "icon.ico"
            icon.write_bytes(output_of("wrestool", "-x", "--type=group_icon", "--name=IDI_ICON", OPTIONS.exe))
            listing = output_of("icotool", "-l", str(icon)).decode()
        self.assertRegex(listing, r"--width=48 --height=48")

    def test_version_record(self):
        record = output_of("wrestool", "-x", "--raw", "--type=version", OPTIONS.exe).decode("utf-16-le", "replace")
        expected = {
            "FileDescription": "hullpeel",
            "ProductName": "hullpeel",
            "InternalName": "hullpeel",
            "OriginalFilename": "hullpeel.exe",
            "ProductVersion": "v" + OPTIONS.version,
            "LegalCopyright": "Copyright (c) 2026 the hullpeel developers",
        }
        for key, value in expected.items():
            with self.subTest(key):
                self.assertRegex(record, re.escape(key) + "\0+" + re.escape(value) + "\0")


if __name__ == "__main__":
    def add_arguments(parser):
        parser.add_argument("--version", required=True)
        parser.add_argument("--objdump", required=True)

    harness.main(globals(), __doc__, add_arguments)
