"""The stop in the database's first seconds, on the real MariaDB and PHP.

An impatient operator's double Ctrl-C a moment after the start forces the stop, two SIGTERMs make
one stop: either way the launcher ends, no process of the installation is left, and the next start
serves the page and stops cleanly. A start held up by another process that keeps the Aria control file
locked (as a crash recovery or a slow disk would): a SIGTERM waits until the server can take
it, the stop says for whom it waits, and once the lock is gone the server finishes starting,
takes its SIGTERM and shuts down cleanly; a Ctrl-C during that wait forces the stop.
"""

import contextlib
import fcntl
import os
import signal
import time
import unittest

from realinstall import AsRoot, AsUnprivilegedOwner, pid_alive, wait_until
from survival_lib import (CLEAN_SHUTDOWN, OwnInstallation, describe_processes, end_installation, names_root,
                          read_cmdline)

START_TIMEOUT = 120     # a cold MariaDB on a slow machine
STOP_TIMEOUT = 60       # MariaDB's shutdown, with room to spare
STARTING_MYSQL = "Starting MySQL...\n"
TERMINATING = "Gracefully terminating processes: SIGTERM..\n"
ALL_ENDED = "All processes terminated.\n"
MYSQL_ENDED = 'Process "MySQL" has died! 0\n'
FORCING = 'Forcing the stop: SIGKILL to "%s" (pid %d)\n'
FORCING_ANY = "Forcing the stop: SIGKILL to "
STILL_WAITING = ('The stop is still waiting for "MySQL" (pid %d, still starting: its SIGTERM waits until it '
                 'can take it). Press Ctrl-C again to force it.\n')
STILL_WAITING_ANY = "The stop is still waiting for "
# What MariaDB logs while another process holds the Aria control file: it retries, it does not fail.
ARIA_LOCK_WAIT = "Can't lock aria control file"
SIGTERM_BIT = 1 << (signal.SIGTERM - 1)

# (first signal, its moment, second signal, seconds after the first). The moment is so long
# after the launcher's start, as the fault was measured, or as soon as the database's log shows
# the text, inside the server's start on any machine. The delays only pick the moments; nothing
# is timed.
DOUBLE_SIGNALS = [
    (signal.SIGINT, 0.05, signal.SIGINT, 0.02),
    (signal.SIGINT, 0.1, signal.SIGINT, 0.01),
    (signal.SIGINT, 0.15, signal.SIGINT, 0.05),
    (signal.SIGINT, 0.2, signal.SIGINT, 0.02),
    (signal.SIGINT, 0.3, signal.SIGINT, 0.03),
    (signal.SIGTERM, 0.05, signal.SIGTERM, 0.01),
    (signal.SIGTERM, 0.15, signal.SIGTERM, 0.03),
    (signal.SIGTERM, 0.3, signal.SIGTERM, 0.05),
    (signal.SIGINT, "Starting MariaDB", signal.SIGINT, 0.01),
    (signal.SIGTERM, "InnoDB: Completed initialization of buffer pool", signal.SIGTERM, 0.02),
]
WAITING = "Waiting for MySQL startup...\n"
MARK_POLL = 0.002


def pause_until(moment):
    """Picks a moment of the run (a monotonic time); it asserts nothing."""
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


def inside(path, root):
    return path == root or path.startswith(root + "/")


