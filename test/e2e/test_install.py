"""What users install: the program directory from cmake --install, the man pages, the service
unit, and the Debian package from scripts/package with its upgrades; and scripts/test, which
checks them all."""

import datetime
import email.utils
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from fake_botapi import message
from fake_telegram import FakeTelegram
from harness import BUILD, EMULATOR, environment
from test_bot import CONFIG as BOT_CONFIG, answered

SOURCE = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


def package_version():
    """The package's version, from debian/changelog; its upstream part is the project's, from
    CMakeLists.txt."""
    with open(os.path.join(SOURCE, "debian", "changelog")) as f:
        version = re.match(r"thermel \(([^)]+)\) ", f.readline()).group(1)
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        project = re.search(r"project\(thermel VERSION ([0-9.]+)", f.read()).group(1)
    assert version.split("-")[0] == project, (version, project)
    return version


def run(*command, **options):
    """Runs a command; its output as text, line ends left as they are."""
    done = subprocess.run(command, capture_output=True, timeout=300, **options)
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode("utf-8"),
                                       done.stderr.decode("utf-8"))


def tree(root):
    """Each path below root with its type and permission bits, or its link target."""
    listing = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            key = os.path.relpath(path, root)
            listing[key] = "-> " + os.readlink(path) if stat.S_ISLNK(info.st_mode) else \
                ("d" if stat.S_ISDIR(info.st_mode) else "f") + oct(stat.S_IMODE(info.st_mode))
    return listing


class ProgramDirectory(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="thermel-install-")
        self.prefix = "/opt/thermel"
        self.dir = self.destdir + self.prefix

    def tearDown(self):
        shutil.rmtree(self.destdir)

    def install(self):
        env = dict(os.environ, DESTDIR=self.destdir)
        done = run("cmake", "--install", BUILD, "--prefix", self.prefix, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_layout_and_modes(self):
        self.install()
        self.assertEqual(tree(self.dir), {
            "thermel": "f0o755", "limitview": "f0o755", "chatpush-send.sh": "f0o755", "thermel-stop-notice": "f0o755",
            "thermel-heartbeat": "f0o755", "thermel-bot": "f0o755", "thermel-mqtt": "f0o755",
            "thermel-history": "f0o755", "thermel-chart": "f0o755", "share/man/man1/thermel-chart.1": "f0o644",
            "thermel-report": "f0o755", "thermel-check": "f0o755", "share/man/man1/thermel-check.1": "f0o644",
            "share/man/man8/thermel-bot.8": "f0o644",
            "share/man/man8/thermel-history.8": "f0o644", "share/man/man8/thermel-report.8": "f0o644",
            "share/man/man8/thermel-heartbeat.8": "f0o644", "share/man/man8/thermel-stop-notice.8": "f0o644",
            "thermel.ini.example": "f0o644", "share": "d0o755", "share/man": "d0o755",
            "share/man/man1": "d0o755", "share/man/man8": "d0o755",
            "share/man/man1/limitview.1": "f0o644", "share/man/man8/thermel.8": "f0o644",
            "share/man/man8/thermel-mqtt.8": "f0o644",
            "share/thermel": "d0o755", "share/thermel/prometheus": "d0o755",
            "share/thermel/prometheus/thermel.rules.yml": "f0o644"})

    def test_every_installed_program_has_its_page(self):
        # Every program the install makes (its ELF files, whatever CMake lists), and the list
        # that the tests of --help read, which must hold them all.
        self.install()
        programs = set()
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        programs.add(name)
        with open(os.path.join(BUILD, "installed-programs")) as f:
            self.assertEqual(set(f.read().split()), programs)
        pages = {name for section in ("man1", "man8") for name in os.listdir(os.path.join(self.dir, "share/man", section))}
        for program in sorted(programs):
            with self.subTest(program=program):
                self.assertTrue({program + ".1", program + ".8"} & pages, sorted(pages))

    def test_a_users_configuration_is_never_overwritten(self):
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "thermel.ini"), "w") as f:
            f.write("[0]\nname = Mine\n")
        self.install()
        with open(os.path.join(self.dir, "thermel.ini")) as f:
            self.assertEqual(f.read(), "[0]\nname = Mine\n")

    def test_installed_directory_runs_with_the_example(self):
        self.install()
        example = os.path.join(self.dir, "thermel.ini.example")
        with open(example) as f, open(os.path.join(self.dir, "thermel.ini"), "w") as ini:
            # The example with a bot and a chat set, as a user completes it; its export goes
            # to the run's folder instead of the service's /run/thermel.
            ini.write(f.read().replace("/run/thermel/", self.destdir + "/") + "[BOT]\ntoken = 123:abc\nchat_id = 111\n")
        with tempfile.NamedTemporaryFile("w", suffix=".steps") as steps, FakeTelegram([]) as api:
            steps.write("reply 240\nreply 260\n")
            steps.flush()
            done = run(EMULATOR, "--time-scale", "0", steps.name, "--", os.path.join(self.dir, "thermel"),
                       env=dict(environment(), CHATPUSH_API=api.url))
        self.assertEqual((done.returncode, done.stdout, done.stderr), (3, "unable to open device\r\n", ""))
        # The installed script carried the start-up message and the crossing of the rise entry.
        self.assertEqual([r[1]["text"] for r in api.requests],
                         ["THERMEL  gestartet", "*Living room* 26.0\u00b0C  \U0001F53C "])
        listing = run(os.path.join(self.dir, "limitview"), "tu", cwd=self.dir)
        self.assertEqual(listing.returncode, 0)
        self.assertTrue(listing.stdout.startswith("name 0: Living room\r\n0:tu1 25.0"), listing.stdout)


