"""What a launcher that was killed leaves behind is cleared by the next one: a database server that
outlived it is stopped, and only one that no live launcher of the root is the parent of; temporary
configuration files are removed; a save cut short by a signal leaves none."""

import ctypes
import os
import select
import signal
import struct
import subprocess
import sys
import unittest

from harness import (LIBC, NAMES, ROLES, DEFAULT_TIMEOUT, E2ETest, deadline_loop, full_start, loopback_listing,
                     mysqld_argv, pending_signals, process_state, show, sigmask,
                     until_wait)
from claim_support import (NOBODY, REFUSED, STRANGER, killed, lock_root_as, notice, outlived, prepare_for,
                           record_lines, refused, start_database_by_hand)

USERS = (None, NOBODY)


def gone(pid):
    return process_state(pid) in (None, "Z")


class OrphanedDatabase(E2ETest):
    """A database server of this root that no live launcher holds is stopped before the start."""

    # (case, its script, whether it gets SIGTERM, whether it must be killed)
    CASES = [
        ("ready", ["pidfile"], True, False),
        ("pid file comes late", ["sleep 400", "pidfile"], True, False),
        ("pid file comes late after an earlier server's", ["sleep 400", "pidfile"], True, False),
        ("wedged in its start", ["ignore-term"], False, True),
        ("ignores SIGTERM", ["ignore-term", "pidfile"], True, True),
    ]

    def run_with_orphan(self, script, user=None, port=8080, stale=False):
        root = self.make_root()
        prepare_for(root, user, port)
        root.scenario("mysqld", *script, instance=1)
        if stale:
            root.write("lib/zarvo_db.pid", b"4242\n")
        orphan = start_database_by_hand(self, root, user)
        record = root.wait_record("mysqld")
        self.assertEqual(record.pid, orphan.pid)
        launcher = self.launch(root, user=user)
        return root, orphan, record, launcher

    def test_stopped_and_the_start_goes_on(self):
        for case, script, termed, must_kill in self.CASES:
            with self.subTest(case=case):
                root, orphan, record, launcher = self.run_with_orphan(script, stale="earlier" in case)
                launcher.wait_for(loopback_listing(8080))
                expected = outlived(orphan.pid) + (killed(orphan.pid) if must_kill else b"") + full_start(8080)
                self.assertBytes(launcher.out, expected)
                self.assertTrue(gone(orphan.pid))
                self.assertEqual(orphan.wait(DEFAULT_TIMEOUT), -signal.SIGKILL if must_kill else 0)
                lines = record_lines(record)
                self.assertEqual(record.refresh().signals, [signal.SIGTERM] if termed else [], record)
                if termed:
                    self.assertLess(lines.index("mark pidfile"), lines.index("signal 15"),
                                    "SIGTERM before the server could take it")
                self.assertEqual(len(root.records("mysqld")), 2)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertStopped(launcher.out, expected, *NAMES)

    def test_unprivileged(self):
        root, orphan, record, launcher = self.run_with_orphan(["pidfile"], user=NOBODY)
        launcher.wait_for(loopback_listing(8080))
        self.assertBytes(launcher.out, notice(NOBODY) + outlived(orphan.pid) + full_start(8080))
        self.assertEqual(orphan.wait(DEFAULT_TIMEOUT), 0)
        self.assertEqual(record.refresh().signals, [signal.SIGTERM])
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)

    def test_a_server_that_may_not_be_stopped_ends_the_start(self):
        root = self.make_root()
        prepare_for(root, NOBODY)
        orphan = start_database_by_hand(self, root)
        record = root.wait_record("mysqld")
        root.wait_mark(record, "pidfile")
        launcher = self.launch(root, user=NOBODY)
        self.assertEqual(launcher.wait_exit(), 2)
        self.assertBytes(launcher.out, notice(NOBODY) + outlived(orphan.pid) + (
            b"\x1b[1;31mCould not stop the database server (pid %d): Operation not permitted\n\x1b[0m" % orphan.pid))
        self.assertIsNone(orphan.poll())
        self.assertEqual(record.refresh().signals, [])
        self.assertEqual(len(root.records("mysqld")), 1, "a second server was started")

    def test_another_installations_server_is_left_alone(self):
        other = self.make_root()
        stranger = start_database_by_hand(self, other)
        record = other.wait_record("mysqld")
        root = self.make_root()
        launcher = self.launch(root)
        launcher.wait_for(loopback_listing(80))
        self.assertBytes(launcher.out, full_start(80))
        self.assertIsNone(stranger.poll())
        self.assertEqual(record.refresh().signals, [])
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)

    def test_another_program_that_names_the_pid_file_is_left_alone(self):
        root = self.make_root()
        stranger = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"] +
                                    [a.decode() for a in mysqld_argv(root.path)[1:]], stdin=subprocess.PIPE)
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        launcher = self.launch(root)
        launcher.wait_for(loopback_listing(80))
        self.assertBytes(launcher.out, full_start(80))
        self.assertIsNone(stranger.poll())
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)

    def test_a_server_whose_launcher_runs_is_no_orphan(self):
        """A launcher that holds only its lock file (a user who cannot run the installation holds the
        root directory's lock, as anyone who may read it can) and then loses it: the next launcher gets a
        claim, but the server's parent is a live launcher of this root, so it is refused and signals
        nothing."""
        for user in (None, NOBODY):
            with self.subTest(user=user):
                root = self.make_root()
                prepare_for(root, user)
                lock_root_as(self, root, STRANGER)
                first = self.launch(root, user=user)
                first.wait_for(loopback_listing(8080))
                started = notice(user) + full_start(8080)
                self.assertBytes(first.out, started)
                children = {role: root.wait_record(role, launcher=first) for role in ROLES}
                self.assertEqual(children["mysqld"].ppid, first.pid)
                os.unlink(root.file("lib/zarvo.lock"))

                second = self.launch(root, user=user)
                self.assertEqual(second.wait_exit(), REFUSED)
                self.assertBytes(second.out, notice(user) + refused(first.pid))
                self.assertFalse(os.path.exists(root.file("lib/zarvo.lock")), "the refused launcher left its lock file")
                for record in children.values():
                    self.assertNoSignal(record)
                self.assertEqual(len(root.records("mysqld")), 1, "a second server was started")
                first.signal(signal.SIGTERM)
                self.assertEqual(first.wait_exit(), 0)
                self.assertStopped(first.out, started, *NAMES)

    def test_left_by_a_launcher_killed_outright(self):
        """The server ignores the SIGTERM that its launcher's death sends it, as a database still in
        its first moments does."""
        for user in USERS:
            with self.subTest(user=user):
                root = self.make_root()
                prepare_for(root, user)
                root.scenario("mysqld", "ignore-term", "pidfile", instance=1)
                first = self.launch(root, user=user)
                first.wait_for(loopback_listing(8080))
                server = root.wait_record("mysqld")
                first.signal(signal.SIGKILL)
                first.wait_exit()
                # The parent-death signal comes once per thread of the launcher that the child is handed
                # on from as the killed launcher's threads end (the console's writer thread, when there
                # is one), so one or two; two that meet pending count as one. Every one was sent by the
                # time the launcher was reaped, so the count is final once none waits and the server
                # sleeps again, out of its handler.
                for _ in deadline_loop(DEFAULT_TIMEOUT):
                    if (server.refresh().signals and not pending_signals(server.pid) & sigmask(signal.SIGTERM)
                            and process_state(server.pid) == "S"):
                        break
                server.refresh()
                deaths = list(server.signals)
                self.assertIn(deaths, ([signal.SIGTERM], [signal.SIGTERM] * 2), "the launcher's death did not reach it")
                self.assertFalse(gone(server.pid))

                second = self.launch(root, user=user)
                second.wait_for(loopback_listing(8080))
                expected = notice(user) + outlived(server.pid) + killed(server.pid) + full_start(8080)
                self.assertBytes(second.out, expected)
                self.assertTrue(gone(server.pid))
                self.assertEqual(server.refresh().signals, deaths + [signal.SIGTERM])
                second.signal(signal.SIGTERM)
                self.assertEqual(second.wait_exit(), 0)
                self.assertStopped(second.out, expected, *NAMES)


