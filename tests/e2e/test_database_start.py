"""The database's start: a server of this installation that already runs, pid
files left from earlier runs, and the wait until the server has written its
pid file."""

import os
import signal
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

from harness import (E2ETest, NAMES, ROLES, TERMINATING, error, full_start, header, mysqld_argv, status, until_wait,
                     using_port)

STARTING_MYSQL = status(b"Starting MySQL...\n")


def already_running(pid):
    return error(b"The database of this installation is already running (pid %d)\n" % pid)


def database_log_says(root, text):
    """The line after "Mysql has died": the database's log and its last error line."""
    return error(b"The database's log " + os.path.realpath(root.path).encode() + b"/tmp/db.log " + text + b"\n")


class DatabaseDiesBeforeReady(E2ETest):
    """After "Mysql has died [N]" (unchanged) one line names tmp/db.log and its last [ERROR] line."""

    BAD_OPTION = b"2027-01-05  7:00:01 0 [ERROR] /opt/zarvo/bin/mysqld: unknown variable 'bogus=1'"
    CASES = [
        ("last error line", b"2027-01-05  7:00:00 0 [ERROR] an older error\n" + BAD_OPTION + b"\n"
         b"2027-01-05  7:00:01 0 [ERROR] Aborting\n2027-01-05  7:00:01 0 [Note] done\n",
         b"says: 2027-01-05  7:00:01 0 [ERROR] Aborting"),
        ("no line end at the end", b"2027-01-05 [Note] x\n" + BAD_OPTION, b"says: " + BAD_OPTION),
        ("controls replaced", b"[ERROR] bad \x1b[2Jterminal\r\n", b"says: [ERROR] bad ?[2Jterminal?"),
        ("no error line", b"2027-01-05 [Note] Starting\n", b"has no [ERROR] line"),
        ("empty", b"", b"has no [ERROR] line"),
        ("too long", b"[ERROR] " + b"x" * 500 + b"\n", b"says: [ERROR] " + b"x" * 392),
        ("missing", None, b"cannot be read: No such file or directory"),
        ("a directory", "directory", b"cannot be read: it is not a regular file"),
    ]

    def test_the_log_says_why(self):
        for name, content, said in self.CASES:
            with self.subTest(name):
                root = self.make_root()
                if content == "directory":
                    os.mkdir(root.file("tmp/db.log"))
                elif content is not None:
                    root.write("tmp/db.log", content)
                root.scenario("mysqld", "exit 7")
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), 2)
                self.assertBytes(launcher.out, using_port(80) + until_wait() + error(b"Mysql has died [7]\n") +
                                 database_log_says(root, said) + TERMINATING)


