"""A cross-built limitview (run under qemu's user emulation by scripts/test-emulated) against
the native one: the same bytes, the same status, on the example and on every fuzz seed."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import LIMITVIEW

SOURCE = os.environ.get("THERMEL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
NATIVE = os.environ.get("THERMEL_NATIVE_BUILD")

# The fuzz target's selectors, indexed by the seed's second byte.
SELECTORS = ("tu", "td", "tux", "xtd", "xy", "tdtu", "TU", "")


def cases():
    """(name, configuration bytes, arguments): the seeds of the listing tool's fuzz target as that
    target runs them, and the example, the demo's and the configuration target's seeds with
    each command line a user would type."""
    for path in sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "limitview", "*"))):
        with open(path, "rb") as f:
            data = f.read()
        if len(data) >= 2:
            rows = str((data[0] - 256 if data[0] > 127 else data[0]) * 3)
            arguments = [SELECTORS[data[1] % 8]] + ([] if data[1] & 0x80 else [rows])
            yield "limitview/" + os.path.basename(path), data[2:], arguments
    texts = [os.path.join(SOURCE, "dist", "thermel.ini.example"), os.path.join(SOURCE, "demo", "thermel.ini")]
    texts += sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "config", "*")))
    for path in texts:
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        for arguments in ([], ["tu"], ["td"], ["tu", "3"], ["td", "1"], ["tu", "0"], ["td", "-2"], ["tx"]):
            yield os.path.relpath(path, SOURCE), data, arguments


def listing(program, folder, arguments):
    done = subprocess.run([program] + arguments, cwd=folder, capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@unittest.skipUnless(NATIVE, "THERMEL_NATIVE_BUILD names no native build to compare with")
class SameAsNative(unittest.TestCase):
    def test_listing_byte_for_byte(self):
        native = os.path.join(NATIVE, "limitview")
        folder = tempfile.mkdtemp(prefix="thermel-emulated-")
        self.addCleanup(shutil.rmtree, folder)
        count = 0
        for name, data, arguments in cases():
            with self.subTest(seed=name, arguments=arguments):
                with open(os.path.join(folder, "thermel.ini"), "wb") as f:
                    f.write(data)
                self.assertEqual(listing(os.path.abspath(LIMITVIEW), folder, arguments),
                                 listing(native, folder, arguments))
                count += 1
        self.assertGreater(count, 20)
        # Without a thermel.ini at all.
        os.unlink(os.path.join(folder, "thermel.ini"))
        self.assertEqual(listing(os.path.abspath(LIMITVIEW), folder, ["tu"]), listing(native, folder, ["tu"]))


if __name__ == "__main__":
    unittest.main()