IN_CREATE = 0x100
IN_CLOEXEC = 0o2000000


class Creations:
    """The names created in a directory, as inotify reports them."""

    def __init__(self, test, directory):
        self.fd = LIBC.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        test.addCleanup(os.close, self.fd)
        if LIBC.inotify_add_watch(self.fd, directory.encode(), IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.pending = b""

    def next_name(self, timeout):
        """The next name created, or None when none came in time."""
        while True:
            if len(self.pending) >= 16:
                _, _, _, length = struct.unpack("iIII", self.pending[:16])
                if len(self.pending) >= 16 + length:
                    name = self.pending[16:16 + length].rstrip(b"\0")
                    self.pending = self.pending[16 + length:]
                    return name
            readable, _, _ = select.select([self.fd], [], [], timeout)
            if not readable:
                return None
            self.pending += os.read(self.fd, 4096)


def temporaries(root):
    return sorted(name for name in os.listdir(root.file("lib")) if name.startswith("launcher.ini."))


class TemporaryConfigurationFiles(E2ETest):

    def test_a_signal_during_the_save_leaves_no_file(self):
        """The signal goes out the moment the temporary file appears, while the launcher writes it."""
        runs = 8
        for number, user in ((signal.SIGTERM, None), (signal.SIGINT, None), (signal.SIGHUP, None),
                             (signal.SIGTERM, NOBODY)):
            with self.subTest(signal=number, user=user):
                root = self.make_root()
                prepare_for(root, user)
                hit = 0
                for run in range(runs):
                    creations = Creations(self, root.file("lib"))
                    started = len(root.records("mysqld"))
                    launcher = self.launch(root, user=user)
                    while True:
                        name = creations.next_name(DEFAULT_TIMEOUT)
                        self.assertIsNotNone(name, "no save began")
                        if name.startswith(b"launcher.ini."):
                            break
                    launcher.signal(number)
                    status = launcher.wait_exit()
                    self.assertEqual(status, 0, show(launcher.out))
                    hit += len(root.records("mysqld")) == started
                    self.assertEqual(temporaries(root), [], "run %d (exit %r): %s" % (run, status, show(launcher.out)))
                    self.assertIn(root.read("lib/launcher.ini"), (b"webPort=8080\n",))
                # The signal came during the save, not after the start: the
                # launcher ended before it started anything.
                self.assertGreater(hit, 0)

    def test_a_killed_save_is_cleared_by_the_next_start(self):
        root = self.make_root()
        for run in range(4):
            creations = Creations(self, root.file("lib"))
            launcher = self.launch(root)
            while True:
                name = creations.next_name(DEFAULT_TIMEOUT)
                self.assertIsNotNone(name, "no save began")
                if name.startswith(b"launcher.ini."):
                    break
            launcher.signal(signal.SIGKILL)
            launcher.wait_exit()
        left = temporaries(root)
        launcher = self.launch(root)
        launcher.wait_for(until_wait())
        self.assertEqual(temporaries(root), [], "left by the killed runs: %r" % left)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)

    def test_only_the_launchers_own_files_are_removed(self):
        for user in USERS:
            with self.subTest(user=user):
                root = self.make_root()
                prepare_for(root, user)
                root.write("tmp/precious", b"precious\n")
                ours = ["launcher.ini.AbC123", "launcher.ini.zz9ZZ0"]
                theirs = ["launcher.ini.abc12", "launcher.ini.abc1234", "launcher.ini.ab-123", "launcher.ini.",
                          "launcher.iniXABC123", "other.ini.ABC123", "launcher.ini.LINK01", "launcher.ini.DIR001",
                          "launcher.ini.FIFO01"]
                for name in ours + theirs[:6]:
                    root.write("lib/" + name, b"webPort=1\n")
                os.symlink(root.file("tmp/precious"), root.file("lib/launcher.ini.LINK01"))
                os.mkdir(root.file("lib/launcher.ini.DIR001"))
                os.mkfifo(root.file("lib/launcher.ini.FIFO01"))
                root.write("tmp/launcher.ini.ABC123", b"elsewhere\n")
                if user is not None:
                    os.chown(root.file("lib/launcher.ini.zz9ZZ0"), user, user)
                launcher = self.launch(root, user=user)
                launcher.wait_for(until_wait())
                expected = sorted(n for n in theirs if n.startswith("launcher.ini."))
                self.assertEqual(temporaries(root), expected)
                self.assertTrue(os.path.exists(root.file("lib/other.ini.ABC123")))
                self.assertTrue(os.path.islink(root.file("lib/launcher.ini.LINK01")))
                self.assertEqual(root.read("tmp/precious"), b"precious\n")
                self.assertEqual(root.read("tmp/launcher.ini.ABC123"), b"elsewhere\n")
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)

    def test_a_refused_launcher_removes_nothing(self):
        root = self.make_root()
        first = self.launch(root)
        first.wait_for(loopback_listing(80))
        # As if the first launcher were saving right now.
        root.write("lib/launcher.ini.AbC123", b"webPort=1\n")
        second = self.launch(root)
        self.assertEqual(second.wait_exit(), 5)
        self.assertBytes(second.out, refused(first.pid))
        self.assertEqual(temporaries(root), ["launcher.ini.AbC123"])
        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
