"""--on-crash=restart on the real MariaDB and PHP: kill -9 of the database server.

The launcher reports the crash by name and signal, waits its first delay,
restarts the whole installation, and the page answers again with the counter
where it was; the new server recovers without an error, and the stop at the
end shuts it down cleanly. As root and as an unprivileged owner.
"""

import os
import signal
import time
import unittest

from realinstall import AsRoot, AsUnprivilegedOwner, Launcher, wait_until
from survival_lib import CLEAN_SHUTDOWN, OwnInstallation, installation_processes

START_TIMEOUT = 120     # a cold MariaDB on a slow machine
BACK_WITHIN = 90        # from the kill until the page counts again
STOP_TIMEOUT = 60
CRASHED = '"MySQL" crashed: killed by SIGKILL\n'
DELAY = "Restarting the installation in 1 s (crash 1 within 10 minutes)...\n"
AFTER_CRASH = "Restarting the installation after the crash...\n"
ALL_ENDED = "All processes terminated.\n"


def database_pid(launcher):
    for pid in launcher.children():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[0].endswith(b"/bin/mysqld"):
                    return pid
        except OSError:
            continue
    return None


class CrashRestartMixin(OwnInstallation):

    def test_killed_database_comes_back(self):
        installation = self.installation
        launcher = Launcher(installation, self.as_uid, args=["--on-crash=restart"])
        self.addCleanup(launcher.stop)
        before = wait_until(lambda: (s := installation.status()) and s["ticks"] > 0 and s, START_TIMEOUT,
                            "the counter to tick", launcher.describe)
        pid = wait_until(lambda: database_pid(launcher), 10, "the database server", launcher.describe)
        mark = len(launcher.text())
        log_offset = len(installation.db_log())
        before = installation.status() or before

        killed_at = time.monotonic()
        os.kill(pid, signal.SIGKILL)
        after_delay = launcher.wait_for_sequence([CRASHED, DELAY, AFTER_CRASH, ALL_ENDED], 60, mark)
        after = wait_until(lambda: (s := installation.status()) and s["event_pid"] != before["event_pid"]
                           and s["ticks"] > before["ticks"] and s, BACK_WITHIN, "the page counting again",
                           launcher.describe)
        self.assertLess(time.monotonic() - killed_at, BACK_WITHIN, launcher.describe())
        self.assertGreater(after["ticks"], before["ticks"], "the counter went back")
        self.assertIsNone(launcher.process.poll(), "the launcher ended instead of restarting")
        self.assertIn("Starting MySQL...\n", launcher.text()[after_delay:])

        restart_log = installation.db_log()[log_offset:]
        self.assertIn("ready for connections", restart_log)
        errors = [line for line in restart_log.splitlines() if "[ERROR]" in line]
        self.assertEqual(errors, [], "the restarted server logged errors\n" + restart_log)

        stop_offset = len(installation.db_log())
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait(STOP_TIMEOUT), 0, launcher.describe())
        self.assertRegex(installation.db_log()[stop_offset:], CLEAN_SHUTDOWN, launcher.describe())
        self.assertEqual(installation_processes(installation.root), {}, launcher.describe())


class AsRootCrashRestart(AsRoot, CrashRestartMixin, unittest.TestCase):
    pass


class AsUnprivilegedCrashRestart(AsUnprivilegedOwner, CrashRestartMixin, unittest.TestCase):
    pass


if __name__ == "__main__":
    unittest.main()
