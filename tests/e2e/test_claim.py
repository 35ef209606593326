"""One launcher per installation: a second one names the first and changes nothing, the claim dies
with its launcher, survives the launcher's own re-execution and the removal of its lock file, and
never reaches a child."""

import fcntl
import os
import signal
import subprocess
import sys
import unittest

from harness import (NAMES, ROLES, RESTARTING, TERMINATING, DEFAULT_TIMEOUT, E2ETest, deadline_loop, error,
                     full_start, loopback_listing, show, until_wait, using_port)
from claim_support import (NOBODY, REFUSED, LongRoot, control, lock_failed, notice, prepare_for, refused)

USERS = (None, NOBODY)

# Blocks until it gets the lock that a launcher holds, then says so; holds it until its input ends.
WAITER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
sys.stdout.write("got\n")
sys.stdout.flush()
sys.stdin.read()
"""


def blocked_lock_waiters(pid):
    """How many lock requests of the process wait in /proc/locks."""
    with open("/proc/locks") as f:
        return sum(1 for line in f if line.split()[1:2] == ["->"] and line.split()[5] == str(pid))


class SecondLauncher(E2ETest):

    def start_first(self, root, user, port=8080):
        prepare_for(root, user, port)
        first = self.launch(root, user=user)
        first.wait_for(loopback_listing(port))
        self.assertBytes(first.out, notice(user) + full_start(port))
        return first

    def stop(self, root, launcher, user, port=8080):
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, notice(user) + full_start(port), *NAMES)

    def test_refused_while_the_first_runs(self):
        for user in USERS:
            with self.subTest(user=user):
                root = self.make_root()
                first = self.start_first(root, user)
                children = {role: root.wait_record(role, launcher=first) for role in ROLES}
                lock_path = root.file("lib/zarvo.lock")
                self.assertEqual(root.read("lib/zarvo.lock"), b"%d\n" % first.pid)
                for role, record in children.items():
                    self.assertNotIn(lock_path.encode(), record.fds.values(), "%s inherited the lock" % role)
                    self.assertNotIn(root.path.encode(), record.fds.values(), "%s inherited the root's lock" % role)
                before = (sorted(os.listdir(root.file("record"))), sorted(os.listdir(root.file("lib"))),
                          os.stat(root.file("lib/launcher.ini")).st_ino, root.read("lib/launcher.ini"))

                second = self.launch(root, user=user)
                self.assertEqual(second.wait_exit(), REFUSED)
                self.assertBytes(second.out, notice(user) + refused(first.pid))
                after = (sorted(os.listdir(root.file("record"))), sorted(os.listdir(root.file("lib"))),
                         os.stat(root.file("lib/launcher.ini")).st_ino, root.read("lib/launcher.ini"))
                self.assertEqual(after, before, "the second launcher changed the installation")
                self.assertEqual(root.read("lib/zarvo.lock"), b"%d\n" % first.pid)
                for record in children.values():
                    self.assertNoSignal(record)
                self.assertIsNone(first.proc.poll())
                self.stop(root, first, user)

    def test_two_started_together(self):
        for user in USERS:
            with self.subTest(user=user):
                root = self.make_root()
                prepare_for(root, user)
                launchers = [self.launch(root, user=user), self.launch(root, user=user)]
                ended = None
                for _ in deadline_loop(DEFAULT_TIMEOUT):
                    for launcher in launchers:
                        launcher.pump(0.01)
                    ended = [l for l in launchers if l.eof]
                    if ended:
                        break
                self.assertEqual(len(ended), 1, [show(l.out) for l in launchers])
                loser = ended[0]
                winner = launchers[1 - launchers.index(loser)]
                self.assertEqual(loser.wait_exit(), REFUSED)
                self.assertBytes(loser.out, notice(user) + refused(winner.pid))
                winner.wait_for(loopback_listing(8080))
                self.assertEqual(len(root.records("mysqld")), 1, "a second database was started")
                self.stop(root, winner, user)

    def test_a_killed_launcher_leaves_no_claim(self):
        for user in USERS:
            with self.subTest(user=user):
                root = self.make_root()
                first = self.start_first(root, user)
                records = {role: root.wait_record(role, launcher=first) for role in ROLES}
                first.signal(signal.SIGKILL)
                first.wait_exit()
                for record in records.values():
                    root.wait_exit_record(record)
                second = self.launch(root, user=user)
                second.wait_for(loopback_listing(8080))
                self.assertBytes(second.out, notice(user) + full_start(8080))
                self.assertEqual(root.read("lib/zarvo.lock"), b"%d\n" % second.pid)
                self.stop(root, second, user)


class LockFileRemovedWhileItsLauncherRuns(E2ETest):
    """The claim is not in the lock file alone: with lib/zarvo.lock removed or replaced while a launcher
    runs (an admin removing a "stale" lock, an rsync of lib), a second launcher is refused as before and
    changes nothing, and the first one goes on, answers and stops."""

    CHANGES = [
        ("removed", None),
        ("replaced by an empty file", b""),
        ("replaced by a file that names another pid", b"4242\n"),
    ]

    def test_a_second_launcher_is_refused(self):
        for change, replacement in self.CHANGES:
            for user in USERS:
                with self.subTest(change=change, user=user):
                    root = self.make_root()
                    prepare_for(root, user)
                    first = self.launch(root, user=user)
                    first.wait_for(loopback_listing(8080))
                    started = notice(user) + full_start(8080)
                    children = {role: root.wait_record(role, launcher=first) for role in ROLES}
                    os.unlink(root.file("lib/zarvo.lock"))
                    if replacement is not None:
                        root.write("lib/zarvo.lock", replacement)
                    before = (sorted(os.listdir(root.file("lib"))), sorted(os.listdir(root.file("record"))))

                    second = self.launch(root, user=user)
                    self.assertEqual(second.wait_exit(), REFUSED)
                    self.assertBytes(second.out, notice(user) + refused(first.pid))
                    self.assertEqual((sorted(os.listdir(root.file("lib"))), sorted(os.listdir(root.file("record")))),
                                     before, "the second launcher changed the installation")
                    if replacement is not None:
                        self.assertEqual(root.read("lib/zarvo.lock"), replacement)
                    for record in children.values():
                        self.assertNoSignal(record)
                    self.assertBytes(first.out, started, "the first launcher's console")

                    code, out, err = control(root, "status", user=user)
                    self.assertEqual((code, err), (0, b""))
                    self.assertTrue(out.startswith(b"zarvo is running (pid %d)\n" % first.pid), show(out))
                    code, out, err = control(root, "stop", user=user)
                    self.assertEqual((code, err), (0, b""), show(out))
                    self.assertEqual(first.wait_exit(), 0)
                    for record in children.values():
                        root.wait_exit_record(record)
                        self.assertOneTerm(record)

    def test_the_next_image_makes_the_lock_file_anew(self):
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=1)
        launcher = self.launch(root)
        first_run = full_start(80)
        launcher.wait_for(first_run)
        fds = sorted(os.listdir("/proc/%d/fd" % launcher.pid))
        os.unlink(root.file("lib/zarvo.lock"))
        root.go("restart")
        launcher.wait_for(loopback_listing(80), start=len(first_run))
        self.assertTrue(launcher.out.endswith(full_start(80)), show(launcher.out))
        self.assertEqual(root.read("lib/zarvo.lock"), b"%d\n" % launcher.pid)
        self.assertEqual(sorted(os.listdir("/proc/%d/fd" % launcher.pid)), fds)
        for role in ROLES:
            record = root.wait_record(role, instance=2, launcher=launcher)
            self.assertFalse([t for t in record.fds.values() if t.startswith(root.file("lib/zarvo.lock").encode())],
                             "%s inherited a lock file" % role)
        second = self.launch(root)
        self.assertEqual(second.wait_exit(), REFUSED)
        self.assertBytes(second.out, refused(launcher.pid))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)


class KeptAcrossTheRestart(E2ETest):

    def test_a_waiting_launcher_never_gets_the_lock_during_a_restart(self):
        """A process that waits for the lock gets it only when the launcher has ended: the lock is
        not let go for a moment while the launcher executes itself anew."""
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=1)
        launcher = self.launch(root)
        first_run = full_start(80)
        launcher.wait_for(first_run)
        fds = sorted(os.listdir("/proc/%d/fd" % launcher.pid))
        waiter = subprocess.Popen([sys.executable, "-c", WAITER, root.file("lib/zarvo.lock")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        root.extra_pids.append(waiter.pid)
        self.addCleanup(waiter.wait)
        self.addCleanup(waiter.kill)
        for _ in deadline_loop(DEFAULT_TIMEOUT, launcher):
            if blocked_lock_waiters(waiter.pid) == 1:
                break
        self.assertEqual(blocked_lock_waiters(waiter.pid), 1, "the waiter never queued for the lock")

        root.go("restart")
        second_start = launcher.wait_for(loopback_listing(80), start=len(first_run))
        self.assertIn(RESTARTING + TERMINATING, launcher.out[len(first_run):second_start])
        self.assertTrue(launcher.out.endswith(full_start(80)), show(launcher.out))
        self.assertEqual(blocked_lock_waiters(waiter.pid), 1, "the waiter got the lock during the restart")
        self.assertIsNone(waiter.poll())
        self.assertEqual(root.read("lib/zarvo.lock"), b"%d\n" % launcher.pid)
        self.assertEqual(sorted(os.listdir("/proc/%d/fd" % launcher.pid)), fds)

        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        # Now it is free: the waiter had been waiting for the launcher's lock all along.
        waiter.stdin.close()
        self.assertEqual(waiter.stdout.readline(), b"got\n")


class LockFileThatIsNotTheLaunchers(E2ETest):
    """Whatever stands at lib/zarvo.lock that is not a plain file of its own is not used, and the
    launcher starts nothing."""

    CASES = [
        ("link to a file", b"it is a symbolic link"),
        ("dangling link", b"it is a symbolic link"),
        ("second name of a file", b"it is not a regular file of its own"),
        ("fifo", b"it is not a regular file of its own"),
        ("directory", os.strerror(21).encode()),
    ]

    def plant(self, root, kind, user):
        path = root.file("lib/zarvo.lock")
        target = root.file("tmp/precious")
        root.write("tmp/precious", b"precious\n")
        if kind == "link to a file":
            os.symlink(target, path)
        elif kind == "dangling link":
            os.symlink(root.file("tmp/created-through-the-link"), path)
        elif kind == "second name of a file":
            os.link(target, path)
        elif kind == "fifo":
            os.mkfifo(path, 0o600)
        else:
            os.mkdir(path)
        if user is not None:
            for planted in (target, path):
                os.lchown(planted, user, user)

    def test_nothing_starts(self):
        for kind, reason in self.CASES:
            for user in USERS:
                with self.subTest(kind=kind, user=user):
                    root = self.make_root()
                    prepare_for(root, user)
                    self.plant(root, kind, user)
                    launcher = self.launch(root, user=user)
                    self.assertEqual(launcher.wait_exit(), REFUSED)
                    self.assertBytes(launcher.out, notice(user) + lock_failed(root.file("lib/zarvo.lock"), reason))
                    self.assertEqual(os.listdir(root.file("record")), [])
                    self.assertEqual(root.read("tmp/precious"), b"precious\n")
                    self.assertFalse(os.path.lexists(root.file("tmp/created-through-the-link")))
                    self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8080\n")


class AnotherUsersInstallation(E2ETest):
    """A lock file that may not be opened is another user's installation: a status of its own, whose it is
    and how to run it as that user; nothing starts."""

    NOT_THE_OWNER = 11
    # the owner of lib/ and of the lock file, and the name the line gives
    CASES = [(0, b"root"), (4242, b"#4242")]

    def test_named_with_its_owner(self):
        for owner, name in self.CASES:
            with self.subTest(owner=owner):
                root = self.make_root()
                prepare_for(root, NOBODY)
                root.write("lib/zarvo.lock", b"")
                os.chmod(root.file("lib/zarvo.lock"), 0o600)
                for path in (root.file("lib"), root.file("lib/zarvo.lock")):
                    os.chown(path, owner, owner)
                launcher = self.launch(root, user=NOBODY)
                self.assertEqual(launcher.wait_exit(), self.NOT_THE_OWNER)
                real = os.path.realpath(root.path).encode()
                self.assertBytes(launcher.out, notice(NOBODY) + lock_failed(real.decode() + "/lib/zarvo.lock",
                                                                            b"Permission denied") +
                                 error(b"The installation belongs to " + name + b" (the owner of " + real +
                                       b"/lib): run it as that user, for example: sudo -u " + name + b" " + real +
                                       b"/bin/zarvo\n"))
                self.assertEqual(os.listdir(root.file("record")), [])
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8080\n")


def socket_too_long(root):
    socket = root + "/lib/zarvo_db.sock"
    return error(b"The installation's path is too long for the database's socket: %s would be %d bytes, at most "
                 b"107 fit (a root of at most 89 bytes)\n" % (socket.encode(), len(socket)))


class RootTooLongForTheSocket(E2ETest):

    def test_refused_before_anything(self):
        for length in (90, 150):
            for user in USERS:
                with self.subTest(length=length, user=user):
                    root = LongRoot(self, length)
                    if user is not None:
                        for name in ("lib", "record"):
                            os.chmod(root.file(name), 0o777)
                    launcher = self.launch(root, user=user)
                    self.assertEqual(launcher.wait_exit(), 2)
                    self.assertBytes(launcher.out, notice(user) + socket_too_long(root.path))
                    self.assertEqual(sorted(os.listdir(root.file("lib"))), ["my.cnf", "php", "php.ini"])
                    self.assertEqual(os.listdir(root.file("record")), [])

    def test_the_longest_root_starts(self):
        root = LongRoot(self, 89)
        launcher = self.launch(root)
        launcher.wait_for(until_wait())
        self.assertBytes(launcher.out, using_port(80) + until_wait())
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertTrue(launcher.out.startswith(using_port(80) + until_wait() + TERMINATING), show(launcher.out))


if __name__ == "__main__":
    unittest.main()
