"""One launcher per installation on the real MariaDB and PHP, as root and as an unprivileged owner.

A launcher killed outright at moments across the database's start: the next start reports and
stops the server it left (a server that lost its SIGTERM in its first moments never ends by
itself) and serves the page. Two launchers started together: one of them is refused, names the
other, and disturbs nothing of it. The lock file removed while the game runs: a second launcher is
refused all the same, and the running database is not taken for one that outlived its launcher.
"""

import os
import signal
import subprocess
import time
import unittest

from realinstall import AsRoot, AsUnprivilegedOwner, pid_alive, user_prefix, wait_until
from survival_lib import CLEAN_SHUTDOWN, OwnInstallation, describe_processes, installation_processes

START_TIMEOUT = 120
STOP_TIMEOUT = 60
STARTING_MYSQL = "Starting MySQL...\n"
WAITING = "Waiting for MySQL startup...\n"
OUTLIVED = "A database server of this installation outlived its launcher (pid %d): stopping it\n"
REFUSED = "Another launcher runs this installation (pid %d)\n"
# Moments of the database's start at which the launcher is killed: so long after the launcher's
# start (as the fault was measured; the delay only picks the moment, nothing is timed), or as soon
# as the database's log shows the text.
KILL_MOMENTS = [0.05, 0.1, 0.15, 0.3, "Starting MariaDB", "InnoDB: Completed initialization of buffer pool"]
MARK_POLL = 0.002


class ClaimMixin(OwnInstallation):

    def wait_until_served(self, run):
        wait_until(self.installation.status, START_TIMEOUT,
                   "the page at http://127.0.0.1:%d/status.json" % self.installation.port, run.describe)

    def databases(self):
        return {pid for pid, cmdline in installation_processes(self.installation.root).items()
                if "--pid-file=" in cmdline}

    def wait_for_mark(self, run, offset, mark):
        """Polls the database's log for the mark against a deadline; False when the start got past
        the readiness wait first."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if mark in self.installation.db_log()[offset:]:
                return True
            if "Starting EventSystem" in run.text():
                return False
            time.sleep(MARK_POLL)
        self.fail("the database's log never showed %r\n%s" % (mark, run.describe()))

    def test_killed_during_the_database_start(self):
        for moment in KILL_MOMENTS:
            with self.subTest(moment=moment):
                offset = len(self.installation.db_log())
                first = self.launch()
                if isinstance(moment, float):
                    time.sleep(moment)
                else:
                    first.wait_for_text(WAITING, START_TIMEOUT)
                    self.wait_for_mark(first, offset, moment)
                first.signal(signal.SIGKILL)
                first.wait(10)
                left = self.databases()

                second = self.launch()
                self.wait_until_served(second)
                text = second.text()
                reported = {pid for pid in left if OUTLIVED % pid in text}
                for pid in left - reported:
                    # Not reported: it ended by itself on its launcher's death before the scan.
                    self.assertFalse(pid_alive(pid), "server %d left running\n%s" % (pid, second.describe()))
                for pid in reported:
                    self.assertFalse(pid_alive(pid), "server %d reported but not stopped" % pid)
                if reported:
                    self.assertLess(text.find("outlived its launcher"), text.find(STARTING_MYSQL),
                                    "the report comes before the start")
                type(self).orphans_seen += len(reported)
                self.assertEqual(len(self.databases()), 1, describe_processes(
                    installation_processes(self.installation.root)))
                stop_offset = len(self.installation.db_log())
                second.signal(signal.SIGTERM)
                self.assertEqual(second.wait(STOP_TIMEOUT), 0, second.describe())
                self.assertRegex(self.installation.db_log()[stop_offset:], CLEAN_SHUTDOWN)
                wait_until(lambda: not installation_processes(self.installation.root), STOP_TIMEOUT,
                           "nothing of the installation left", second.describe)

    def test_two_launchers_started_together(self):
        # The second starts right after the first, and once the first has started its database.
        for second_after in (None, STARTING_MYSQL):
            with self.subTest(second_after=second_after):
                first = self.launch()
                if second_after is not None:
                    first.wait_for_text(second_after, START_TIMEOUT)
                second = self.launch()
                runs = [first, second]
                ended = wait_until(lambda: [r for r in runs if r.process.poll() is not None], START_TIMEOUT,
                                   "one of the two launchers to end", first.describe)
                self.assertEqual(len(ended), 1)
                loser = ended[0]
                winner = runs[1 - runs.index(loser)]
                self.assertEqual(loser.process.returncode, 5, loser.describe())
                loser.wait_for_text(REFUSED % winner.pid, 10)
                self.assertNotIn(STARTING_MYSQL, loser.text())
                self.wait_until_served(winner)
                databases = self.databases()
                self.assertEqual(len(databases), 1, describe_processes(installation_processes(self.installation.root)))
                log = self.installation.db_log()
                self.assertEqual(log.count("ready for connections") - self.starts_before, 1, log[-3000:])
                self.assertNotIn("Unable to lock", log)
                self.assertIsNone(winner.process.poll())
                winner.signal(signal.SIGTERM)
                self.assertEqual(winner.wait(STOP_TIMEOUT), 0, winner.describe())
                self.assertFalse(installation_processes(self.installation.root))
                self.starts_before = self.installation.db_log().count("ready for connections")

    def test_a_removed_lock_file_leaves_the_installation_to_its_launcher(self):
        first = self.launch()
        self.wait_until_served(first)
        databases = self.databases()
        self.assertEqual(len(databases), 1, describe_processes(installation_processes(self.installation.root)))
        os.unlink(self.installation.path("lib", "zarvo.lock"))

        second = self.launch()
        self.assertEqual(second.wait(START_TIMEOUT), 5, second.describe())
        second.wait_for_text(REFUSED % first.pid, 10)
        self.assertNotIn("outlived its launcher", second.text())
        self.assertNotIn(STARTING_MYSQL, second.text())
        self.assertEqual(self.databases(), databases)
        self.assertIsNotNone(self.installation.status(), "the page no longer answers")
        status = subprocess.run(user_prefix(self.as_uid) + [self.installation.path("bin", "zarvo"), "status"],
                                cwd="/", stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("zarvo is running (pid %d)" % first.pid, status.stdout)

        stop_offset = len(self.installation.db_log())
        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait(STOP_TIMEOUT), 0, first.describe())
        self.assertRegex(self.installation.db_log()[stop_offset:], CLEAN_SHUTDOWN)

    starts_before = 0
    orphans_seen = 0

    @classmethod
    def tearDownClass(cls):
        # How often a killed launcher left a server behind, for whoever reads the log.
        print("\n%s: %d server(s) left by a killed launcher were stopped" % (cls.__name__, cls.orphans_seen))
        super().tearDownClass()


class AsRootClaim(AsRoot, ClaimMixin, unittest.TestCase):
    pass


class AsUnprivilegedOwnerClaim(AsUnprivilegedOwner, ClaimMixin, unittest.TestCase):
    pass


if __name__ == "__main__":
    unittest.main()