def root_processes(root):
    """{pid: command line} of every live process of the installation: its command line names
    the root (the launcher, ROOT/bin/mysqld, php with the root's scripts) or it works in the
    root (a php whose arguments are relative)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        pid = int(entry)
        cmdline = read_cmdline(pid)
        try:
            cwd = os.readlink("/proc/%d/cwd" % pid)
        except OSError:
            cwd = ""
        if not (names_root(cmdline, root) or inside(cwd, root)) or not pid_alive(pid):
            continue
        found[pid] = "%s (cwd %s)" % (cmdline.replace(b"\0", b" ").decode("utf-8", "replace").strip(), cwd)
    return found


def pending_signals(pid):
    """The signals pending for the process and for each of its threads, as one mask."""
    mask = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("SigPnd:", "ShdPnd:")):
                        mask |= int(line.split()[1], 16)
        except OSError:
            pass
    return mask


class AriaLockHolder:
    """Another process's view of db/aria_log_control: a write lock on the whole file, the lock
    MariaDB takes (fcntl), held from this test process until `release`."""

    def __init__(self, installation):
        self.fd = os.open(installation.path("db", "aria_log_control"), os.O_RDWR | os.O_CLOEXEC)
        fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class StopWindowBase(OwnInstallation):
    """Mixed into a unittest.TestCase after AsRoot or AsUnprivilegedOwner."""

    @contextlib.contextmanager
    def on_its_own(self):
        """A case of a table: what a failed one leaves is ended before the next, which would
        otherwise fail on it too (the next start refuses a server that runs)."""
        try:
            yield
        finally:
            end_installation(self.installation.root)

    def log_offset(self):
        return len(self.installation.db_log())

    def left(self):
        return root_processes(self.installation.root)

    def describe(self, run):
        return "%s--- every process of the root:\n%s\n" % (run.describe(), describe_processes(self.left()))

    def databases(self):
        return {pid for pid in self.left() if b"--pid-file=" in read_cmdline(pid)}

    def the_database(self, run):
        found = wait_until(self.databases, START_TIMEOUT, "the database server", run.describe)
        self.assertEqual(len(found), 1, self.describe(run))
        return next(iter(found))

    def assert_nothing_left(self, run, when):
        """Right when the launcher has ended: a stop, forced or not, waits for every child's end."""
        left = self.left()
        self.assertFalse(left, "still running %s:\n%s\n%s" % (when, describe_processes(left), run.describe()))

    def assert_forced_children_ended(self, run):
        text = run.text()
        for line in text.splitlines():
            if line.startswith(FORCING_ANY):
                pid = int(line.rsplit("(pid ", 1)[1].rstrip(")"))
                self.assertFalse(pid_alive(pid), "%r: still alive\n%s" % (line, self.describe(run)))

    def assert_clean_shutdown(self, offset, run, when):
        log = self.installation.db_log()[offset:]
        self.assertIn("Normal shutdown", log, "MariaDB got no shutdown request %s\n%s" % (when, run.describe()))
        self.assertRegex(log, CLEAN_SHUTDOWN, "MariaDB did not shut down cleanly %s\n%s" % (when, run.describe()))

    def assert_next_start_serves_and_stops_cleanly(self, when):
        offset = self.log_offset()
        run = self.launch()
        wait_until(self.installation.status, START_TIMEOUT,
                   "the page at http://127.0.0.1:%d/status.json %s" % (self.installation.port, when),
                   lambda: self.describe(run))
        status, body = self.installation.page()
        self.assertEqual(status, 200, "the page %s\n%s" % (when, body[:2000]))
        run.signal(signal.SIGTERM)
        self.assertEqual(run.wait(STOP_TIMEOUT), 0, "the next start's stop %s\n%s" % (when, run.describe()))
        self.assertIn(ALL_ENDED, run.text(), run.describe())
        self.assertNotIn(FORCING_ANY, run.text(), run.describe())
        self.assert_nothing_left(run, "after the next start's stop %s" % when)
        self.assert_clean_shutdown(offset, run, "at the next start's stop %s" % when)


class DoubleSignalMixin(StopWindowBase):

    double_signals = DOUBLE_SIGNALS

    def test_double_signal_in_the_first_moments(self):
        for first, moment, second, gap in self.double_signals:
            when = "after %s at %s and %s %.2f s later" % (
                first.name, "%.2f s" % moment if isinstance(moment, float) else repr(moment), second.name, gap)
            with self.subTest(first=first.name, moment=moment, second=second.name, gap=gap), \
                    self.on_its_own():
                offset = self.log_offset()
                run = self.launch()
                if isinstance(moment, float):
                    pause_until(run.started + moment)
                else:
                    run.wait_for_text(WAITING, START_TIMEOUT)
                    self.wait_for_mark(run, offset, moment)
                run.signal(first)
                pause_until(time.monotonic() + gap)
                run.signal(second)
                status = run.wait(STOP_TIMEOUT)
                self.assert_nothing_left(run, when)
                self.assertEqual(status, 0, "the launcher's status %s\n%s" % (when, run.describe()))
                self.assert_forced_children_ended(run)
                type(self).outcomes.append("%s: %s" % (when, self.outcome(run)))
                self.assert_next_start_serves_and_stops_cleanly(when)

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

    @staticmethod
    def outcome(run):
        text = run.text()
        if STARTING_MYSQL not in text:
            return "ended before the database started"
        forced = text.count(FORCING_ANY)
        return "database started, %d child(ren) forced" % forced if forced else "database started, none forced"

    outcomes = []

    @classmethod
    def tearDownClass(cls):
        # Which moment of the start each double signal met, for whoever reads the log.
        print("\n%s:\n  %s" % (cls.__name__, "\n  ".join(cls.outcomes)))
        super().tearDownClass()


