#!/usr/bin/env python3
"""Builds the packages from a finished build and checks what they hold: the
Debian package (installed into a temporary root with dpkg -x, then run) or the
Windows zip. Also checks `cmake --install` and the man page."""
import argparse
import email.utils
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402

OPTIONS = None
SOURCE = Path(__file__).resolve().parent.parent


def check_output(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, **kwargs).stdout.decode()


class Packages(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="hullpeel-package-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def cpack(self, generator):
        check_output("cpack", "-G", generator, "-B", str(self.folder / "out"), cwd=OPTIONS.build_dir)
        found = sorted((self.folder / "out").glob("*." + generator.lower()))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def assert_strips(self, executable):
        image, data = dc42.make(819200, 19200)
        (self.folder / "Disk.image").write_bytes(image)
        result = subprocess.run([str(executable), "Disk.image"], cwd=self.folder, capture_output=True,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual((self.folder / "Disk.image").read_bytes(), data)
        self.assertEqual((self.folder / "Disk.image.bak").read_bytes(), image)

    def test_debian_package(self):
        deb = self.cpack("DEB")
        self.assertRegex(deb.name, r"^hullpeel_%s_\w+\.deb$" % OPTIONS.version)
        fields = {name: check_output("dpkg-deb", "-f", str(deb), name).strip()
                  for name in ("Package", "Version", "Maintainer", "Description", "Section", "Depends")}
        self.assertEqual(fields["Package"], "hullpeel")
        self.assertEqual(fields["Version"], OPTIONS.version)
        self.assertTrue(fields["Maintainer"] and fields["Description"] and fields["Section"])
        self.assertRegex(fields["Depends"], r"^libc6 \(>= [\d.]+\)$")
        root = self.folder / "root"
        check_output("dpkg", "-x", str(deb), str(root))
        self.assertTrue((root / "usr/share/man/man1/hullpeel.1.gz").is_file())
        self.assertTrue((root / "usr/share/doc/hullpeel/copyright").is_file())
        changelog = check_output("dpkg-parsechangelog", "-l", "-", "-S", "Version",
                                 input=gzip.decompress((root / "usr/share/doc/hullpeel/changelog.gz").read_bytes()))
        self.assertEqual(changelog.strip(), OPTIONS.version)
        self.assert_strips(root / "usr/bin/hullpeel")

    def test_lintian_finds_no_error_warning_or_hardening_tag(self):
        deb = self.cpack("DEB")
        lint = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning", str(deb)], capture_output=True,
                              text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertNotRegex(lint.stdout, r"(?m)^[EW]: ")
        # Hardening tags are only informational ones. The package overrides
        # the fortify one (see its overrides file), so the flag itself is
        # checked on what the product's objects are compiled with.
        self.assertNotIn("hardening-", lint.stdout)
        rules = (Path(OPTIONS.build_dir) / "build.ninja").read_text()
        product = re.findall(r"(?m)^build CMakeFiles/hullpeel(?:_core)?\.dir/src/\S+\.o: .*\n((?:  .*\n)*)", rules)
        self.assertTrue(product, "no product objects in build.ninja")
        for flags in product:
            self.assertRegex(flags, r"FLAGS = .*-fstack-protector-strong.*-D_FORTIFY_SOURCE=2")

    def test_install_and_man_page(self):
        prefix = self.folder / "prefix"
        check_output("cmake", "--install", OPTIONS.build_dir, "--prefix", str(prefix))
        self.assert_strips(prefix / "bin/hullpeel")
        compressed = prefix / "share/man/man1/hullpeel.1.gz"
        page = self.folder / "hullpeel.1"
        page.write_bytes(gzip.decompress(compressed.read_bytes()))
        self.assertEqual(check_output("mandoc", "-T", "lint", "-W", "style", str(page)), "")
        lint = subprocess.run(["groff", "-ww", "-z", "-man", str(page)], capture_output=True)
        self.assertEqual((lint.returncode, lint.stderr), (0, b""))
        rendered = check_output("man", "-l", str(compressed), env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING=""))
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES", "DIAGNOSTICS", "CAVEATS",
                        "EXAMPLES", "SEE ALSO"):
            self.assertIn("\n" + section + "\n", rendered)
        # The footer: the version as a version, and the date of the changelog's latest entry.
        date = email.utils.parsedate_to_datetime(check_output("dpkg-parsechangelog", "-l", str(SOURCE / "CHANGELOG"),
                                                              "-S", "Date").strip())
        self.assertRegex(rendered, r"\nhullpeel %s +%s +HULLPEEL\(1\)\n" % (re.escape(OPTIONS.version),
                                                                           date.strftime("%Y-%m-%d")))
        self.assertIn("image.bak.tmp-N", rendered)
        # Every message the program can print, with what it means.
        diagnostics = " ".join(rendered.split("\nDIAGNOSTICS\n")[1].split("\nCAVEATS\n")[0].split())
        messages = re.findall(r'MESSAGE_\w+\[\] = "([^"]+)"', (SOURCE / "src/cli/messages.h").read_text())
        self.assertGreater(len(messages), 5)
        for message in messages:
            with self.subTest(message):
                self.assertIn(message.strip(), diagnostics)


class WindowsZip(unittest.TestCase):
    def test_zip_holds_the_program_and_text_files_windows_opens(self):
        with tempfile.TemporaryDirectory(prefix="hullpeel-zip-") as folder:
            check_output("cpack", "-G", "ZIP", "-B", folder, cwd=OPTIONS.build_dir)
            archive = zipfile.ZipFile(Path(folder) / ("hullpeel-%s-win32.zip" % OPTIONS.version))
            files = {Path(name).name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}
        self.assertEqual(set(files), {"hullpeel.exe", "README.txt", "LICENSE.txt", "CHANGELOG.txt"})
        for name, source in (("LICENSE.txt", "LICENSE"), ("CHANGELOG.txt", "CHANGELOG"), ("README.txt", None)):
            with self.subTest(name):
                text = files[name]
                self.assertNotRegex(text, rb"(?<!\r)\n", "a line ends without CR")
                self.assertNotIn(b"\r\r", text)
                if source is not None:
                    self.assertEqual(text.replace(b"\r\n", b"\n"), (SOURCE / source).read_bytes())
        readme = " ".join(files["README.txt"].decode("ascii").split())
        self.assertIn("hullpeel %s for Windows" % OPTIONS.version, readme)
        # For users: every message it can show, and how to undo.
        for message in re.findall(r'MESSAGE_\w+\[\] = "([^"]+)"', (SOURCE / "src/cli/messages.h").read_text()):
            self.assertIn(message.strip(), readme)
        for topic in ("Drop", "Send to", "Undo", "move /y"):
            self.assertIn(topic, readme)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--kind", choices=("deb", "zip"), required=True)
    OPTIONS, rest = parser.parse_known_args()
    suite = Packages if OPTIONS.kind == "deb" else WindowsZip
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)


if __name__ == "__main__":
    main()
