"""The restart request: the children end, the launcher executes itself anew in the same process."""

import itertools
import os
import shutil
import signal
import struct
import unittest

from harness import (ALL_ENDED, BASE_ENV, NAMES, E2ETest, RESTARTING, ROLES, TERMINATING, died,
                     eventsystem_argv, full_start, loopback_listing, mysqld_argv, title, open_fds,
                     webserver_argv)


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


class Restart(E2ETest):

    def split_restart(self, out, first_run, request, second_run):
        """Checks first run, request, the three death reports in any order, the end, the new run."""
        out = bytes(out)
        self.assertBytes(out[:len(first_run) + len(request)], first_run + request, "before the restart")
        self.assertBytes(out[len(out) - len(second_run):], second_run, "the new run")
        middle = out[len(first_run) + len(request):len(out) - len(second_run)]
        orders = [b"".join(died(n, 0) for n in order) + ALL_ENDED for order in itertools.permutations(NAMES)]
        self.assertIn(middle, orders, "the children's ends, then the end of supervision")

    def check_new_run(self, root, launcher, first, port):
        """The children of the second run: started by the same process, from the root."""
        second = {role: root.wait_record(role, instance=2, launcher=launcher) for role in ROLES}
        for role in ROLES:
            root.wait_exit_record(first[role])
            self.assertOneTerm(first[role])
            self.assertEqual(second[role].ppid, launcher.pid, "the same process runs again")
            self.assertEqual(sorted(second[role].fds), [0, 1, 2], second[role])
        self.assertEqual(second["mysqld"].argv, mysqld_argv(root.path))
        self.assertEqual(second["eventsystem"].argv, eventsystem_argv(root.path))
        self.assertEqual(second["webserver"].argv, webserver_argv(root.path, port))
        # The first run's pid file was left behind; the new run waited for its own.
        self.assertEqual(second["mysqld"].values["pidfile-at-start"], "0")
        return second

    def finish(self, root, launcher, second):
        before = bytes(launcher.out)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, before, *NAMES, what="end of the new run")
        for role in ROLES:
            root.wait_exit_record(second[role])
            self.assertOneTerm(second[role])

    def test_relative_path_from_another_directory_with_arguments(self):
        root = self.make_root()
        elsewhere = self.make_root()  # the launch directory, with a configuration file of its own
        elsewhere.write("lib/launcher.ini", b"webPort=8081\n")
        root.write("lib/launcher.ini", b"webPort=8082\r\n")
        # A record before the restart byte is shown; one after it in the same chunk is not.
        root.scenario("eventsystem", "wait-file sync/restart",
                      "stdout-hex " + (tick(1, 2) + b"\x19" + tick(3, 4)).hex(), instance=1)
        # Options in both spellings, each kept as given for the new image.
        argv = [os.path.relpath(root.file("bin/zarvo"), elsewhere.path), "--on-crash", "report",
                "--tick-timeout=86400"]
        launcher = self.launch(root, argv=argv, cwd=elsewhere.path)
        launcher.wait_for(b"/\n\n")
        # The installation's own file, not the launch directory's.
        first_run = full_start(8082)
        self.assertBytes(launcher.out, first_run)
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8082\n")
        first = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        cmdline = launcher.cmdline()
        self.assertEqual(cmdline, [a.encode() for a in argv])
        fds = open_fds(launcher.pid)

        # The new run reads the file anew.
        root.write("lib/launcher.ini", b"webPort=8083\r\n")
        root.go("restart")
        launcher.wait_for(loopback_listing(8083))
        self.split_restart(launcher.out, first_run, title(1, 2) + RESTARTING + TERMINATING, full_start(8083))
        self.assertEqual(launcher.cmdline(), cmdline, "argv unchanged")
        self.assertEqual(open_fds(launcher.pid), fds, "the first run's pipes do not survive the execution")
        self.assertEqual(elsewhere.read("lib/launcher.ini"), b"webPort=8081\n", "the launch directory's file stays")
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8083\n", "the new run reads and writes the root's file")
        second = self.check_new_run(root, launcher, first, 8083)
        self.finish(root, launcher, second)

    def test_started_through_path_by_a_link(self):
        root = self.make_root()
        elsewhere = self.make_root()
        # Found through PATH, as a link into the installation; the launch
        # directory has no lib directory, and gets none.
        os.makedirs(elsewhere.file("links"))
        os.symlink(root.file("bin/zarvo"), elsewhere.file("links", "zarvo"))
        shutil.rmtree(elsewhere.file("lib"))
        root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=1)
        env = dict(BASE_ENV, PATH=elsewhere.file("links") + ":" + BASE_ENV["PATH"])
        launcher = self.launch(root, argv=["zarvo"], cwd=elsewhere.path, env=env)
        launcher.wait_for(b"/\n\n")
        first_run = full_start(80)
        self.assertBytes(launcher.out, first_run)
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=80\n", "saved in the installation")
        self.assertFalse(os.path.exists(elsewhere.file("lib")))
        first = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        self.assertEqual(first["mysqld"].argv, mysqld_argv(root.path), "the root is the link's target's")

        root.go("restart")
        launcher.wait_for(loopback_listing(80), start=len(first_run))
        self.split_restart(launcher.out, first_run, RESTARTING + TERMINATING, full_start(80))
        self.assertEqual(launcher.cmdline(), [b"zarvo"])
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=80\n")
        second = self.check_new_run(root, launcher, first, 80)
        self.finish(root, launcher, second)


if __name__ == "__main__":
    unittest.main()