class DatabaseAlreadyRunning(E2ETest):

    def holder(self, *arguments):
        """A live process with these arguments; it ends with the test."""
        process = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"] + list(arguments),
                                   stdin=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process.pid

    def wait_length(self, launcher, length, timeout=10):
        end = time.monotonic() + timeout
        while len(launcher.out) < length and not launcher.eof and time.monotonic() < end:
            launcher.pump(end - time.monotonic())

    def test_a_live_server_is_left_alone(self):
        # The launcher started through a link to the root: the root that counts is the resolved one.
        for through_link in (False, True):
            with self.subTest(through_link=through_link):
                root = self.make_root()
                pid = self.holder(*[a.decode() for a in mysqld_argv(root.path)[1:]])
                root.write("lib/zarvo_db.pid", b"%d\n" % pid)
                argv = None
                if through_link:
                    elsewhere = tempfile.mkdtemp(prefix="zarvo-link-")
                    self.addCleanup(shutil.rmtree, elsewhere, True)
                    os.symlink(root.path, os.path.join(elsewhere, "root"))
                    argv = [os.path.join(elsewhere, "root", "bin", "zarvo")]
                launcher = self.launch(root, argv=argv)
                expected = using_port(80) + STARTING_MYSQL + already_running(pid)
                self.wait_length(launcher, len(expected) + 1)
                self.assertBytes(launcher.out[:len(expected) + 1], expected)
                self.assertEqual(launcher.wait_exit(), 2)
                self.assertBytes(launcher.out, expected)
                self.assertEqual(root.read("lib/zarvo_db.pid"), b"%d\n" % pid, "the pid file is kept")
                for role in ROLES:
                    self.assertEqual(root.records(role), [], "%s must not start" % role)

    def test_stale_pid_files(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        other_root = self.make_root()
        cases = [
            ("the process is gone", b"%d\n" % dead.pid),
            ("another program", b"%d\n" % os.getpid()),
            ("another installation's database",
             b"%d\n" % self.holder(*[a.decode() for a in mysqld_argv(other_root.path)[1:]])),
            ("no number", b"none\n"),
        ]
        for name, content in cases:
            with self.subTest(name):
                root = self.make_root()
                root.write("lib/zarvo_db.pid", content)
                launcher = self.launch(root)
                mysqld = root.wait_record("mysqld", launcher=launcher)
                self.assertEqual(mysqld.values["pidfile-at-start"], "0", "the stale pid file must be gone")
                launcher.wait_for(b"/\n\n")
                self.assertBytes(launcher.out, full_start(80))
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)

    def test_only_a_regular_pid_file_means_ready(self):
        # A directory at the pid file's name was not written by the server.
        # Where it stays, the wait goes on until the server ends, which the
        # wait reports (a wait that took the directory for the file would
        # start the event system instead, and never say so); where the server
        # writes the real file after all, the start goes on.
        def died_in_the_wait(root):
            return (using_port(80) + until_wait() + error(b"Mysql has died [7]\n") +
                    database_log_says(root, b"has no [ERROR] line") + TERMINATING)
        cases = [
            ("the directory stays", ("mark started", "sleep 600", "exit 7"), died_in_the_wait, 2),
            ("the real file comes", ("mark started", "sleep 600", "rename lib/zarvo_db.pid lib/aside", "pidfile"),
             full_start(80), None),
        ]
        for name, lines, expected, exit_status in cases:
            with self.subTest(name):
                root = self.make_root()
                os.mkdir(root.file("lib/zarvo_db.pid"))
                root.scenario("mysqld", *lines)
                root.write("tmp/db.log", b"2027-01-05 7:00:00 0 [Note] Starting\n")
                if callable(expected):
                    expected = expected(root)
                launcher = self.launch(root)
                mysqld = root.wait_record("mysqld", launcher=launcher)
                root.wait_mark(mysqld, "started", launcher=launcher)
                if exit_status is None:
                    launcher.wait_for(b"/\n\n")
                    self.assertBytes(launcher.out, expected)
                    launcher.signal(signal.SIGTERM)
                    self.assertEqual(launcher.wait_exit(), 0)
                    self.assertStopped(launcher.out, expected, *NAMES)
                    continue
                self.assertEqual(launcher.wait_exit(), exit_status)
                self.assertBytes(launcher.out, expected)
                for role in ("eventsystem", "webserver"):
                    self.assertEqual(root.records(role), [], "%s must not start" % role)


class ReadinessWait(E2ETest):

    def test_stale_pid_file_and_stopped_database(self):
        root = self.make_root()
        root.write("lib/zarvo_db.pid", b"4242\n")
        root.scenario("mysqld", "stop-self", "wait-file sync/ready", "stderr after the stop\\n", "pidfile")
        launcher = self.launch(root)
        mysqld = root.wait_record("mysqld", launcher=launcher)
        self.assertEqual(mysqld.values["pidfile-at-start"], "0", "the stale pid file must be gone before the spawn")
        root.wait_state(mysqld, "T")
        # A stopped database is still starting: the wait goes on through a few
        # readiness tests, nothing is reported.
        launcher.settle(0.8)

        # What the database does once it goes on shows that the wait held:
        # its pid file lets the start-up go on, and the line it wrote first
        # is relayed in the first pass, right after the listing. A wait that
        # had taken the stop for an end would have said so before.
        os.kill(mysqld.pid, signal.SIGCONT)
        root.wait_mark(mysqld, "continued", launcher=launcher)
        root.go("ready")
        after_stop = header("MySQL") + b"after the stop\n"
        launcher.wait_for(after_stop)
        self.assertBytes(launcher.out, full_start(80) + after_stop)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, full_start(80) + after_stop, *NAMES)


if __name__ == "__main__":
    unittest.main()