def pages():
    """The manual pages of the build, which the install takes: every page in man/."""
    folder = os.path.join(BUILD, "man")
    found = sorted(os.path.join(folder, name) for name in os.listdir(folder))
    assert "thermel.8" in [os.path.basename(p) for p in found], found
    return found


def rendered(page, width="80"):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=width)
    return run("man", "--warnings", "-E", "UTF-8", "-l", page, env=env)


class Documents(unittest.TestCase):
    def test_man_pages_render_without_warnings(self):
        for page in pages():
            with self.subTest(page=os.path.basename(page)):
                done = rendered(page)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertIn("EXIT STATUS", done.stdout)
                # As lintian renders them, and their whatis entry as lexgrog reads it (lintian's
                # bad-whatis-entry): "NAME - what it does".
                env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="120", MANROFFSEQ="")
                done = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page, env=env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                name = os.path.basename(page).rsplit(".", 1)[0]
                done = run("lexgrog", page)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertTrue(done.stdout.startswith('%s: "%s - ' % (page, name)), done.stdout)

    def test_man_page_sources_hold_no_control_characters(self):
        # A "\f" that a script wrote as a form feed leaves a page that renders without a
        # warning and reads "INP" for an italic N: groff drops the control character.
        for page in pages():
            with self.subTest(page=os.path.basename(page)):
                with open(page, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        self.assertIsNone(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", line), "line %d: %r" % (number, line))

    def test_the_pages_name_every_command_the_bot_registers(self):
        api, _ = answered(BOT_CONFIG, [message(1, 111, "/help")])
        commands = ["/" + c["command"] for c in api.commands[0]]
        self.assertIn("/chart", commands)
        for page in ("thermel-bot.8", "thermel.8"):
            text = rendered(os.path.join(BUILD, "man", page)).stdout
            for command in commands:
                with self.subTest(page=page, command=command):
                    self.assertRegex(text, r"(?<![\w/])%s\b" % command)

    def test_each_unit_names_the_page_of_its_program(self):
        for name in sorted(os.listdir(os.path.join(SOURCE, "dist"))):
            if not name.endswith((".service", ".timer")):
                continue
            with open(os.path.join(SOURCE, "dist", name)) as f:
                unit = f.read()
            with self.subTest(unit=name):
                documentation = re.search(r"^Documentation=(.+)$", unit, re.M).group(1).split()
                for page in documentation:
                    page = re.fullmatch(r"man:([\w.-]+)\(([18])\)", page)
                    self.assertIsNotNone(page, documentation)
                    self.assertTrue(os.path.exists(os.path.join(BUILD, "man", "%s.%s" % page.groups())), page.group(0))
                # A service's first page is that of the program it starts; a timer's, that of
                # its service's.
                service = unit
                if name.endswith(".timer"):
                    with open(os.path.join(SOURCE, "dist", name.replace(".timer", ".service"))) as f:
                        service = f.read()
                program = re.search(r"^ExecStart=-?/usr/lib/thermel/(\S+)", service, re.M).group(1)
                self.assertTrue(documentation[0].startswith("man:%s(" % program), documentation)

    def test_example_configuration_loads(self):
        folder = tempfile.mkdtemp()
        try:
            shutil.copy(os.path.join(SOURCE, "dist", "thermel.ini.example"), os.path.join(folder, "thermel.ini"))
            done = run(os.path.abspath(os.path.join(BUILD, "limitview")), "td", cwd=folder)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertTrue(done.stdout.startswith("name 0: Living room\r\n"))
        finally:
            shutil.rmtree(folder)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_service_units_verify(self):
        # All units, each beside the others, with the programs where the build has them.
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name in ("thermel.service", "thermel-stop-notice.service", "thermel-heartbeat.service",
                         "thermel-heartbeat.timer", "thermel-bot.service", "thermel-mqtt.service",
                         "thermel-history.service", "thermel-report.service", "thermel-report.timer"):
                with open(os.path.join(SOURCE, "dist", name)) as f:
                    unit = f.read().replace("/usr/lib/thermel/", os.path.abspath(BUILD) + "/")
                paths.append(os.path.join(folder, name))
                with open(paths[-1], "w") as f:
                    f.write(unit)
            done = run("systemd-analyze", "verify", "--man=no", *paths, cwd=folder)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
            # The services' sandboxes, as systemd rates them: 2.0 or lower.
            for path in paths:
                if path.endswith(".service"):
                    with self.subTest(unit=os.path.basename(path)):
                        done = run("systemd-analyze", "security", "--offline=yes", path, cwd=folder)
                        level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", done.stdout)
                        self.assertIsNotNone(level, done.stdout + done.stderr)
                        self.assertLessEqual(float(level.group(1)), 2.0, done.stdout)


class TestScript(unittest.TestCase):
    """scripts/test, with stand-ins for the set-up, cmake and ctest."""

    def test_a_failure_of_the_plain_builds_tests_leaves_the_sanitizer_builds_to_run(self):
        with tempfile.TemporaryDirectory(prefix="thermel-test-script-") as folder:
            os.makedirs(os.path.join(folder, "tree", "scripts"))
            shutil.copy(os.path.join(SOURCE, "scripts", "test"), os.path.join(folder, "tree", "scripts"))
            stand_ins = {"tree/scripts/setup": "exit 0\n", "bin/cmake": "exit 0\n",
                         "bin/ctest": 'echo "$*" >> "%s/ctest"\n[ "$2" != build ]\n' % folder}
            for name, body in stand_ins.items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "w") as f:
                    f.write("#!/bin/sh\n" + body)
                os.chmod(os.path.join(folder, name), 0o755)
            done = run(os.path.join(folder, "tree", "scripts", "test"),
                       env=dict(os.environ, PATH=os.path.join(folder, "bin") + os.pathsep + os.environ["PATH"]))
            with open(os.path.join(folder, "ctest")) as f:
                folders = [line.split()[1] for line in f]
        self.assertEqual((done.returncode, folders), (1, ["build", "build-sanitize"]), done.stdout + done.stderr)
        self.assertIn("tests failed in build\n", done.stderr)


ARCH = subprocess.run(("dpkg", "--print-architecture"), capture_output=True, text=True).stdout.strip()
HOST_TYPE = subprocess.run(("dpkg-architecture", "-qDEB_HOST_GNU_TYPE"), capture_output=True, text=True).stdout.strip()
PROGRAMS = ("thermel", "limitview", "thermel-stop-notice", "thermel-heartbeat", "thermel-bot")
# The builds' own DEB_BUILD_OPTIONS: the tests ran against the plain build already.
BUILD_OPTIONS = "nocheck parallel=4"
_builds = {}


def build_package(out=None, source=SOURCE, umask=None):
    """scripts/package's source and binary packages for this machine, built once a run into a
    folder of their own (or into out, from the tree source, under umask); the folder with the
    .dsc, the .changes and the .debs."""
    if out is None and "first" in _builds:
        return _builds["first"]
    folder = out or tempfile.mkdtemp(prefix="thermel-package-")
    if out is None:
        _builds["first"] = os.path.join(folder, ARCH)
        unittest.addModuleCleanup(shutil.rmtree, folder)
    done = run(os.path.join(source, "scripts", "package"), "--no-deps", "--no-lintian", "--out", folder,
               env=dict(os.environ, DEB_BUILD_OPTIONS=BUILD_OPTIONS), umask=-1 if umask is None else umask)
    assert done.returncode == 0, done.stdout + done.stderr
    return os.path.join(folder, ARCH)


def group_writable_checkout(folder):
    """The files that scripts/package takes from the tree (what git tracks or would track),
    copied into folder as a checkout under umask 0002 has them: writable by the group."""
    listing = subprocess.run(("git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"),
                             capture_output=True)
    if listing.returncode == 0:
        names = listing.stdout.decode("utf-8").split("\0")
    else:
        # Not a git checkout: scripts/package takes all but the build folders.
        names = [os.path.relpath(os.path.join(top, name), SOURCE)
                 for top, dirs, files in os.walk(SOURCE)
                 for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]
                 if not (os.path.relpath(top, SOURCE) + "/").startswith(("build", ".git/"))
                 and "__pycache__" not in top]
        names = [n for n in names if not n.startswith(("build", ".git"))]
    for name in names:
        path = os.path.join(SOURCE, name)
        if not name or not os.path.lexists(path):
            continue
        copy = os.path.join(folder, name)
        os.makedirs(os.path.dirname(copy), mode=0o775, exist_ok=True)
        if os.path.islink(path):
            os.symlink(os.readlink(path), copy)
        else:
            shutil.copyfile(path, copy)
            os.chmod(copy, stat.S_IMODE(os.stat(path).st_mode) | 0o664)
    for top, dirs, _ in os.walk(folder):
        for name in dirs:
            os.chmod(os.path.join(top, name), 0o775)


