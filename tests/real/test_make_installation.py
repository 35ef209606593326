"""What the installation builder refuses before it installs or creates anything."""

import os
import shutil
import subprocess
import tempfile
import unittest

from realinstall import MAKE_INSTALLATION

SOCKET_SUFFIX = "/lib/zarvo_db.sock"
SUN_PATH_MAX = 107


class RefusedRoots(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zarvo-mi-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.base, True)

    def run_builder(self, *args):
        return subprocess.run([MAKE_INSTALLATION, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=60)

    def test_refusals_leave_nothing_behind(self):
        # The longest root whose socket path still fits, plus one byte.
        too_long = self.base + "/" + "r" * (SUN_PATH_MAX - len(SOCKET_SUFFIX) - len(self.base))
        self.assertEqual(len(too_long + SOCKET_SUFFIX), SUN_PATH_MAX + 1)
        root = os.path.join(self.base, "root")
        cases = [
            ("socket path one byte too long", [too_long], "too long"),
            ("socket path far too long", [self.base + "/" + "x" * 200], "too long"),
            ("port zero", [root, "--port", "0"], "--port"),
            ("port above 65535", [root, "--port", "65536"], "--port"),
            ("port not a number", [root, "--port", "80x"], "--port"),
            ("port missing", [root, "--port"], "--port"),
            ("unknown option", [root, "--frobnicate"], "unknown option"),
            ("no root", [], "usage"),
            ("two roots", [root, root + "2"], "one ROOT"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = self.run_builder(*args)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(message, result.stdout)
                self.assertEqual(os.listdir(self.base), [], "the refused run created files")

    def test_too_long_root_is_explained_with_the_limit(self):
        result = self.run_builder(self.base + "/" + "x" * 200)
        self.assertIn("at most %d bytes" % (SUN_PATH_MAX - len(SOCKET_SUFFIX)), result.stdout)


if __name__ == "__main__":
    unittest.main()
