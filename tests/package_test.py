#!/usr/bin/env python3
"""Builds the packages from a finished build and checks what they hold: the
Debian package (installed into a temporary root with dpkg -x, then run) and
the RPM (unpacked with rpm2cpio, then run), or the Windows zip. Also checks
`cmake --install`, the man page, the checksum files, and that two builds of
the tree in other folders at other times give the same bytes."""
import argparse
import datetime
import email.utils
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dc42  # noqa: E402

OPTIONS = None
SOURCE = Path(__file__).resolve().parent.parent


def check_output(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, **kwargs).stdout.decode()


def changelog_time():
    """The time every package gives its files: the changelog's latest entry."""
    return int(check_output("dpkg-parsechangelog", "-l", str(SOURCE / "CHANGELOG"), "-S", "Timestamp"))


def assert_checksum_file(case, package):
    """The SHA-256 file beside a package, as `sha256sum -c` checks it."""
    line = package.with_name(package.name + ".sha256").read_text()
    case.assertEqual(line, "%s  %s\n" % (hashlib.sha256(package.read_bytes()).hexdigest(), package.name))
    check_output("sha256sum", "-c", "--strict", package.name + ".sha256", cwd=package.parent)


def source_files(tree):
    """The tree's files as a downloaded release or a clone has them, without
    asking git (neither needs it): everything but the build folders (the
    presets' build/, and any other folder CMake has configured) and the files
    of git and of Python's caches."""
    for here, subfolders, files in os.walk(tree):
        here = Path(here)
        subfolders[:] = [name for name in subfolders
                         if name not in (".git", "__pycache__") and not (here == tree and name == "build")
                         and not (here / name / "CMakeCache.txt").exists()]
        for name in files:
            if name != ".git":
                yield (here / name).relative_to(tree)


def copy_tree(source, destination):
    for relative in source_files(source):
        (destination / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source / relative, destination / relative)


def build_twice(case, folder, preset, generators, executable):
    """Builds the tree as the README says, twice: from copies in two folders
    of different lengths, the second made (and every step of it run) at
    least two seconds after the first build's packages, which is more than
    the zip's two-second time resolution, in another time zone. The second
    copy is made from the first, which has no .git and lies outside any
    repository, as a downloaded release does. Returns, for each build, the
    SHA-256 of the executable and of each file cpack wrote."""
    builds = []
    finished = None
    source = SOURCE
    # The second caller is fourteen hours ahead of UTC.
    for name, environment in (("a", os.environ), ("second-build-in-a-longer-folder", dict(os.environ, TZ="XYZ-14"))):
        if finished is not None:
            time.sleep(max(0.0, finished + 2.5 - time.time()))
        tree = folder / name / "hullpeel"
        copy_tree(source, tree)
        source = tree
        check_output("cmake", "--preset", preset, "-DBUILD_TESTING=OFF", cwd=tree, env=environment)
        check_output("cmake", "--build", "--preset", preset, cwd=tree, env=environment)
        build = tree / "build" / preset
        check_output("cpack", "-G", ";".join(generators), "-B", str(folder / name / "out"), cwd=build, env=environment)
        finished = time.time()
        files = {path.name: path for path in (folder / name / "out").iterdir() if path.is_file()}
        files[executable] = build / executable
        case.assertEqual(len(files), 1 + 2 * len(generators), sorted(files))
        builds.append({name: hashlib.sha256(path.read_bytes()).hexdigest() for name, path in files.items()})
    return builds