class AriaLockMixin(StopWindowBase):

    def hold_aria_lock(self):
        holder = AriaLockHolder(self.installation)
        self.addCleanup(holder.release)
        return holder

    def start_held_by_the_lock(self):
        """A launcher whose database waits for the Aria control file, and SIGTERM 1 s after its start.
        Returns (the lock holder, run, the server's pid, the output's length before the SIGTERM)."""
        holder = self.hold_aria_lock()
        offset = self.log_offset()
        run = self.launch()
        run.wait_for_text(STARTING_MYSQL, START_TIMEOUT)
        wait_until(lambda: ARIA_LOCK_WAIT in self.installation.db_log()[offset:], START_TIMEOUT,
                   "MariaDB to wait for the Aria control file's lock", run.describe)
        server = self.the_database(run)
        pause_until(run.started + 1.0)
        mark = len(run.text())
        run.signal(signal.SIGTERM)
        run.wait_for_text(TERMINATING, STOP_TIMEOUT, mark)
        return holder, run, server, mark

    def assert_still_held(self, run, server, offset):
        """While the lock is held: the server waits in its start and has had no SIGTERM."""
        self.assertTrue(pid_alive(server), self.describe(run))
        self.assertIsNone(run.process.poll(), "the launcher ended while its server was starting\n%s"
                          % self.describe(run))
        self.assertFalse(os.path.exists(self.installation.path("lib", "zarvo_db.pid")), self.describe(run))
        self.assertFalse(pending_signals(server) & SIGTERM_BIT,
                         "the server was sent SIGTERM before it could take it\n%s" % self.describe(run))
        log = self.installation.db_log()[offset:]
        self.assertNotIn("ready for connections", log, run.describe())
        self.assertNotIn("Normal shutdown", log, run.describe())

    def test_slow_start_takes_its_sigterm_once_started(self):
        offset = self.log_offset()
        holder, run, server, mark = self.start_held_by_the_lock()
        notice = STILL_WAITING % server
        run.wait_for_text(notice, STOP_TIMEOUT, mark)
        self.assert_still_held(run, server, offset)
        holder.release()
        self.assertEqual(run.wait(STOP_TIMEOUT), 0, self.describe(run))
        self.assert_nothing_left(run, "after the slow start's stop")
        text = run.text()[mark:]
        self.assertEqual(text.count(STILL_WAITING_ANY), 1, run.describe())
        self.assertEqual(text.count(TERMINATING), 1, run.describe())
        self.assertNotIn(FORCING_ANY, text, run.describe())
        self.assertIn(MYSQL_ENDED, text, run.describe())
        self.assertLess(text.find(notice), text.find(ALL_ENDED), run.describe())
        log = self.installation.db_log()[offset:]
        ready = log.find("ready for connections")
        self.assertGreaterEqual(ready, 0, "the server never finished its start\n%s" % run.describe())
        self.assertLess(ready, log.find("Normal shutdown"), "the server's SIGTERM came before its start "
                        "had finished\n%s" % run.describe())
        self.assert_clean_shutdown(offset, run, "after the slow start")

    def test_second_request_forces_a_slow_start(self):
        # The second request once the stop has said whom it waits for, and before that.
        for second, at_notice in ((signal.SIGINT, True), (signal.SIGINT, False)):
            with self.subTest(second=second.name, at_notice=at_notice), self.on_its_own():
                offset = self.log_offset()
                holder, run, server, mark = self.start_held_by_the_lock()
                if at_notice:
                    run.wait_for_text(STILL_WAITING % server, STOP_TIMEOUT, mark)
                self.assert_still_held(run, server, offset)
                run.signal(second)
                run.wait_for_text(FORCING % ("MySQL", server), STOP_TIMEOUT, mark)
                self.assertEqual(run.wait(STOP_TIMEOUT), 0, self.describe(run))
                self.assert_nothing_left(run, "after the forced stop of a slow start")
                self.assertFalse(pid_alive(server), self.describe(run))
                self.assertEqual(run.text()[mark:].count(FORCING_ANY), 1, run.describe())
                holder.release()
                self.assert_next_start_serves_and_stops_cleanly("after the forced stop of a slow start")


class StopWindowAsRoot(AsRoot, DoubleSignalMixin, AriaLockMixin, unittest.TestCase):
    outcomes = []


class StopWindowUnprivileged(AsUnprivilegedOwner, DoubleSignalMixin, unittest.TestCase):
    # The root's cases cover the moments; here a few of them as the owner who is not root.
    double_signals = [DOUBLE_SIGNALS[0], DOUBLE_SIGNALS[6], DOUBLE_SIGNALS[8]]
    outcomes = []


if __name__ == "__main__":
    unittest.main()
