"""`zarvo stop` from another directory ends a real installation: the launcher and every child,
with a clean MariaDB shutdown, as root and as an unprivileged owner; `zarvo status` shows it
running with the children's pids before.

Every wait polls against a deadline; the deadlines only bound a hang.
"""

import json
import os
import subprocess
import sys
import time
import unittest

from realinstall import AsRoot, AsUnprivilegedOwner, Installation, Launcher, pid_alive, user_prefix, wait_until
from survival_lib import CLEAN_SHUTDOWN, CRASH_RECOVERY, describe_processes, installation_processes

START_TIMEOUT = 120  # a cold MariaDB on a slow machine
STOP_BOUND = 60      # bounds a hang of the stop: the database's shutdown takes seconds


class ControlOfARealInstallation:
    """Mixed into a unittest.TestCase with AsRoot or AsUnprivilegedOwner."""

    def command(self, installation, *words, timeout):
        return subprocess.run(user_prefix(self.as_uid) + [installation.path("bin", "zarvo")] + list(words),
                              cwd="/", stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def test_stop_from_another_directory_ends_everything_cleanly(self):
        installation = Installation(owner_uid=self.as_uid)
        self.addCleanup(installation.remove)
        installation.build()
        launcher = Launcher(installation, self.as_uid)
        self.addCleanup(launcher.stop)
        try:
            wait_until(lambda: (s := installation.status()) and s["ticks"] >= 1, START_TIMEOUT,
                       "the counter to tick", launcher.describe)
            children = launcher.children()
            self.assertEqual(len(children), 3, launcher.describe())
            shown = self.command(installation, "status", "--json", timeout=30)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            status = json.loads(shown.stdout)
            self.assertEqual(status["phase"], "running")
            self.assertEqual(status["web_port"], installation.port)
            self.assertEqual({c["pid"] for c in status["children"]}, children)

            log_offset = len(installation.db_log())
            began = time.monotonic()
            stopped = self.command(installation, "stop", timeout=STOP_BOUND)
            sys.stderr.write("\nzarvo stop took %.2f s:\n%s" % (time.monotonic() - began, stopped.stdout))
            self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr + launcher.describe())
            self.assertTrue(stopped.stdout.endswith("zarvo has ended\n"), stopped.stdout)
            self.assertIn("waiting for MySQL (pid ", stopped.stdout)
            self.assertIn("MySQL (pid ", stopped.stdout)
            # The command ends only once the launcher and every child have.
            self.assertIsNotNone(launcher.process.poll(), "zarvo stop ended before the launcher")
            self.assertEqual(launcher.wait(5), 0, launcher.describe())
            left = {pid for pid in children if pid_alive(pid)}
            self.assertEqual(left, set(), "children outlived the stop")
            self.assertEqual(installation_processes(installation.root), {},
                             describe_processes(installation_processes(installation.root)))
            self.assertIn("Stop requested from the command line", launcher.text())
            shutdown_log = installation.db_log()[log_offset:]
            self.assertRegex(shutdown_log, CLEAN_SHUTDOWN, launcher.describe())
            self.assertNotRegex(installation.db_log(), CRASH_RECOVERY)
            self.assertFalse(os.path.exists(installation.path("lib", "zarvo_db.pid")))
            self.assertFalse(os.path.exists(installation.path("lib", "zarvo.ctl")))
            after = self.command(installation, "status", timeout=30)
            self.assertEqual((after.returncode, after.stdout), (3, "zarvo is not running\n"))
        except BaseException:
            sys.stderr.write("\n=== launcher\n%s\n" % launcher.describe())
            raise


class ControlAsRoot(AsRoot, ControlOfARealInstallation, unittest.TestCase):
    pass


class ControlAsUnprivilegedOwner(AsUnprivilegedOwner, ControlOfARealInstallation, unittest.TestCase):
    pass


if __name__ == "__main__":
    unittest.main()
