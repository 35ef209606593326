"""The installation outlives nothing that ends the launcher, and loses nothing.

On the real MariaDB and PHP, as root and as an unprivileged owner: the
terminal hangs up; the launcher is killed with SIGKILL; it is the first
process of a PID namespace when it is stopped; its console stops reading
while the web server is under load; Ctrl-C comes while a restart is under
way. After each, no process of the installation is left, MariaDB has shut
down cleanly, and (after the first two) the next start serves the same port.
"""

import os
import signal
import unittest

from realinstall import AsRoot, AsUnprivilegedOwner, restart_through_page, wait_until
from survival_lib import (CLEAN_SHUTDOWN, OwnInstallation, CRASH_RECOVERY, describe_processes, http_load,
                          installation_processes)

START_TIMEOUT = 120     # a cold MariaDB on a slow machine
STOP_TIMEOUT = 60       # MariaDB's shutdown, with room to spare
# The web server logs about 100 bytes a request: 15000 requests make some
# 1.5 MB, more than a launcher that blocks on its console could hold (the
# web server's 1 MiB pipe and its own buffers); 30 s or so on loopback.
LOAD_REQUESTS = 15000
LOAD_TIME_LIMIT = 180
USING_PORT = "Webserver: Using port %d\n"
STARTING_MYSQL = "Starting MySQL...\n"
COULD_NOT_BIND = "Webserver: Could not bind port"
TERMINATING = "Gracefully terminating processes: SIGTERM..\n"
ALL_ENDED = "All processes terminated.\n"
RESTARTING = "Eventsystem signaled restart. Restarting...\n"


