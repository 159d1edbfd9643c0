"""What a fresh machine is given: scripts/setup's lists of packages, and the README's
from-source line, against what configuring the tree with CMake requires."""

import json
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.path.realpath(os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")))
KEYWORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH"}


def owner(path):
    """The Debian package that holds path (or the file a link leads to)."""
    for candidate in (path, os.path.realpath(path)):
        done = subprocess.run(("dpkg-query", "-S", candidate), capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.split(":")[0].split(",")[0].strip()
    raise AssertionError("no package holds %s" % path)


def cmake_requirements(*options):
    """The packages that configuring the tree with options requires: what each find_package,
    pkg_check_modules, find_path and find_library of the tree's CMakeLists found, as CMake's
    trace shows them run, by the package that holds it."""
    with tempfile.TemporaryDirectory() as build:
        trace = os.path.join(build, "trace.json")
        done = subprocess.run(("cmake", "-S", SOURCE, "-B", build, *options, "--trace-format=json-v1",
                               "--trace-redirect=" + trace), capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        cache = {}
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                match = re.match(r"([\w-]+):\w+=(.*)$", line)
                if match:
                    cache[match.group(1)] = match.group(2)
        found = {}  # what was looked for: the file it found
        with open(trace) as f:
            for line in f:
                record = json.loads(line)
                if not record.get("file", "").startswith(SOURCE + "/"):
                    continue
                command, args = record.get("cmd", "").lower(), record.get("args", [])
                if command == "pkg_check_modules":
                    for module in (re.split(r"[<>=]", a)[0] for a in args[1:] if a not in KEYWORDS):
                        folder = subprocess.run(("pkg-config", "--variable=pcfiledir", module), capture_output=True,
                                                text=True).stdout.strip()
                        found[module] = os.path.join(folder, module + ".pc")
                elif command == "find_path":
                    found[args[1]] = os.path.join(cache[args[0]], args[1])
                elif command == "find_library":
                    found[args[1]] = cache[args[0]]
                elif command == "find_package":
                    # Each package CMake finds by a variable of its own: a new one is added here.
                    variable = {"PkgConfig": "PKG_CONFIG_EXECUTABLE", "Python3": "_Python3_EXECUTABLE",
                                "GTest": "GTest_DIR"}.get(args[0])
                    assert variable, "find_package(%s): say in test_setup.py which file it finds" % args[0]
                    path = cache[variable]
                    found[args[0]] = os.path.join(path, "GTestConfig.cmake") if args[0] == "GTest" else path
    return {what: owner(path) for what, path in found.items()}


def setup_list(*options):
    done = subprocess.run((os.path.join(SOURCE, "scripts", "setup"), "--list", *options), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def brought_by(package):
    """What the package depends on or provides: the package a list names may stand for these."""
    done = subprocess.run(("dpkg-query", "-W", "-f=${Pre-Depends}, ${Depends}, ${Provides}", package),
                          capture_output=True, text=True)
    return {re.split(r"[\s:(]", d.strip())[0] for d in re.split(r"[,|]", done.stdout) if d.strip()}


def covered(package, listed):
    return package in listed or any(package in brought_by(other) for other in listed)


class Lists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.demo, cls.tests, cls.all = setup_list("--demo"), setup_list("--tests"), setup_list()
        # scripts/demo's build: the programs and the emulator, without the tests.
        cls.demo_requires = cmake_requirements("-DTHERMEL_TESTS=OFF", "-DTHERMEL_EMULATOR=ON")

    def test_the_demo_list_covers_what_its_build_requires(self):
        for what, package in sorted(self.demo_requires.items()):
            with self.subTest(what=what, package=package):
                self.assertTrue(covered(package, self.demo), self.demo)

    def test_the_demo_list_holds_no_test_only_package(self):
        self.assertEqual(sorted(set(self.demo) & set(self.tests)), [])
        self.assertEqual(sorted(self.all), sorted(self.demo + self.tests))
        # What only the tests' build requires (GoogleTest, Python) is the tests' list's.
        # The system's Python, which the package python3 brings; one of a user's own (pyenv's)
        # may come first on PATH.
        tests_require = cmake_requirements("-DTHERMEL_TESTS=ON", "-DPython3_EXECUTABLE=/usr/bin/python3")
        test_only = set(tests_require.values()) - set(self.demo_requires.values())
        self.assertTrue(test_only, "the tests' build requires nothing of its own")
        for package in sorted(test_only):
            with self.subTest(package=package):
                self.assertTrue(covered(package, self.tests), self.tests)
                self.assertFalse(covered(package, self.demo), self.demo)

    def test_every_listed_package_is_known(self):
        for package in self.all:
            with self.subTest(package=package):
                done = subprocess.run(("apt-cache", "show", "--no-all-versions", package), capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 0, done.stderr)


class Readme(unittest.TestCase):
    def test_the_from_source_line_covers_what_the_build_requires(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            section = f.read().split("### From source", 1)[1]
        line = re.search(r"^sudo apt-get install -y (.+)$", section, re.M).group(1)
        listed = line.split()
        for what, package in sorted(cmake_requirements("-DTHERMEL_TESTS=OFF").items()):
            with self.subTest(what=what, package=package):
                self.assertTrue(covered(package, listed), line)


if __name__ == "__main__":
    unittest.main()
