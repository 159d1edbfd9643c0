"""What users install: the program directory from cmake --install, the man pages, the service
unit and the Debian package."""

import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

from fake_telegram import FakeTelegram
from harness import BUILD, EMULATOR, environment

SOURCE = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


def package_version():
    """The version of the package: the project's, from CMakeLists.txt, and the Debian revision."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        text = f.read()
    return "%s-%s" % (re.search(r"project\(thermel VERSION ([0-9.]+)", text).group(1),
                      re.search(r"CPACK_DEBIAN_PACKAGE_RELEASE ([0-9]+)", text).group(1))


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
            "thermel-report": "f0o755",
            "thermel.ini.example": "f0o644", "share": "d0o755", "share/man": "d0o755",
            "share/man/man1": "d0o755", "share/man/man8": "d0o755",
            "share/man/man1/limitview.1": "f0o644", "share/man/man8/thermel.8": "f0o644",
            "share/man/man8/thermel-mqtt.8": "f0o644",
            "share/thermel": "d0o755", "share/thermel/prometheus": "d0o755",
            "share/thermel/prometheus/thermel.rules.yml": "f0o644"})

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


class Documents(unittest.TestCase):
    def test_man_pages_render_without_warnings(self):
        for page in ("thermel.8", "thermel-mqtt.8", "limitview.1", "thermel-chart.1"):
            with self.subTest(page=page):
                env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
                done = run("man", "--warnings", "-E", "UTF-8", "-l", os.path.join(BUILD, "man", page), env=env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertIn("EXIT STATUS", done.stdout)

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


@unittest.skipUnless(os.environ.get("THERMEL_PACKAGE_TEST") == "1", "the package is tested in the plain build only")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="thermel-package-")
        for command in (("cmake", "-S", SOURCE, "-B", cls.build, "-DTHERMEL_PACKAGE=ON", "-DTHERMEL_TESTS=OFF",
                         "-DCMAKE_INSTALL_PREFIX=/"),
                        ("cmake", "--build", cls.build, "-j", str(os.cpu_count() or 2)),
                        ("cpack", "-G", "DEB")):
            done = run(*command, cwd=cls.build)
            assert done.returncode == 0, done.stdout + done.stderr
        cls.deb = os.path.join(cls.build, "thermel_%s_%s.deb" % (package_version(), run("dpkg", "--print-architecture").stdout.strip()))
        cls.root = os.path.join(cls.build, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_metadata(self):
        self.assertEqual((self.field("Package"), self.field("Version")), ("thermel", package_version()))
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        # The script's curl and certificates, the user's adduser, and the libraries.
        for package in ("curl", "ca-certificates", "adduser", "libiniparser1", "libhidapi-libusb0", "libcurl4"):
            self.assertIn(package, depends)
        for line in self.field("Description").splitlines():
            self.assertLess(len(line), 80, line)
        with tempfile.TemporaryDirectory() as control:
            run("dpkg-deb", "-e", self.deb, control)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read(), "/etc/thermel/thermel.ini\n")
            for script in ("postinst", "prerm", "postrm"):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(control, script)).st_mode), 0o755)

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
            "etc/thermel/thermel.ini": "f0o644", "lib/systemd/system/thermel.service": "f0o644",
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
            "lib/systemd/system/thermel-report.service": "f0o644", "lib/systemd/system/thermel-report.timer": "f0o644"}
        self.assertEqual({k: v for k, v in listing.items() if not v.startswith("d")}, expected)
        with open(os.path.join(self.root, "etc/thermel/thermel.ini")) as f, \
                open(os.path.join(SOURCE, "dist", "thermel.ini.example")) as example:
            self.assertEqual(f.read(), example.read())
        with gzip.open(os.path.join(self.root, "usr/share/doc/thermel/changelog.Debian.gz"), "rt") as f:
            self.assertTrue(f.read().startswith("thermel (%s) " % package_version()))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_nothing(self):
        done = run("lintian", "--pedantic", "--fail-on", "error,warning,info,pedantic", self.deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual([line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:")], [])

    @unittest.skipUnless(shutil.which("hardening-check"), "hardening-check (devscripts) is not installed")
    def test_built_with_the_hardening_flags(self):
        # PIE, the stack protector, _FORTIFY_SOURCE, full RELRO and BIND_NOW; control-flow
        # protection needs a flag that Debian 12's dpkg-buildflags does not give.
        for program in ("thermel", "limitview", "thermel-stop-notice", "thermel-heartbeat", "thermel-bot", "thermel-mqtt"):
            with self.subTest(program=program):
                done = run("hardening-check", "--nocfprotection",
                           os.path.join(self.root, "usr/lib/thermel", program))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class MaintainerScripts(unittest.TestCase):
    """postinst and postrm on a root of their own (DPKG_ROOT, as dpkg gives it), with the
    commands they call standing in and recording their calls."""

    STUB = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CALLS"\n'
    # dpkg-statoverride keeps its overrides in a file of the test's.
    STATOVERRIDE = STUB + textwrap.dedent("""\
        case $1 in
          --list) grep -q " $2\\$" "$OVERRIDES" 2>/dev/null ;;
          --update) shift; echo "$2 $3 $4 $5" >> "$OVERRIDES" ;;
          --add) echo "$2 $3 $4 $5" >> "$OVERRIDES" ;;
        esac
        """)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="thermel-dpkg-root-")
        self.bin = os.path.join(self.root, "stub-bin")
        os.mkdir(self.bin)
        stubs = {"dpkg-statoverride": self.STATOVERRIDE, "getent": self.STUB + "exit 2\n"}
        for name in ("deb-systemd-helper", "deb-systemd-invoke", "adduser", "systemctl", "udevadm", "chgrp", "chmod",
                     "chown", "systemd-sysusers"):
            stubs.setdefault(name, self.STUB)
        for name, text in stubs.items():
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.calls = os.path.join(self.root, "calls")
        self.overrides = os.path.join(self.root, "overrides")

    def tearDown(self):
        shutil.rmtree(self.root)

    def script(self, name, *args):
        env = dict(os.environ, DPKG_ROOT=self.root, CALLS=self.calls, OVERRIDES=self.overrides,
                   PATH=self.bin + os.pathsep + "/usr/bin:/bin")
        done = run("sh", os.path.join(SOURCE, "dist", "debian", name), *args, env=env)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
            os.unlink(self.calls)
        return done, calls

    def statoverrides(self, calls):
        return [c for c in calls if c.startswith("dpkg-statoverride --add") or c.startswith("dpkg-statoverride --update")
                or c.startswith("dpkg-statoverride --remove")]

    def test_configure_with_or_without_the_configuration(self):
        # The administrator may have deleted it: the install goes through all the same.
        for present, expected in ((True, "dpkg-statoverride --update --add root thermel 0640 /etc/thermel/thermel.ini"),
                                  (False, "dpkg-statoverride --add root thermel 0640 /etc/thermel/thermel.ini")):
            with self.subTest(present=present):
                if os.path.exists(self.overrides):
                    os.unlink(self.overrides)
                config = os.path.join(self.root, "etc", "thermel", "thermel.ini")
                if present:
                    os.makedirs(os.path.dirname(config), exist_ok=True)
                    open(config, "w").close()
                elif os.path.exists(config):
                    os.unlink(config)
                done, calls = self.script("postinst", "configure", "")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(self.statoverrides(calls), [expected])
                self.assertIn("adduser --system --group --no-create-home --home /nonexistent --quiet thermel", calls)
                # A unit new to the system is enabled: the stand-in says it is.
                self.assertIn("deb-systemd-helper enable thermel.service", calls)
                # Not on the machine outside the root: no systemctl, udevadm or chown there.
                self.assertEqual([c for c in calls if c.split()[0] in ("systemctl", "udevadm", "chgrp", "chown")], [])

    def test_a_mode_the_administrator_set_stays(self):
        with open(self.overrides, "w") as f:
            f.write("root root 0600 /etc/thermel/thermel.ini\n")
        done, calls = self.script("postinst", "configure", "1.3-1")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(self.statoverrides(calls), [])

    def test_purge_removes_what_the_package_made(self):
        os.makedirs(os.path.join(self.root, "var", "lib", "thermel"))
        open(os.path.join(self.root, "var", "lib", "thermel", "started"), "w").close()
        os.makedirs(os.path.join(self.root, "etc", "thermel"))
        with open(self.overrides, "w") as f:
            f.write("root thermel 0640 /etc/thermel/thermel.ini\n")
        done, calls = self.script("postrm", "purge")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.statoverrides(calls), ["dpkg-statoverride --remove /etc/thermel/thermel.ini"])
        self.assertIn("deb-systemd-helper purge thermel.service thermel-heartbeat.timer thermel-bot.service "
                      "thermel-mqtt.service", calls)
        self.assertFalse(os.path.exists(os.path.join(self.root, "var", "lib", "thermel")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc", "thermel")))


if __name__ == "__main__":
    unittest.main()
