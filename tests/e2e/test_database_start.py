"""Before and while the services start: a database that is already running,
failed starts that take the live children down, and the signal state that the
launcher and its children begin with, whatever the launcher inherited."""

import os
import signal
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

from harness import (ALL_ENDED, E2ETest, ROLES, TERMINATING, error, full_start, mysqld_argv, sigmask,
                     status, until_wait, using_port)
from survival_support import ALL_DIED, assertChildSignalState, died_lines, gone, one_of, signal_state, stop_tails

STARTING_MYSQL = status(b"Starting MySQL...\n")
STARTING_ES = status(b"Starting EventSystem...\n")
EVENT_SYSTEM_UP = STARTING_ES + status(b"Started EventSystem...\n") + status(b"Starting WebServer...\n")


def already_running(pid):
    return error(b"The database of this installation is already running (pid %d)\n" % pid)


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
        # A directory at the pid file's name was not written by the server:
        # the wait goes on until the server has written the real file.
        root = self.make_root()
        os.mkdir(root.file("lib/zarvo_db.pid"))
        root.scenario("mysqld", "mark started", "wait-file sync/ready", "rename lib/zarvo_db.pid lib/aside",
                      "pidfile")
        launcher = self.launch(root)
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "started", launcher=launcher)
        # Longer than a readiness test and the settling pause after it.
        launcher.settle(3.2)
        self.assertNotIn(STARTING_ES, launcher.out, "a directory passed the readiness wait")
        root.go("ready")
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)


class FailedStarts(E2ETest):
    """A start that fails after the database started terminates the live
    children and waits for them before the launcher exits with its status."""

    def test_failures(self):
        def remove_htdocs(root):
            shutil.rmtree(root.file("htdocs"))

        def htdocs_is_a_file(root):
            shutil.rmtree(root.file("htdocs"))
            root.write("htdocs", b"not a directory\n")

        def htdocs_goes_before_the_web_server(root):
            root.scenario("eventsystem", "rename htdocs htdocs.gone")

        # name, preparation, output after the port line up to the stop, status, children that were live
        cases = [
            ("htdocs missing", remove_htdocs,
             until_wait() + STARTING_ES + error(b"chdir to ./htdocs failed\n")
             + error(b"Could not start the eventsystem process [-3]\n"), 4, ("mysqld",)),
            ("htdocs is a file", htdocs_is_a_file,
             until_wait() + STARTING_ES + error(b"chdir to ./htdocs failed\n")
             + error(b"Could not start the eventsystem process [-3]\n"), 4, ("mysqld",)),
            ("htdocs gone before the web server", htdocs_goes_before_the_web_server,
             until_wait() + EVENT_SYSTEM_UP + error(b"chdir to ./htdocs failed\n")
             + error(b"Could not start the main webserver process [-3]\n"), 8, ("mysqld", "eventsystem")),
        ]
        names = {"mysqld": "MySQL", "eventsystem": "EventSystem"}
        for name, prepare, expected, exit_status, live in cases:
            with self.subTest(name):
                root = self.make_root()
                prepare(root)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), exit_status)
                records = {role: root.records(role) for role in ROLES}
                # Right when the launcher has ended, each live child has ended too.
                for role in live:
                    self.assertEqual(len(records[role]), 1, role)
                    record = records[role][0].refresh()
                    self.assertEqual(record.exit, 0, record)
                    self.assertTrue(gone(record.pid), record)
                    self.assertOneTerm(record)
                for role in set(ROLES) - set(live):
                    self.assertEqual(records[role], [], "%s must not start" % role)
                head = using_port(80) + expected
                self.assertBytes(launcher.out[:len(head)], head)
                # Whether "All processes terminated." closes a failed start is left open.
                lines = died_lines({names[role]: 0 for role in live})
                one_of(self, launcher.out[len(head):],
                       [TERMINATING + deaths + end for deaths in lines for end in (ALL_ENDED, b"")], "the stop")

    def test_database_dies_before_it_is_ready(self):
        for name, lines, code in (("exits", ("stderr not relayed\\n", "exit 7"), 7),
                                  ("killed", ("kill-self 9",), 0)):
            with self.subTest(name):
                root = self.make_root()
                root.scenario("mysqld", *lines)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), 2)
                head = using_port(80) + until_wait() + error(b"Mysql has died [%d]\n" % code)
                self.assertBytes(launcher.out[:len(head)], head)
                # No child is left; whether the stop's lines follow is left open.
                self.assertIn(bytes(launcher.out[len(head):]), (b"", TERMINATING, TERMINATING + ALL_ENDED))
                for role in ("eventsystem", "webserver"):
                    self.assertEqual(root.records(role), [])


class SignalState(E2ETest):
    """The launcher handles its signals whatever mask it inherited; the children
    begin with an empty mask and with only what was ignored at the start ignored."""

    def test_inherited_mask_and_ignored_signals(self):
        handled = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD)
        # blocked at the start, ignored at the start
        for blocked, ignored in ((handled, (signal.SIGUSR1,)),
                                 ((signal.SIGUSR2,), ()),
                                 ((), (signal.SIGHUP, signal.SIGPIPE))):
            with self.subTest(blocked=[s.name for s in blocked], ignored=[s.name for s in ignored]):
                root = self.make_root()
                launcher = self.launch(root, block=blocked, ignore=ignored)
                launcher.wait_for(b"/\n\n")
                self.assertBytes(launcher.out, full_start(80))
                records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
                own = signal_state(launcher.pid)
                self.assertEqual(own["SigBlk"] & sigmask(*handled), 0, "the launcher's own mask")
                self.assertEqual(own["SigIgn"] & sigmask(*ignored), sigmask(*ignored), "still ignored in the launcher")
                for role, record in records.items():
                    with self.subTest(role=role):
                        assertChildSignalState(self, record, ignored)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(10), 0)
                one_of(self, launcher.out[len(full_start(80)):], stop_tails(ALL_DIED), "the stop")
                for record in records.values():
                    self.assertOneTerm(record)


if __name__ == "__main__":
    unittest.main()
