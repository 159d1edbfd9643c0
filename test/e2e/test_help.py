"""The command line every installed program but thermel and limitview shares: --help, --version
and an unknown option, for each program the build installs (its list, installed-programs, is
written by CMake from the programs it installs, so a program added there is tested here)."""

import os
import re
import subprocess
import unittest

from harness import BUILD, environment

SOURCE = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
# Their command lines are fixed: thermel takes none, limitview its selector and row count.
FIXED = {"thermel", "limitview"}


def installed_programs():
    with open(os.path.join(BUILD, "installed-programs")) as f:
        return [line.strip() for line in f if line.strip()]


def version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(thermel VERSION ([0-9.]+)", f.read()).group(1)


def run(program, *arguments):
    # In an empty folder: a program that started its job instead would find no thermel.ini
    # and say so, or wait.
    return subprocess.run([os.path.join(BUILD, program), *arguments], capture_output=True, text=True, timeout=30,
                          env=environment(), cwd="/", stdin=subprocess.DEVNULL)


def usage_line(program, text):
    """The usage from its first line to the next empty one (a long one goes on, indented)."""
    lines = text.split("\n\n")[0].splitlines()
    return lines if lines and lines[0].startswith("usage: %s" % program) else None


class CommandLine(unittest.TestCase):
    def test_the_list_holds_the_programs_built(self):
        programs = installed_programs()
        self.assertTrue({"thermel", "limitview", "thermel-bot", "thermel-chart"} <= set(programs), programs)
        for program in programs:
            self.assertTrue(os.access(os.path.join(BUILD, program), os.X_OK), program)

    def test_help_version_and_an_unknown_option(self):
        cases = (
            # arguments, status, what stdout holds, what stderr holds
            (("--help",), 0, "help", ""),
            (("--version",), 0, "version", ""),
            (("--no-such-option",), 2, "", "unknown"),
            (("--help", "--no-such-option"), 0, "help", ""),
            (("--no-such-option", "--help"), 2, "", "unknown"),
        )
        programs = [p for p in installed_programs() if p not in FIXED]
        self.assertGreaterEqual(len(programs), 7)
        for program in programs:
            for arguments, status, out, err in cases:
                with self.subTest(program=program, arguments=arguments):
                    done = run(program, *arguments)
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                    if out == "help":
                        usage = usage_line(program, done.stdout)
                        self.assertIsNotNone(usage, done.stdout)
                        # Every line fits a terminal; the help names the options and the page.
                        for line in done.stdout.splitlines():
                            self.assertLessEqual(len(line), 79, line)
                        self.assertIn("\n  --help ", done.stdout)
                        self.assertIn("\n  --version ", done.stdout)
                        page = re.search(r"The manual page: %s\(([18])\)\n$" % re.escape(program), done.stdout)
                        self.assertIsNotNone(page, done.stdout)
                        self.assertTrue(os.path.exists(os.path.join(BUILD, "man", "%s.%s" % (program, page.group(1)))))
                        # The usage that an error shows is the one --help shows.
                        self.assertEqual(run(program, "--no-such-option").stderr.splitlines()[1:], usage)
                    elif out == "version":
                        self.assertEqual(done.stdout, "%s (thermel) %s\n" % (program, version()))
                    else:
                        self.assertEqual(done.stdout, "")
                    if err == "unknown":
                        lines = done.stderr.splitlines()
                        self.assertEqual(lines[0], "%s: unrecognized option '--no-such-option'" % program)
                        self.assertEqual(usage_line(program, "\n".join(lines[1:])), lines[1:])
                    else:
                        self.assertEqual(done.stderr, "")

    def test_command_lines_a_program_cannot_use(self):
        # Each is refused before the program reads anything: status 2, a line that says why
        # (or none where the usage says it), and the usage.
        cases = (
            ("thermel-bot", ("--setup", "extra"), "thermel-bot: takes no operand: 'extra'"),
            ("thermel-mqtt", ("extra",), "thermel-mqtt: takes no operand: 'extra'"),
            ("thermel-history", ("--replay",), None),
            ("thermel-history", ("export.prom",), None),
            ("thermel-chart", ("--period",), "thermel-chart: option '--period' requires an argument"),
            ("thermel-chart", ("--s",), "thermel-chart: option '--s' is ambiguous; possibilities: '--svg' '--summary'"),
            ("thermel-stop-notice", ("--start", "/dev/rs500"), None),
            ("thermel-stop-notice", ("/dev/rs500", "/dev/other"), "thermel-stop-notice: too many operands: '/dev/other'"),
        )
        for program, arguments, why in cases:
            with self.subTest(program=program, arguments=arguments):
                done = run(program, *arguments)
                lines = done.stderr.splitlines()
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                if why is not None:
                    self.assertEqual(lines[0], why)
                    lines = lines[1:]
                self.assertEqual(usage_line(program, "\n".join(lines)), lines)
                self.assertTrue(lines, done.stderr)


if __name__ == "__main__":
    unittest.main()