def archive_members(data):
    """Each member of a tar archive (its bytes, compressed or not): its type, mode, owners,
    time, link and the hash of its content."""
    members = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        for member in archive:
            content = archive.extractfile(member).read() if member.isfile() else b""
            members[member.name] = (member.type, oct(member.mode), member.uid, member.gid, member.uname,
                                    member.gname, member.mtime, member.linkname, hashlib.sha256(content).hexdigest())
    return members


def archives(path):
    """The archives that a built file is made of, by name: a .deb's control and data members,
    a .dsc's tarballs."""
    if path.endswith(".deb"):
        return {part: subprocess.run(("dpkg-deb", option, path), capture_output=True, check=True).stdout
                for part, option in (("control", "--ctrl-tarfile"), ("data", "--fsys-tarfile"))}
    names = [line.split()[-1] for line in deb_fields(path)["Files"].splitlines() if line]
    found = {}
    for name in names:
        with open(os.path.join(os.path.dirname(path), name), "rb") as f:
            found[name] = f.read()
    return found


def differences(one, other):
    """What differs between two builds of a .deb or a .dsc: the lines of the .dsc, and each
    member of their archives whose type, mode, owners, time, link or content differ."""
    said = []
    if one.endswith(".dsc"):
        with open(one) as a, open(other) as b:
            lines_a, lines_b = a.read().splitlines(), b.read().splitlines()
        said += ["%s: %r against %r" % (os.path.basename(one), x, y) for x, y in zip(lines_a, lines_b) if x != y]
    first, second = archives(one), archives(other)
    for part in sorted(set(first) | set(second)):
        if part not in first or part not in second:
            said.append("%s: only in one build" % part)
            continue
        a, b = archive_members(first[part]), archive_members(second[part])
        fields = ("type", "mode", "uid", "gid", "owner", "group", "mtime", "link", "content")
        for name in sorted(set(a) | set(b)):
            if name not in a or name not in b:
                said.append("%s: %s only in one build" % (part, name))
            elif a[name] != b[name]:
                said.append("%s: %s: %s" % (part, name, ", ".join(
                    "%s %s against %s" % (field, x, y) for field, x, y in zip(fields, a[name], b[name]) if x != y)))
        if list(a) != list(b) and set(a) == set(b):
            said.append("%s: the members in another order" % part)
        if a == b and first[part] != second[part]:
            said.append("%s: the same members, packed differently" % part)
    return said


