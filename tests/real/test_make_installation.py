"""What the installation builder refuses before it installs or creates anything, and the roots
whose path the database's own installer could not take."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from realinstall import MAKE_INSTALLATION, Installation, Launcher, launcher_binary, skip_unless_runnable, wait_until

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


class AwkwardRoots(unittest.TestCase):
    """Blanks, wildcards and quotes in the root's path: the database's installer splits its
    arguments at blanks and expands wildcards, the rest of the installation must not care."""

    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()

    def test_a_root_with_blanks_and_wildcards_is_built_and_serves_the_page(self):
        installation = Installation()
        self.addCleanup(installation.remove)
        installation.root = os.path.join(installation.base, "the game's root [1] * ?")
        # What the installer would find when it splits and expands the path.
        os.mkdir(os.path.join(installation.base, "the"))
        output = installation.build()
        self.assertTrue(os.path.isfile(installation.path("db", "mysql_upgrade_info")), output)
        self.assertEqual(os.listdir(os.path.join(installation.base, "the")), [])
        self.assertEqual(sorted(os.listdir(installation.base)), ["the", "the game's root [1] * ?"])
        # The link the installer went through is gone with its directory.
        for link in glob.glob("/tmp/zarvo-install.*/root"):
            self.assertNotEqual(os.path.realpath(link), installation.root, "the installer's link was left")

        launcher = Launcher(installation)
        self.addCleanup(launcher.stop)
        try:
            status = wait_until(lambda: (s := installation.status()) and s["ticks"] >= 1 and s, 120,
                                "the counter to tick", launcher.describe)
            self.assertIsNotNone(status["event_pid"])
            code, body = installation.page()
            self.assertEqual(code, 200)
            self.assertIn("Zarvo demo game", body)
        except BaseException:
            sys.stderr.write("\n=== launcher\n%s\n" % launcher.describe())
            raise


if __name__ == "__main__":
    unittest.main()
