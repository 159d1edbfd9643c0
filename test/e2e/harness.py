"""Runs the built programs as a user would: thermel beside the emulated station, in a program
directory of its own with a thermel.ini and a notification script that records its arguments."""

import os
import resource
import shutil
import subprocess
import tempfile
import textwrap
import time
from dataclasses import dataclass, field

BUILD = os.environ.get("THERMEL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
THERMEL = os.path.join(BUILD, "thermel")
LIMITVIEW = os.path.join(BUILD, "limitview")
EMULATOR = os.path.join(BUILD, "emulator", "rs500-emulator")
ARGV_RECORDER = os.path.join(BUILD, "test", "argv-recorder")
FAIL_FORK = os.path.join(BUILD, "test", "libfail-fork.so")

# Records each call as one line, written at once so that action programs running meanwhile
# cannot cut into it: notify <argument count> [arg1] [arg2] [arg3]
RECORDING_SCRIPT = """#!/bin/sh
line="notify $#"
for a in "$@"; do line="$line [$a]"; done
printf '%s\\n' "$line" >> "$ACTION_LOG"
"""

START = "notify 3 [TOKEN] [111] [THERMEL  gestartet]"


def environment():
    env = dict(os.environ)
    # The sanitizer runtime cannot come first when umockdev's library is preloaded.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0:abort_on_error=0"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    return env


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    events: list = field(default_factory=list)
    folder: str = ""
    files: list = field(default_factory=list)  # what the run left in its folder
    collected: dict = field(default_factory=dict)  # name: (text, mode) of the files asked for

    def notifications(self):
        return [e for e in self.events if e.startswith("notify ")]

    def station(self):
        """The log of the station and its clock, without notifications and actions."""
        return [e for e in self.events if not e.startswith(("notify ", "action ", "zombies "))]

    def actions(self):
        return sorted(e for e in self.events if e.startswith("action "))


def ini(text):
    return textwrap.dedent(text).lstrip("\n")


BOT = ini("""
    [BOT]
    token = TOKEN
    chat_id = 111
    """)


class ProgramDir:
    """A temporary folder with the program directory "prog" inside it, where program (thermel
    unless said) stands beside thermel.ini (text, or bytes as they are) and the notification
    script."""

    def __init__(self, config, script=RECORDING_SCRIPT, files=None, program=THERMEL):
        self.root = tempfile.mkdtemp(prefix="thermel-test-")
        self.dir = os.path.join(self.root, "prog")
        os.mkdir(self.dir)
        self.events = os.path.join(self.root, "events")
        if isinstance(config, bytes):  # bytes that need not be UTF-8
            with open(os.path.join(self.dir, "thermel.ini"), "wb") as f:
                f.write(config)
        elif config is not None:
            with open(os.path.join(self.dir, "thermel.ini"), "w", encoding="utf-8", newline="") as f:
                f.write(config)
        if script is not None:
            self.write("chatpush-send.sh", script, 0o755)
        os.symlink(os.path.abspath(program), os.path.join(self.dir, os.path.basename(program)))
        for name, content in (files or {}).items():
            if content is ARGV_RECORDER:
                os.symlink(os.path.abspath(ARGV_RECORDER), os.path.join(self.dir, name))
            elif content is None:  # a plain file that is no program
                self.write(name, "not a program\n", 0o644)
            else:
                self.write(name, content, 0o755)

    def write(self, name, content, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(path, mode)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run_thermel(config, steps="", *, argv0="absolute", script=RECORDING_SCRIPT, files=None,
                time_scale=0, watch_children=False, timeout=60, emulate=True, limit_files=None,
                emulator_options=(), wrapper=(), user=None, config_mode=None, prepare=None, collect=()):
    """Runs thermel beside the emulated station playing `steps` (one poll a line) until it
    ends, which it does with status 3 once the script has run out and the station is gone.
    wrapper goes before thermel on its command line (valgrind); user runs it all as that uid;
    prepare is called with the program directory before the run; collect names files below
    the run's folder whose text and mode the run keeps, in Run.collected."""
    prog = ProgramDir(config, script, files)
    if prepare is not None:
        prepare(prog.dir)
    if config_mode is not None:
        os.chmod(os.path.join(prog.dir, "thermel.ini"), config_mode)
    if user is not None:
        os.chmod(prog.root, 0o777)
        os.chmod(prog.dir, 0o777)
    try:
        steps_path = os.path.join(prog.root, "steps")
        with open(steps_path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(steps))
        env = environment()
        env["ACTION_LOG"] = prog.events
        cwd = prog.root
        if argv0 == "absolute":
            program = os.path.join(prog.dir, "thermel")
        elif argv0 == "relative":
            program = "prog/thermel"
        else:  # bare: found on PATH, started from its own folder
            program = "thermel"
            cwd = prog.dir
            env["PATH"] = prog.dir + os.pathsep + env["PATH"]
        command = list(wrapper) + [program]
        if emulate:
            command = [EMULATOR, "--log", prog.events, "--time-scale", str(time_scale)] + \
                (["--watch-children"] if watch_children else []) + list(emulator_options) + \
                [steps_path, "--"] + command

        def world():
            if limit_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
            if user is not None:
                os.setgid(user)
                os.setuid(user)

        done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, timeout=timeout,
                              preexec_fn=world if limit_files is not None or user is not None else None)
        events = []
        if os.path.exists(prog.events):
            with open(prog.events, encoding="utf-8") as f:
                events = f.read().splitlines()
        files = sorted(os.path.relpath(os.path.join(top, name), prog.root)
                       for top, dirs, names in os.walk(prog.root) for name in dirs + names)
        collected = {}
        for name in collect:
            path = os.path.join(prog.root, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    collected[name] = (f.read(), os.stat(path).st_mode & 0o777)
        return Run(done.returncode, done.stdout.decode("utf-8", "replace"),
                   done.stderr.decode("utf-8", "replace"), events, prog.root, files, collected)
    finally:
        prog.cleanup()


def reply(*readings):
    """A step that answers with these readings in temp10 for sensors 0, 1, ..."""
    return "reply " + " ".join(str(r) for r in readings) + "\n"


REQUEST = "request 7b03407d00000000000000000000000000"
# One poll whose reply comes at once: open, request, the pause after the read, close, sleep.
def cycle(pollcycle=60, pauses=1):
    return ["open", REQUEST] + ["sleep 1"] * pauses + ["close", "sleep %d" % pollcycle]


def wait_until(probe, timeout=15, what="the condition", every=0.05, ignoring=()):
    """Calls probe every `every` seconds until it returns something true, and returns that;
    exceptions of the kinds in ignoring count as not yet."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            found = probe()
            if found:
                return found
        except ignoring:
            pass
        time.sleep(every)
    raise AssertionError("%s: not within %s s" % (what, timeout))


def stop_process(process, grace=10):
    """Ends a server a test started: SIGTERM, and SIGKILL when it is not gone within grace s."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Background:
    """thermel beside the emulated station, started and left running, so that a test can act at
    a chosen point of its run. Standard output and error go to files of their own, or with
    pipe=True both into one pipe, in the order written."""

    def __init__(self, config, steps, *, time_scale=1, script=RECORDING_SCRIPT, files=None, pipe=False,
                 emulator_options=()):
        self.prog = ProgramDir(config, script, files)
        steps_path = os.path.join(self.prog.root, "steps")
        with open(steps_path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(steps))
        env = environment()
        env["ACTION_LOG"] = self.prog.events
        self.out_path = os.path.join(self.prog.root, "stdout")
        self.err_path = os.path.join(self.prog.root, "stderr")
        if pipe:
            out, err = subprocess.PIPE, subprocess.STDOUT
        else:
            out, err = open(self.out_path, "wb"), open(self.err_path, "wb")
        self.process = subprocess.Popen(
            [EMULATOR, "--log", self.prog.events, "--time-scale", str(time_scale), *emulator_options, steps_path, "--",
             os.path.join(self.prog.dir, "thermel")], cwd=self.prog.root, env=env, stdout=out, stderr=err)
        if not pipe:
            out.close()
            err.close()

    def events(self):
        if not os.path.exists(self.prog.events):
            return []
        with open(self.prog.events, encoding="utf-8") as f:
            return f.read().splitlines()

    def wait_for(self, predicate, timeout=20):
        """Waits until predicate(events) holds; fails the test if it never does."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = self.events()
            if predicate(events):
                return events
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        raise AssertionError("never reached; events: %r" % self.events())

    def signal(self, number):
        # The emulator hands SIGINT and SIGTERM on to thermel.
        self.process.send_signal(number)

    def finish(self, timeout=30):
        """Waits for the end; returns the status, standard output and standard error (or the
        pipe's bytes as standard output)."""
        try:
            piped, _ = self.process.communicate(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        if piped is not None:
            return self.process.returncode, piped.decode("utf-8", "replace"), ""
        with open(self.out_path, "rb") as f:
            stdout = f.read().decode("utf-8", "replace")
        with open(self.err_path, "rb") as f:
            stderr = f.read().decode("utf-8", "replace")
        return self.process.returncode, stdout, stderr

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.prog.cleanup()