def next_package():
    """The next release, built once a run by scripts/package from a checkout of the tree with a
    changed example and a changelog entry dated a year ahead of the clock (as on a machine whose
    clock is behind): its version, its folder and the checkout."""
    if "next" in _builds:
        return _builds["next"]
    folder = tempfile.mkdtemp(prefix="thermel-package-next-")
    unittest.addModuleCleanup(shutil.rmtree, folder)
    checkout = os.path.join(folder, "checkout")
    group_writable_checkout(checkout)
    with open(os.path.join(checkout, "dist", "thermel.ini.example"), "a") as f:
        f.write("; An example that changed in the next release.\n")
    version = package_version() + "+next1"
    ahead = email.utils.format_datetime(datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                                        + datetime.timedelta(days=366))
    with open(os.path.join(checkout, "debian", "changelog")) as f:
        changelog = f.read()
    with open(os.path.join(checkout, "debian", "changelog"), "w") as f:
        f.write("thermel (%s) unstable; urgency=medium\n\n  * The example changed.\n\n"
                " -- thermel developers <thermel@example.org>  %s\n\n" % (version, ahead))
        f.write(changelog)
    _builds["next"] = (version, build_package(os.path.join(folder, "out"), source=checkout), checkout)
    return _builds["next"]


def deb_fields(path):
    """The fields of a .dsc or .changes file (deb822), continuation lines joined by newlines."""
    fields, name = {}, None
    with open(path) as f:
        for line in f:
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line.strip()
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
    return fields


def elf_programs(root):
    return [os.path.join(root, "usr/lib/thermel", p) for p in PROGRAMS]