class Packages(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="hullpeel-package-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def cpack(self, generator, as_the_readme=False):
        """The one package cpack makes with `generator`. As the README's line
        runs it, cpack is not told the generator, and the build's own
        installs once and runs only its own scripts."""
        options = [] if as_the_readme else ["-G", generator]
        log = check_output("cpack", *options, "-B", str(self.folder / "out"), cwd=OPTIONS.build_dir)
        if as_the_readme:
            steps = re.findall(r"(?m)^CPack: (Create package using .*|- Install project: .*|Executing .*)$", log)
            self.assertEqual([re.sub(r": \S*/", ": ", step) for step in steps],
                             ["Create package using " + generator, "- Install project: hullpeel []",
                              "Executing pre-build script: HullpeelStaging.cmake"], log)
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
        deb = self.cpack("DEB", as_the_readme=True)
        self.assertRegex(deb.name, r"^hullpeel_%s_\w+\.deb$" % OPTIONS.version)
        fields = {name: check_output("dpkg-deb", "-f", str(deb), name).strip()
                  for name in ("Package", "Version", "Maintainer", "Description", "Section", "Depends")}
        self.assertEqual(fields["Package"], "hullpeel")
        self.assertEqual(fields["Version"], OPTIONS.version)
        self.assertTrue(fields["Maintainer"] and fields["Description"] and fields["Section"])
        self.assertRegex(fields["Depends"], r"^libc6 \(>= [\d.]+\)$")
        assert_checksum_file(self, deb)
        # Every member, of the package and of its two archives, has the changelog's time.
        members = re.findall(r"(?m)^(\S+) (\S+) +\d+ (.{17}) (\S+)$", check_output("ar", "tv", str(deb)))
        self.assertEqual([member[3] for member in members], ["debian-binary", "control.tar.gz", "data.tar.xz"])
        stamp = datetime.datetime.fromtimestamp(changelog_time(), datetime.timezone.utc).strftime("%b %e %H:%M %Y")
        for member in members:
            self.assertEqual(" ".join(member[2].split()), " ".join(stamp.split()), member)
        for part in ("--ctrl-tarfile", "--fsys-tarfile"):
            with tarfile.open(fileobj=io.BytesIO(subprocess.run(["dpkg-deb", part, str(deb)], check=True,
                                                                capture_output=True).stdout)) as archive:
                self.assertEqual({entry.mtime for entry in archive}, {changelog_time()}, part)
        root = self.folder / "root"
        check_output("dpkg", "-x", str(deb), str(root))
        self.assertEqual(check_output("man", "--manpath", str(root / "usr/share/man"), "-w", "hullpeel").strip(),
                         str(root / "usr/share/man/man1/hullpeel.1.gz"))
        self.assertTrue((root / "usr/share/doc/hullpeel/copyright").is_file())
        # The package's own, for lintian; a plain install has none (below).
        self.assertEqual((root / "usr/share/lintian/overrides/hullpeel").read_bytes(),
                         (SOURCE / "cmake/hullpeel.lintian-overrides").read_bytes())
        changelog = check_output("dpkg-parsechangelog", "-l", "-", "-S", "Version",
                                 input=gzip.decompress((root / "usr/share/doc/hullpeel/changelog.gz").read_bytes()))
        self.assertEqual(changelog.strip(), OPTIONS.version)
        self.assert_strips(root / "usr/bin/hullpeel")

    def test_lintian_names_no_tag(self):
        deb = self.cpack("DEB")
        lint = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning,info,pedantic",
                               str(deb)], capture_output=True, text=True)
        self.assertEqual((lint.returncode, lint.stdout), (0, ""), lint.stderr)
        # The package overrides the fortify tag (see its overrides file), so
        # the flag itself is checked on what the product's objects are
        # compiled with.
        rules = (Path(OPTIONS.build_dir) / "build.ninja").read_text()
        product = re.findall(r"(?m)^build CMakeFiles/hullpeel(?:_core)?\.dir/src/\S+\.o: .*\n((?:  .*\n)*)", rules)
        self.assertTrue(product, "no product objects in build.ninja")
        for flags in product:
            self.assertRegex(flags, r"FLAGS = .*-fstack-protector-strong.*-D_FORTIFY_SOURCE=2")

    def test_rpm_package(self):
        rpm = self.cpack("RPM")
        self.assertRegex(rpm.name, r"^hullpeel-%s-1\.x86_64\.rpm$" % OPTIONS.version)
        assert_checksum_file(self, rpm)
        query = check_output("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{LICENSE}\n%{URL}\n%{PACKAGER}\n%{SUMMARY}\n"
                             "%{BUILDTIME}\n%{DESCRIPTION}", str(rpm)).split("\n", 5)
        self.assertEqual(query[0], "hullpeel %s MIT" % OPTIONS.version)
        self.assertRegex(query[1], r"^https://")
        self.assertRegex(query[2], r"^hullpeel developers <.+@.+>$")
        self.assertIn("Disk Copy 4.2", query[3])
        self.assertEqual(int(query[4]), changelog_time())
        self.assertIn("hullpeel turns an Apple Disk Copy 4.2 image", query[5])
        self.assertRegex(check_output("rpm", "-qp", "--requires", str(rpm)), r"(?m)^libc\.so\.6\(GLIBC_[\d.]+\)\(64bit\)$")
        listing = check_output("rpm", "-qp", "--qf", "[%{FILEMTIMES} %{FILENAMES}\n]", str(rpm)).splitlines()
        self.assertEqual({line.split(" ", 1)[0] for line in listing}, {str(changelog_time())})
        # Its own files and folders, not those every system has.
        self.assertEqual({line.split(" ", 1)[1] for line in listing if "/.build-id" not in line},
                         {"/usr/bin/hullpeel", "/usr/share/doc/hullpeel", "/usr/share/doc/hullpeel/changelog.gz",
                          "/usr/share/doc/hullpeel/copyright", "/usr/share/man/man1/hullpeel.1.bz2"})
        # Debian's rpmlint knows no licence at all (its ValidLicenses is
        # empty; Fedora's and openSUSE's configurations list theirs, MIT
        # among them). rpmlint 2.4 takes a manual page's section for its
        # name, so it finds none for any program; the page's place is checked
        # below. No key to sign with exists here.
        config = self.folder / "rpmlint.toml"
        config.write_text('ValidLicenses = ["MIT"]\n')
        lint = subprocess.run(["rpmlint", "-c", str(config), str(rpm)], capture_output=True, text=True)
        tags = re.findall(r"(?m)^hullpeel\.\w+: ([EW]): (.*)$", lint.stdout)
        self.assertEqual(sorted(set(tags) - {("W", "no-manual-page-for-binary hullpeel")}), [("E", "no-signature")],
                         lint.stdout)
        root = self.folder / "root"
        root.mkdir()
        subprocess.run("rpm2cpio '%s' | cpio -idm --quiet" % rpm, shell=True, check=True, cwd=root)
        page = root / "usr/share/man/man1/hullpeel.1.bz2"
        self.assertEqual(check_output("man", "--manpath", str(root / "usr/share/man"), "-w", "hullpeel").strip(),
                         str(page))
        self.assertIn("\nDIAGNOSTICS\n", check_output("man", "-l", str(page), env=dict(os.environ, MANWIDTH="80")))
        self.assertRegex(check_output("rpm", "-qp", "--changelog", str(rpm)),
                         r"^\* \w{3} \w{3} \d\d? \d{4} hullpeel developers <.+> - %s-1\n" % re.escape(OPTIONS.version))
        self.assert_strips(root / "usr/bin/hullpeel")

    def test_two_builds_give_the_same_bytes(self):
        first, second = build_twice(self, self.folder, "release", ("DEB", "RPM"), "hullpeel")
        self.assertEqual(sorted(name for name in first if first[name] != second.get(name)), [], (first, second))

    def test_install_and_man_page(self):
        prefix = self.folder / "prefix"
        check_output("cmake", "--install", OPTIONS.build_dir, "--prefix", str(prefix))
        # What the README lists, and the manifest it removes them by names them all.
        installed = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if not path.is_dir())
        self.assertEqual(installed, ["bin/hullpeel", "share/doc/hullpeel/changelog.gz", "share/doc/hullpeel/copyright",
                                     "share/man/man1/hullpeel.1.gz"])
        manifest = (Path(OPTIONS.build_dir) / "install_manifest.txt").read_text().splitlines()
        self.assertEqual(sorted(manifest), [str(prefix / name) for name in installed])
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
            package = Path(folder) / ("hullpeel-%s-win32.zip" % OPTIONS.version)
            assert_checksum_file(self, package)
            archive = zipfile.ZipFile(package)
            files = {Path(name).name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}
            # In order of their names, with the changelog's time (UTC).
            self.assertEqual(archive.namelist(), sorted(archive.namelist()))
            stamp = datetime.datetime.fromtimestamp(changelog_time(), datetime.timezone.utc).timetuple()[:6]
            self.assertEqual({entry.date_time for entry in archive.infolist()}, {stamp})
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

    def test_two_builds_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory(prefix="hullpeel-zip-") as folder:
            first, second = build_twice(self, Path(folder), "windows-x86", ("ZIP",), "hullpeel.exe")
        self.assertEqual(sorted(name for name in first if first[name] != second.get(name)), [], (first, second))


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