class SurvivalMixin(OwnInstallation):
    """Mixed into a unittest.TestCase after AsRoot or AsUnprivilegedOwner,
    whose `as_uid` is who runs the installation."""

    # ---------------------------------------------------------- helpers

    def wait_until_served(self, run):
        wait_until(self.installation.status, START_TIMEOUT,
                   "the page at http://127.0.0.1:%d/status.json" % self.installation.port, run.describe)

    def start_and_wait_for_page(self, run):
        """The start-up messages up to the URL listing, then the page."""
        run.wait_for_text("Possible IPv6 URLs:\n", START_TIMEOUT)
        self.wait_until_served(run)

    def log_offset(self):
        return len(self.installation.db_log())

    def assert_clean_shutdown(self, offset, run, when):
        log = self.installation.db_log()[offset:]
        self.assertIn("Normal shutdown", log, "MariaDB got no shutdown request %s\n%s" % (when, run.describe()))
        self.assertRegex(log, CLEAN_SHUTDOWN, "MariaDB did not shut down cleanly %s\n%s" % (when, run.describe()))

    def assert_nothing_left(self, run, when):
        """Right when the launcher has ended: the stop waits for the children."""
        left = installation_processes(self.installation.root)
        self.assertFalse(left, "still running %s:\n%s\n%s" % (when, describe_processes(left), run.describe()))

    def assert_nothing_left_soon(self, run, when):
        """Children that end on their own SIGTERM after the launcher died."""
        try:
            wait_until(lambda: not installation_processes(self.installation.root), STOP_TIMEOUT,
                       "the installation's processes to end %s" % when)
        except AssertionError:
            left = installation_processes(self.installation.root)
            self.fail("still running %.0f s %s:\n%s\n%s" % (STOP_TIMEOUT, when, describe_processes(left),
                                                            run.describe()))

    def assert_next_start_serves_the_same_port(self):
        offset = self.log_offset()
        run = self.launch()
        port = self.installation.port
        seen = run.wait_for_any([STARTING_MYSQL, COULD_NOT_BIND], START_TIMEOUT)
        self.assertEqual(seen, STARTING_MYSQL, "the next start did not get its port\n%s" % run.describe())
        self.assertIn(USING_PORT % port, run.text())
        self.wait_until_served(run)
        startup_log = self.installation.db_log()[offset:]
        self.assertIn("ready for connections", startup_log)
        self.assertNotRegex(startup_log, CRASH_RECOVERY, "the next start had to recover the database")
        run.signal(signal.SIGTERM)
        run.wait(STOP_TIMEOUT)
        self.assert_nothing_left_soon(run, "after the next start's SIGTERM")

    # ------------------------------------------------------------ cases

    def test_terminal_hangs_up(self):
        run = self.launch(console="pty")
        self.start_and_wait_for_page(run)
        offset = self.log_offset()
        run.hang_up()
        status = run.wait(STOP_TIMEOUT)
        self.assert_nothing_left(run, "after the launcher ended on the hang-up")
        self.assertEqual(status, 0, "exit status after the hang-up\n%s" % run.describe())
        self.assert_clean_shutdown(offset, run, "after the hang-up")
        self.assert_next_start_serves_the_same_port()

    def test_launcher_killed_with_sigkill(self):
        run = self.launch()
        self.start_and_wait_for_page(run)
        self.assertEqual(len(run.children()), 3, run.describe())
        offset = self.log_offset()
        run.signal(signal.SIGKILL)
        run.wait(10)
        # Each child has its parent's death signal: SIGTERM.
        self.assert_nothing_left_soon(run, "after SIGKILL of the launcher")
        self.assert_clean_shutdown(offset, run, "after SIGKILL of the launcher")
        self.assert_next_start_serves_the_same_port()

    def test_stop_as_first_process_of_a_pid_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("a PID namespace of its own needs root")
        run = self.launch(wrap=["unshare", "--pid", "--fork", "--mount-proc"])
        self.start_and_wait_for_page(run)
        # The launcher is unshare's only child, the namespace's first process.
        zarvo = os.path.realpath(self.installation.path("bin", "zarvo"))
        launcher = wait_until(lambda: [p for p in run.children() if os.path.realpath("/proc/%d/exe" % p) == zarvo],
                              10, "the launcher inside the namespace", run.describe)[0]
        with open("/proc/%d/status" % launcher) as f:
            self.assertIn("NSpid:\t%d\t1\n" % launcher, f.read(), "the launcher is not the namespace's first process")
        mark = len(run.text())
        offset = self.log_offset()
        os.kill(launcher, signal.SIGTERM)
        status = run.wait(STOP_TIMEOUT)
        self.assertEqual(status, 0, "exit status after SIGTERM\n%s" % run.describe())
        # When the namespace's first process ends, the kernel kills every other
        # process in it: only a launcher that waited leaves a clean database.
        self.assert_clean_shutdown(offset, run, "when the namespace's first process ended")
        self.assertIn(ALL_ENDED, run.text()[mark:], run.describe())
        self.assert_nothing_left(run, "after the namespace ended")

    def test_stalled_console_under_http_load(self):
        run = self.launch(console="stalled")
        self.wait_until_served(run)
        answered, why = http_load(self.installation.port, LOAD_REQUESTS, LOAD_TIME_LIMIT)
        self.assertEqual(answered, LOAD_REQUESTS, "the page stopped answering while the console did not read "
                         "(%s)\n%s" % (why, run.describe()))
        offset = self.log_offset()
        run.signal(signal.SIGTERM)
        status = run.wait(STOP_TIMEOUT)
        self.assertEqual(status, 0, "exit status after SIGTERM with the console stalled\n%s" % run.describe())
        self.assert_nothing_left(run, "after the launcher ended with its console stalled")
        self.assert_clean_shutdown(offset, run, "after SIGTERM with the console stalled")

    def test_ctrl_c_during_a_restart(self):
        run = self.launch()
        self.start_and_wait_for_page(run)
        mark = len(run.text())
        offset = self.log_offset()
        self.assertEqual(restart_through_page(self.installation), 303, run.describe())
        after = run.wait_for_text(RESTARTING, 30, mark) + len(RESTARTING)
        run.signal(signal.SIGINT)
        seen = run.wait_for_any([STARTING_MYSQL], STOP_TIMEOUT, after)
        self.assertIsNone(seen, "the restart went on after Ctrl-C: a second start\n%s" % run.describe())
        status = run.wait(10)
        self.assertEqual(status, 0, "exit status after Ctrl-C during the restart\n%s" % run.describe())
        text = run.text()
        self.assertEqual(text.count(TERMINATING), 1, run.describe())
        self.assertIn(ALL_ENDED, text[after:], run.describe())
        self.assert_nothing_left(run, "after Ctrl-C during the restart")
        self.assert_clean_shutdown(offset, run, "after Ctrl-C during the restart")


class SurvivalAsRoot(AsRoot, SurvivalMixin, unittest.TestCase):
    pass


class SurvivalUnprivileged(AsUnprivilegedOwner, SurvivalMixin, unittest.TestCase):
    pass


if __name__ == "__main__":
    unittest.main()