@unittest.skipUnless(os.environ.get("THERMEL_PACKAGE_TEST") == "1", "the package is tested in the plain build only")
@unittest.skipUnless(shutil.which("dh_auto_configure"), "debhelper is not installed")
class BuildTimeTests(unittest.TestCase):
    def test_run_by_debians_python(self):
        # debian/rules' configuration, with another python3 first on PATH (as a pyenv shim is):
        # the end-to-end tests of the build still run with /usr/bin/python3, of the Build-Depends.
        with tempfile.TemporaryDirectory(prefix="thermel-rules-") as folder:
            checkout = os.path.join(folder, "checkout")
            group_writable_checkout(checkout)
            shims = os.path.join(folder, "shims")
            os.mkdir(shims)
            with open(os.path.join(shims, "python3"), "w") as f:
                f.write('#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
            os.chmod(os.path.join(shims, "python3"), 0o755)
            env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
            env.pop("DEB_BUILD_OPTIONS", None)
            done = run(os.path.join(checkout, "debian", "rules"), "override_dh_auto_configure", cwd=checkout, env=env)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            tests = run("ctest", "--test-dir", os.path.join(checkout, "obj-" + HOST_TYPE), "--show-only=json-v1")
            self.assertEqual(tests.returncode, 0, tests.stderr)
            commands = {t["name"]: t["command"][0] for t in json.loads(tests.stdout)["tests"] if t["name"].startswith("e2e-")}
            self.assertTrue(commands)
            self.assertEqual({name: command for name, command in commands.items() if command != "/usr/bin/python3"}, {})


@unittest.skipUnless(os.environ.get("THERMEL_PACKAGE_TEST") == "1", "the package is tested in the plain build only")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = build_package()
        cls.version = package_version()
        name = lambda package, kind: os.path.join(cls.dir, "%s_%s_%s.%s" % (package, cls.version, ARCH, kind))
        cls.deb, cls.dbgsym, cls.changes = name("thermel", "deb"), name("thermel-dbgsym", "deb"), name("thermel", "changes")
        cls.dsc = os.path.join(cls.dir, "thermel_%s.dsc" % cls.version)
        cls.root = tempfile.mkdtemp(prefix="thermel-package-root-")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        run("dpkg-deb", "-x", cls.dbgsym, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def field(self, name, deb=None):
        return run("dpkg-deb", "-f", deb or self.deb, name).stdout.strip()

    def test_source_package(self):
        dsc = deb_fields(self.dsc)
        self.assertEqual((dsc["Source"], dsc["Version"], dsc["Format"]), ("thermel", self.version, "3.0 (quilt)"))
        self.assertEqual(dsc["Standards-Version"], "4.6.2")
        build_depends = [d.strip() for d in dsc["Build-Depends"].split(",")]
        for package in ("debhelper-compat (= 13)", "cmake (>= 3.25)", "libiniparser-dev", "libhidapi-dev",
                        "libcurl4-openssl-dev", "nlohmann-json3-dev", "umockdev <!nocheck>", "libgtest-dev <!nocheck>"):
            self.assertIn(package, build_depends)
        with open(os.path.join(SOURCE, "debian", "control")) as f:
            source = f.read().split("\n\n")[0]
        self.assertIn("\nRules-Requires-Root: no", source)
        self.assertIn("\nSection: misc", source)
        tarballs = ["thermel_%s.debian.tar.xz" % self.version, "thermel_%s.orig.tar.gz" % self.version.split("-")[0]]
        self.assertEqual(sorted(line.split()[-1] for line in dsc["Files"].splitlines() if line), tarballs)
        # The .changes carries the source package and both binary packages (the original
        # tarball only with a first Debian revision).
        files = [line.split()[-1] for line in deb_fields(self.changes)["Files"].splitlines() if line]
        expected = [os.path.basename(p) for p in (self.dsc, self.deb, self.dbgsym)] + tarballs[:1] + \
            ["thermel_%s_%s.buildinfo" % (self.version, ARCH)]
        self.assertEqual(sorted(f for f in files if not f.endswith(".orig.tar.gz")), sorted(expected))

    def test_metadata(self):
        self.assertEqual((self.field("Package"), self.field("Version")), ("thermel", self.version))
        depends = [d.strip() for d in self.field("Depends").split(",")]
        # The script's curl and certificates, the user's systemd-sysusers, and the libraries.
        for package in ("curl", "ca-certificates", "systemd | systemd-standalone-sysusers"):
            self.assertIn(package, depends)
        for package in ("libiniparser1", "libhidapi-libusb0", "libcurl4"):
            self.assertIn(package, [d.split()[0] for d in depends])
        for line in self.field("Description").splitlines():
            self.assertLess(len(line), 80, line)
        with tempfile.TemporaryDirectory() as control:
            run("dpkg-deb", "-e", self.deb, control)
            # No conffile: thermel.ini is the administrator's, made once by the postinst.
            self.assertFalse(os.path.exists(os.path.join(control, "conffiles")))
            for script in ("postinst", "prerm", "postrm"):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(control, script)).st_mode), 0o755)
                self.assertEqual(run("sh", "-n", os.path.join(control, script)).returncode, 0, script)
            with open(os.path.join(control, "postinst")) as f:
                postinst = f.read()
            # The units are known to systemd before any restarts.
            self.assertLess(postinst.index("daemon-reload"), postinst.index("try-restart"))
            self.assertIn('systemd-sysusers ${DPKG_ROOT:+--root="$DPKG_ROOT"} thermel.conf', postinst)
        self.assertEqual(self.field("Package", self.dbgsym), "thermel-dbgsym")

    def test_contents(self):
        listing = tree(self.root)
        expected = {
            "usr/lib/thermel/thermel": "f0o755", "usr/lib/thermel/limitview": "f0o755",
            "usr/lib/thermel/thermel-stop-notice": "f0o755", "usr/lib/thermel/thermel-heartbeat": "f0o755",
            "usr/lib/thermel/thermel-bot": "f0o755", "lib/systemd/system/thermel-bot.service": "f0o644",
            "usr/lib/thermel/thermel-mqtt": "f0o755", "lib/systemd/system/thermel-mqtt.service": "f0o644",
            "usr/share/man/man8/thermel-mqtt.8.gz": "f0o644",
            "usr/lib/thermel/chatpush-send.sh": "f0o755", "usr/lib/thermel/thermel.ini.example": "f0o644",
            "usr/lib/thermel/thermel.ini": "-> /etc/thermel/thermel.ini", "usr/bin/limitview": "-> ../lib/thermel/limitview",
            "lib/systemd/system/thermel.service": "f0o644",
            "lib/systemd/system/thermel-stop-notice.service": "f0o644",
            "lib/systemd/system/thermel-heartbeat.service": "f0o644", "lib/systemd/system/thermel-heartbeat.timer": "f0o644",
            "lib/udev/rules.d/70-thermel-rs500.rules": "f0o644", "usr/lib/sysusers.d/thermel.conf": "f0o644",
            "usr/share/man/man8/thermel.8.gz": "f0o644", "usr/share/man/man1/limitview.1.gz": "f0o644",
            "usr/share/thermel/prometheus/thermel.rules.yml": "f0o644",
            "usr/share/doc/thermel/copyright": "f0o644", "usr/share/doc/thermel/changelog.gz": "f0o644",
            "usr/share/doc/thermel/changelog.Debian.gz": "f0o644", "usr/share/lintian/overrides/thermel": "f0o644",
            "usr/share/metainfo/org.example.thermel.metainfo.xml": "f0o644",
            "usr/lib/thermel/thermel-history": "f0o755", "usr/lib/thermel/thermel-chart": "f0o755",
            "usr/bin/thermel-chart": "-> ../lib/thermel/thermel-chart", "lib/systemd/system/thermel-history.service": "f0o644",
            "usr/share/man/man1/thermel-chart.1.gz": "f0o644", "usr/lib/thermel/thermel-report": "f0o755",
            "lib/systemd/system/thermel-report.service": "f0o644", "lib/systemd/system/thermel-report.timer": "f0o644",
            "usr/lib/thermel/thermel-check": "f0o755", "usr/bin/thermel-check": "-> ../lib/thermel/thermel-check",
            "usr/share/man/man1/thermel-check.1.gz": "f0o644",
            "usr/share/man/man8/thermel-bot.8.gz": "f0o644", "usr/share/man/man8/thermel-history.8.gz": "f0o644",
            "usr/share/man/man8/thermel-report.8.gz": "f0o644", "usr/share/man/man8/thermel-heartbeat.8.gz": "f0o644",
            "usr/share/man/man8/thermel-stop-notice.8.gz": "f0o644"}
        files = {k: v for k, v in listing.items() if not v.startswith("d") and not k.startswith("usr/lib/debug/")
                 and k != "usr/share/doc/thermel-dbgsym"}
        self.maxDiff = None
        self.assertEqual(files, expected)
        self.assertEqual(listing["etc/thermel"], "d0o755")
        with gzip.open(os.path.join(self.root, "usr/share/doc/thermel/changelog.Debian.gz"), "rt") as f:
            self.assertTrue(f.read().startswith("thermel (%s) " % self.version))
        with gzip.open(os.path.join(self.root, "usr/share/doc/thermel/changelog.gz"), "rt") as f, \
                open(os.path.join(SOURCE, "CHANGELOG.md")) as upstream:
            self.assertEqual(f.read(), upstream.read())

    def test_every_program_has_its_page(self):
        folder = os.path.join(self.root, "usr/lib/thermel")
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue  # thermel.ini, the link to /etc/thermel
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            with self.subTest(program=name):
                self.assertTrue(any(os.path.exists(os.path.join(self.root, "usr/share/man/man%s/%s.%s.gz" % (s, name, s)))
                                    for s in "18"))

    def test_programs_stripped_with_their_symbols_in_the_debug_package(self):
        for program in elf_programs(self.root):
            with self.subTest(program=os.path.basename(program)):
                sections = run("readelf", "-W", "-S", program).stdout
                self.assertNotIn(" .symtab ", sections)
                self.assertNotIn(" .comment ", sections)
                build_id = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", program).stdout).group(1)
                debug = os.path.join(self.root, "usr/lib/debug/.build-id", build_id[:2], build_id[2:] + ".debug")
                self.assertTrue(os.path.exists(debug), debug)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_nothing(self):
        # The .changes: the source package, its .dsc, and both binary packages.
        done = run("lintian", "--pedantic", "--display-info", "--display-experimental",
                   "--fail-on", "error,warning,info,pedantic,experimental", self.changes)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual([line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:", "X:", "N:")], [])
        # Each override says why, in a comment above it (one comment may serve the overrides
        # of one tag that follow it).
        for name in ("thermel.lintian-overrides", "source/lintian-overrides"):
            with open(os.path.join(SOURCE, "debian", name)) as f:
                lines = f.read().splitlines()
            reason = False
            for line in lines:
                if not line.strip():
                    reason = False
                elif line.startswith("#"):
                    reason = True
                else:
                    self.assertTrue(reason, "%s: %s has no reason above it" % (name, line))

    @unittest.skipUnless(shutil.which("hardening-check"), "hardening-check (devscripts) is not installed")
    def test_built_with_the_hardening_flags(self):
        # PIE, the stack protector, _FORTIFY_SOURCE, full RELRO and BIND_NOW; control-flow
        # protection cannot be had on Debian 12 (debian/rules says why).
        for program in elf_programs(self.root):
            with self.subTest(program=os.path.basename(program)):
                done = run("hardening-check", "--nocfprotection", program)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The compiler's options, as GCC records them in the debug symbols: dpkg-buildflags'
        # alone, with the stack clash protection that hardening-check cannot see in code
        # without large frames.
        producers = set()
        for top, _, files in os.walk(os.path.join(self.root, "usr/lib/debug")):
            for name in files:
                strings = run("readelf", "-z", "-W", "-p", ".debug_str", os.path.join(top, name)).stdout
                producers.update(re.findall(r"GNU C\+\+\S* .*", strings))
        self.assertTrue(producers)
        for producer in producers:
            with self.subTest(producer=producer):
                for flag in ("-O2", "-g", "-fstack-protector-strong", "-fstack-clash-protection"):
                    self.assertIn(flag, producer.split())
                self.assertNotIn("-O3", producer.split())

    def test_dated_as_the_changelog_also_with_a_clock_behind_it(self):
        # The next release's entry is a year ahead of the clock: every file of its packages and
        # of its source package is dated as that entry all the same, and not by the clock.
        version, folder, checkout = next_package()
        with open(os.path.join(checkout, "debian", "changelog")) as f:
            entry = re.search(r"(?m)^ -- .*?>  (.*)$", f.read()).group(1)
        epoch = int(email.utils.parsedate_to_datetime(entry).timestamp())
        dsc = os.path.join(folder, "thermel_%s.dsc" % version)
        for path in [os.path.join(folder, "%s_%s_%s.deb" % (name, version, ARCH)) for name in ("thermel", "thermel-dbgsym")] + [dsc]:
            for part, data in archives(path).items():
                with self.subTest(file=os.path.basename(path), part=part):
                    dated = {name: member[6] for name, member in archive_members(data).items()}
                    self.assertEqual({name: when for name, when in dated.items() if when != epoch}, {})

    def test_reproducible(self):
        # The same tree built again in another folder, from a checkout made under umask 0002
        # (its files writable by the group) and under that umask: the same packages, byte for
        # byte. What differs is named member by member.
        with tempfile.TemporaryDirectory(prefix="thermel-package-again-") as other:
            checkout = os.path.join(other, "checkout")
            group_writable_checkout(checkout)
            again = build_package(os.path.join(other, "elsewhere"), source=checkout, umask=0o002)
            for path in (self.deb, self.dbgsym, self.dsc):
                again_path = os.path.join(again, os.path.basename(path))
                with self.subTest(file=os.path.basename(path)), open(path, "rb") as a, open(again_path, "rb") as b:
                    if a.read() != b.read():
                        self.fail("%s differs between two builds:\n%s" % (
                            os.path.basename(path), "\n".join(differences(path, again_path)) or "(no member differs)"))


# What the maintainer scripts could run that acts on the running system rather than on files.
HOST_COMMANDS = ("systemctl", "deb-systemd-invoke", "udevadm")
# The running system as the maintainer scripts look for it: systemd's and udev's folders in /run.
RUNNING_SYSTEM = 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system /run/udev && exec "$@"'


def running_system_can_be_shown():
    """Whether a mount namespace can be had here (not in every container)."""
    if "namespace" not in _builds:
        _builds["namespace"] = subprocess.run(("unshare", "--mount", "--propagation", "private", "sh", "-c",
                                               RUNNING_SYSTEM, "sh", "true"), capture_output=True).returncode == 0
    return _builds["namespace"]


@unittest.skipUnless(os.environ.get("THERMEL_PACKAGE_TEST") == "1", "the package is tested in the plain build only")
@unittest.skipUnless(os.geteuid() == 0, "dpkg --root needs root")
class Upgrade(unittest.TestCase):
    """The package installed, upgraded, removed and purged by dpkg in a root of its own
    (--root; the maintainer scripts run outside it with DPKG_ROOT, as for a system being
    bootstrapped), with no terminal and stdin closed, as apt does it unattended; nothing of the
    machine the scripts run on is touched."""

    @classmethod
    def setUpClass(cls):
        cls.first = build_package()
        cls.version = package_version()
        cls.deb = os.path.join(cls.first, "thermel_%s_%s.deb" % (cls.version, ARCH))
        # The next release: the same tree with a changed example and a changelog entry.
        cls.next_version, folder, checkout = next_package()
        cls.next_deb = os.path.join(folder, "thermel_%s_%s.deb" % (cls.next_version, ARCH))
        cls.next_example = os.path.join(checkout, "dist", "thermel.ini.example")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="thermel-dpkg-root-")
        self.addCleanup(shutil.rmtree, self.root)
        for folder in ("var/lib/dpkg/updates", "var/lib/dpkg/info", "var/lib/dpkg/triggers", "etc"):
            os.makedirs(os.path.join(self.root, folder))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()
        self.config = os.path.join(self.root, "etc/thermel/thermel.ini")
        # What would act on the machine the scripts run on rather than on the root: recorders
        # in their place, first on PATH.
        self.bin = tempfile.mkdtemp(prefix="thermel-dpkg-bin-")
        self.addCleanup(shutil.rmtree, self.bin)
        self.host_log = os.path.join(self.bin, "calls")
        for name in HOST_COMMANDS:
            with open(os.path.join(self.bin, name), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> %s\n' % (name, self.host_log))
            os.chmod(os.path.join(self.bin, name), 0o755)

    def host_calls(self):
        if not os.path.exists(self.host_log):
            return []
        with open(self.host_log) as f:
            return f.read().splitlines()

    def dpkg(self, *args):
        # The libraries and tools of the dependencies are the machine's own: the scripts run
        # there, as on a machine whose systemd and udev run (their folders in /run, in a mount
        # namespace of dpkg's own where one can be had), and touch nothing of it.
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH=self.bin + os.pathsep + os.environ["PATH"])
        command = ("dpkg", "--root=" + self.root, "--force-script-chrootless", "--force-depends",
                   "--log=/dev/null") + args
        if running_system_can_be_shown():
            command = ("unshare", "--mount", "--propagation", "private", "sh", "-c", RUNNING_SYSTEM, "sh") + command
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=120, env=env, start_new_session=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("conffile", done.stdout + done.stderr)
        self.assertEqual(self.host_calls(), [], "run on the machine by dpkg %s" % " ".join(args))
        return done

    def enabled(self):
        """The units enabled in the root: the links in its /etc/systemd/system."""
        top = os.path.join(self.root, "etc/systemd/system")
        return sorted(os.path.relpath(os.path.join(folder, name), top)
                      for folder, _, names in os.walk(top) for name in names)

    def overrides(self):
        """The root's mode overrides, as dpkg keeps them (the owners' names or numbers there)."""
        path = os.path.join(self.root, "var/lib/dpkg/statoverride")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def gid(self, name):
        with open(os.path.join(self.root, "etc/group")) as f:
            return int(next(line.split(":")[2] for line in f if line.split(":")[0] == name))

    def test_an_upgrade_keeps_the_configuration_and_asks_nothing(self):
        with open("/etc/passwd") as f:
            host_users = f.read()
        self.dpkg("-i", self.deb)
        # Only thermel.service is enabled, by the station's device; the history starts with it.
        self.assertEqual(self.enabled(), ["dev-rs500.device.wants/thermel.service"])
        # The user is made in the root, not on the machine the scripts run on.
        with open("/etc/passwd") as f:
            self.assertEqual(f.read(), host_users)
        with open(os.path.join(self.root, "etc/passwd")) as f:
            self.assertRegex(f.read(), r"(?m)^thermel:x:\d+:\d+:thermel weather station server:/nonexistent:/usr/sbin/nologin$")
        # The configuration is the example, readable by root and the group thermel only.
        with open(self.config) as f, open(os.path.join(SOURCE, "dist", "thermel.ini.example")) as example:
            self.assertEqual(f.read(), example.read())
        info = os.stat(self.config)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o640, 0, self.gid("thermel")))
        # No override: dpkg-statoverride, run outside the root, would name the group as that
        # machine knows its number.
        self.assertEqual(self.overrides(), "")

        with open(self.config, "a") as f:
            f.write("[BOT]\ntoken = 123:abc\nchat_id = 111\n")
        with open(self.config) as f:
            edited = f.read()
        self.dpkg("-i", self.next_deb)
        with open(self.config) as f:
            self.assertEqual(f.read(), edited)
        info = os.stat(self.config)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_gid), (0o640, self.gid("thermel")))
        # The new example is there to compare with.
        with open(os.path.join(self.root, "usr/lib/thermel/thermel.ini.example")) as f, open(self.next_example) as example:
            self.assertEqual(f.read(), example.read())

        self.dpkg("--remove", "thermel")
        with open(self.config) as f:
            self.assertEqual(f.read(), edited)
        os.makedirs(os.path.join(self.root, "var/lib/thermel"))
        open(os.path.join(self.root, "var/lib/thermel/started"), "w").close()
        self.dpkg("--purge", "thermel")
        for gone in ("etc/thermel", "var/lib/thermel", "usr/lib/thermel"):
            self.assertFalse(os.path.exists(os.path.join(self.root, gone)), gone)
        self.assertEqual(self.overrides(), "")

    def test_the_install_prints_what_thermel_check_finds(self):
        # The example checks clean; a configuration with a fault gets its line at the upgrade,
        # and the upgrade goes on.
        first = self.dpkg("-i", self.deb)
        self.assertNotIn("thermel.ini:", first.stdout + first.stderr)
        with open(self.config, "a") as f:
            f.write("[1]\nname = Fridge\ntu1 = 7,5\n")
        with open(self.config) as f:
            line = f.read().count("\n")
        done = self.dpkg("-i", self.next_deb)
        self.assertIn("%s:%d: tu1: the threshold 7,5 is no decimal number: thermel reads it as 7.0 \u00b0C\n"
                      % (self.config, line), done.stdout)

    def test_what_the_administrator_chose_stays(self):
        # A mode of one's own, and a configuration deleted: an upgrade changes neither.
        self.dpkg("-i", self.deb)
        os.chmod(self.config, 0o600)
        os.chown(self.config, 0, 0)
        self.dpkg("-i", self.next_deb)
        info = os.stat(self.config)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_gid), (0o600, 0))
        os.unlink(self.config)
        self.dpkg("-i", self.next_deb)
        self.assertFalse(os.path.exists(self.config))
        # After a purge, installing again makes it anew.
        self.dpkg("--purge", "thermel")
        self.dpkg("-i", self.next_deb)
        with open(self.config) as f, open(self.next_example) as example:
            self.assertEqual(f.read(), example.read())


if __name__ == "__main__":
    unittest.main()
